// The grids show their data: columns the user has not sized take the width
// of their content when the grid first shows rows (a stored width wins, and
// widths stay put while a search changes the rows), and a list screen's grid
// fills the height the window leaves it.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { hostAndBrowser, until } from "./harness.mjs";
import { archiveBackend, archiveSets, openFixture, openStorage } from "./pages.mjs";

const env = hostAndBrowser();

const FIXTURE = `<!doctype html><html><head><meta charset="utf-8">
<link rel="stylesheet" href="/assets/shared.css">
<link rel="stylesheet" href="/assets/storage-page.css">
<script type="module">
  import * as grid from "/assets/grid.js";
  window.grid = grid;
  window.mount = (options) => {
    window.handle = grid.mountGrid(document.getElementById("outlet"), { title: "Таблица", ...options });
  };
</script></head><body><div id="outlet" style="height:520px;width:1300px"></div></body></html>`;

const LAYOUT = "veltrin-storage.grid-view.v1.";

async function openGrid(storage = {}) {
  const view = await openFixture(env, "grid-fit.html", FIXTURE, {
    context: { viewport: { width: 1400, height: 800 } },
    prepare: (page) =>
      page.addInitScript((entries) => {
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, JSON.stringify(value));
      }, storage),
  });
  await view.page.waitForFunction(() => window.grid && window.mount);
  return view;
}

// Texts that the definitions' widths used to cut.
const EVENT_COLUMNS = [
  { prop: "at", name: "Время", size: 96 },
  { prop: "id", name: "ID", size: 40 },
  { prop: "kind", name: "Операция", eventOperation: true, size: 60 },
  { prop: "date", name: "Дата оформления акта уничтожения", size: 80 },
  { prop: "detail", name: "Сведения", size: 90 },
];
function eventRows(n, salt = "") {
  const rows = [];
  for (let i = 0; i < n; i++) {
    rows.push({
      at: `15.12.2026 1${i % 10}:0${i % 6}:4${i % 10}`,
      id: String(3000000 + i),
      kind: i % 2 ? "Результат сохранения требует проверки" : "Приём",
      date: "15.12.2026",
      detail: `${salt}Комплект ${i} принят из лаборатории`,
    });
  }
  return rows;
}

// Every drawn cell and header title whose text is cut: [prop or name, text].
function cutTexts(page) {
  return page.evaluate(() => {
    const cut = [];
    for (const node of document.querySelectorAll("revogr-data .rgCell, revogr-header .grid-head-title")) {
      if (node.scrollWidth > node.clientWidth + 1) cut.push(node.textContent);
    }
    return cut;
  });
}

function widths(page) {
  return page.evaluate(() => Object.fromEntries(window.handle.internal.visible.map((c) => [c.prop, c.width])));
}

async function drawn(page) {
  await page.waitForFunction(() => document.querySelector("revo-grid revogr-data .rgCell"));
}

describe("column widths", () => {
  test("columns take the width of their content and keep it while a search narrows the rows", async () => {
    const { page, close } = await openGrid();
    try {
      await page.evaluate((columns) => (window.columns = columns), EVENT_COLUMNS);
      await page.evaluate(
        (rows) => window.mount({ key: "events:general", columns: window.columns, rows }),
        eventRows(500),
      );
      await drawn(page);
      assert.deepEqual(await cutTexts(page), []);
      const first = await widths(page);
      assert.ok(first.at > 96 && first.id > 40 && first.date > 80, JSON.stringify(first));

      // A quick search leaves only short texts: the widths stay.
      await page.evaluate(
        (rows) => window.handle.update({ rows }),
        eventRows(3).map((r) => ({ ...r, detail: "к" })),
      );
      assert.deepEqual(await widths(page), first);
    } finally {
      await close();
    }
  });

  test("a column's width is measured in the font its cells are drawn in, once that font has loaded", async () => {
    // Mounted as the page loads: the page's own font is not in yet, and the
    // machine's fonts differ from it (and from machine to machine).
    const { page, close } = await openGrid();
    try {
      const text = "Комплект принят из лаборатории (пояснение)";
      await page.evaluate(
        (text) =>
          window.mount({
            key: "events:general",
            columns: [{ prop: "detail", name: "Т" }],
            rows: [{ detail: text }, { detail: text }],
          }),
        text,
      );
      await drawn(page);
      await page.evaluate(() => document.fonts.ready);
      // The drawn text's own width and the cell's padding (15 px a side)
      // with the fit's slack of 2 px.
      await page.evaluate(() => {
        window.fit = () => {
          const range = document.createRange();
          range.selectNodeContents(document.querySelector("revogr-data .rgCell"));
          return {
            got: window.handle.internal.visible[0].width,
            want: Math.ceil(range.getBoundingClientRect().width + 32),
          };
        };
      });
      await until(page, () => Math.abs(window.fit().got - window.fit().want) <= 1).catch(async () =>
        assert.fail(JSON.stringify(await page.evaluate(() => window.fit()))),
      );
      assert.deepEqual(await cutTexts(page), []);
    } finally {
      await close();
    }
  });

  test("a grid drawn without rows takes its widths from the rows that reach it", async () => {
    const { page, close } = await openGrid();
    try {
      await page.evaluate((columns) => (window.columns = columns), EVENT_COLUMNS);
      await page.evaluate(() => window.mount({ key: "events:general", columns: window.columns, rows: [] }));
      await page.evaluate((rows) => window.handle.update({ rows }), eventRows(500));
      await drawn(page);
      assert.deepEqual(await cutTexts(page), []);
      const got = await widths(page);
      assert.ok(got.at > 96 && got.id > 40 && got.date > 80, JSON.stringify(got));
    } finally {
      await close();
    }
  });

  test("a long list is drawn with its first screen's widths, widened while idle unless the user sized a column", async () => {
    // Row 1350 is among the sampled rows, not on the first screen.
    const rows = eventRows(2500);
    rows[1350].detail = "Комплект принят из лаборатории с очень длинным пояснением к приёму";
    for (const userSizes of [false, true]) {
      const { page, close } = await openGrid();
      try {
        await page.evaluate((columns) => (window.columns = columns), EVENT_COLUMNS);
        // The first screen's width is read in the mount's own turn: the
        // idle refit may well be over by the time the test looks again.
        const first = await page.evaluate(
          ({ rows, userSizes }) => {
            window.mount({ key: "events:general", columns: window.columns, rows });
            if (userSizes)
              window.handle.element.dispatchEvent(
                new CustomEvent("aftercolumnresize", { detail: { 0: { prop: "id", size: 61 } } }),
              );
            return window.handle.internal.visible.find((c) => c.prop === "detail").width;
          },
          { rows, userSizes },
        );
        await drawn(page);
        if (!userSizes) {
          await until(
            page,
            (first) => window.handle.internal.visible.find((c) => c.prop === "detail").width > first,
            first,
          );
          continue;
        }
        // The idle refit ends without moving anything under the user.
        await until(page, () => !window.handle.internal.refitting);
        assert.equal((await widths(page)).detail, first);
      } finally {
        await close();
      }
    }
  });

  test("a stored width wins over the content, and a resize by the user is kept", async () => {
    const { page, close } = await openGrid({ [LAYOUT + "events:general"]: { current: { widths: { detail: 90 } } } });
    try {
      await page.evaluate((columns) => (window.columns = columns), EVENT_COLUMNS);
      await page.evaluate(
        (rows) => window.mount({ key: "events:general", columns: window.columns, rows }),
        eventRows(50),
      );
      await drawn(page);
      assert.equal((await widths(page)).detail, 90);
      // The user drags the ID column narrower: it stays so across new rows
      // and the next mount.
      await page.evaluate(() =>
        window.handle.element.dispatchEvent(
          new CustomEvent("aftercolumnresize", { detail: { 0: { prop: "id", size: 61 } } }),
        ),
      );
      await page.evaluate((rows) => window.handle.update({ rows }), eventRows(80, "новые "));
      assert.equal((await widths(page)).id, 61);
      await page.evaluate((rows) => {
        window.handle.destroy();
        window.mount({ key: "events:general", columns: window.columns, rows });
      }, eventRows(50));
      await drawn(page);
      const again = await widths(page);
      assert.deepEqual([again.id, again.detail], [61, 90]);
    } finally {
      await close();
    }
  });
});

describe("grid height", () => {
  test("the journal's grid fills the window's height, and follows it", async () => {
    const { page, close } = await openStorage(env, archiveBackend([{ value: archiveSets(200) }]), "#archive", {
      viewport: { width: 1400, height: 900 },
    });
    try {
      await page.locator("#workspace revogr-data .rgCell").first().waitFor();
      // The card's footer ends at the window's bottom edge, less the
      // card's margin; nothing scrolls.
      const fits = async (height) => {
        try {
          return await until(
            page,
            (h) => {
              const footer = document.querySelector("#workspace .card-footer").getBoundingClientRect();
              const scrolls = document.documentElement.scrollHeight > window.innerHeight;
              return !scrolls && footer.bottom <= h && footer.bottom > h - 40 ? footer.bottom : null;
            },
            height,
          );
        } catch (err) {
          const seen = await page.evaluate(() => {
            const outlet = document.querySelector("#workspace .grid-outlet");
            return {
              footerBottom: document.querySelector("#workspace .card-footer").getBoundingClientRect().bottom,
              scrollHeight: document.documentElement.scrollHeight,
              innerHeight: window.innerHeight,
              outletTop: outlet?.getBoundingClientRect().top,
              outletHeight: outlet?.style.height,
            };
          });
          throw new Error(`${err.message}\nfor a window ${height} px high the page shows ${JSON.stringify(seen)}`);
        }
      };
      await fits(900);
      const tall = await page.evaluate(
        () => document.querySelector("#workspace revo-grid").getBoundingClientRect().height,
      );
      assert.ok(tall > 450, `grid height ${tall}`);
      await page.setViewportSize({ width: 1400, height: 760 });
      await fits(760);
      const shorter = await page.evaluate(
        () => document.querySelector("#workspace revo-grid").getBoundingClientRect().height,
      );
      assert.ok(Math.abs(tall - shorter - 140) <= 2, `${tall} -> ${shorter}`);
      // A window too low for it (the grid starts about 135 px down and the
      // count line takes 36 below it, so 400 leaves it less than its least
      // height of 320): the grid keeps its least height and the page scrolls.
      await page.setViewportSize({ width: 1400, height: 400 });
      await until(page, () => document.documentElement.scrollHeight > window.innerHeight);
      assert.ok((await page.evaluate(() => document.querySelector("#workspace .grid-outlet").offsetHeight)) >= 320);
      // Nothing of the grid runs under the count line below it.
      const [gridBottom, footerTop] = await page.evaluate(() => [
        document.querySelector("#workspace revo-grid").getBoundingClientRect().bottom,
        document.querySelector("#workspace .card-footer").getBoundingClientRect().top,
      ]);
      assert.ok(gridBottom <= footerTop, `grid ends at ${gridBottom}, the count line starts at ${footerTop}`);
    } finally {
      await close();
    }
  });
});

test("an empty journal and an empty event list keep their counter at the window's bottom edge", async () => {
  const backend = { ...archiveBackend([{ value: [] }]), listArchiveEvents: [{ value: [] }] };
  const { page, close } = await openStorage(env, backend, "#archive", { viewport: { width: 1120, height: 740 } });
  // The count line ends at the window's bottom, less the card's margin;
  // nothing scrolls.
  const atBottom = () =>
    until(page, () => {
      const footer = document.querySelector("#workspace .card-footer")?.getBoundingClientRect();
      const scrolls = document.documentElement.scrollHeight > window.innerHeight;
      return footer && !scrolls && footer.bottom <= 740 && footer.bottom > 700 ? footer.bottom : null;
    });
  try {
    await page.getByText("Архив пока пуст").waitFor();
    await atBottom();
    await page.evaluate(() => {
      window.location.hash = "#events";
    });
    await page.getByText("Записей пока нет").waitFor();
    await atBottom();
  } finally {
    await close();
  }
});
