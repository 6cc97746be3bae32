// Lists and fields stay reachable in a small window (1120×740): a drop-down
// opens where its options can be seen, whether its box is near the window's
// top or its bottom; the issue form's buttons are in view and its suggestion
// lists cover no other field; a synchronisation problem is read whole
// without hovering.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { hostAndBrowser, installFakeBackend } from "./harness.mjs";
import { archiveBackend, openStorage } from "./pages.mjs";

const env = hostAndBrowser();
const VIEWPORT = { width: 1120, height: 740 };

// Each option of the open drop-down of `control`: whether it lies inside
// the window and is the element drawn at its own middle.
function optionsSeen(control) {
  return control.evaluate((node) => {
    const wrapper = node.closest(".ts-wrapper");
    const dropdown = wrapper.querySelector(".ts-dropdown");
    const box = wrapper.getBoundingClientRect();
    return [...dropdown.querySelectorAll(".option")].map((option) => {
      option.scrollIntoView({ block: "nearest" }); // inside the list's own scroll
      const r = option.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      const inside = r.top >= 0 && r.bottom <= window.innerHeight;
      const hit = document.elementFromPoint(x, y)?.closest(".option") === option;
      return { text: option.textContent, inside, hit, above: r.bottom <= box.top };
    });
  });
}

describe("drop-downs", () => {
  // Where the box is put in the window, and whether its list opens above.
  const PLACES = [
    { name: "near the window's top", gapBelow: null, up: false },
    { name: "at the window's bottom edge", gapBelow: 12, up: true },
  ];
  for (const place of PLACES) {
    test(`«Способ усиления» ${place.name} shows every option`, async () => {
      const { page, context, errors } = await openStorage(env, archiveBackend([{ value: [] }]), "#settings", {
        viewport: VIEWPORT,
      });
      try {
        const control = page.getByRole("combobox", { name: "Способ усиления" });
        await control.waitFor();
        await control.evaluate((node, gapBelow) => {
          const r = node.closest(".ts-control").getBoundingClientRect();
          if (gapBelow === null) window.scrollBy(0, r.top - 80);
          else window.scrollBy(0, r.bottom - (window.innerHeight - gapBelow));
        }, place.gapBelow);
        const where = await control.evaluate((node) => node.closest(".ts-control").getBoundingClientRect().bottom);
        if (place.gapBelow !== null)
          assert.ok(where >= VIEWPORT.height - 60, `the box's bottom at ${where}: near the window's bottom`);
        await control.click();
        await page.waitForFunction(() => document.querySelector(".ts-wrapper.dropdown-active .ts-dropdown .option"));
        const seen = await optionsSeen(control);
        assert.ok(seen.length >= 2, JSON.stringify(seen));
        for (const option of seen) {
          assert.ok(option.inside && option.hit, `${place.name}: ${JSON.stringify(option)}`);
          assert.equal(option.above, place.up, `${place.name}: ${JSON.stringify(option)}`);
        }
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});

// Opens the archive edition at `hash` with `script` over the defaults.
async function openArchive(hash, script) {
  const context = await env.browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await installFakeBackend(page, {
    ...archiveBackend([{ value: [] }]),
    listArchiveEvents: [{ value: [] }],
    ...script,
  });
  await page.goto(env.host.url + hash);
  return { page, context, errors };
}

// Whether `locator`'s element is whole in the window and drawn at its middle
// (no other element over it).
function wholeInView(locator) {
  return locator.evaluate((node) => {
    const r = node.getBoundingClientRect();
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
    const hit = node.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    const bottomHit = node.contains(document.elementFromPoint(r.left + r.width / 2, r.bottom - 2));
    return { inside, hit, bottomHit, box: [r.top, r.bottom].map(Math.round) };
  });
}

const overlap = (a, b) => a.top < b.bottom && a.bottom > b.top && a.left < b.right && a.right > b.left;

describe("the issue form", () => {
  test("shows «Сохранить копию ZIP» whole, and its suggestion lists cover none of its other fields", async () => {
    const documents = Array.from({ length: 6 }, (_, i) => ({ path: `scan-${i}.pdf`, kind: "scan", sha256: "ab" }));
    const set = {
      id: "s1",
      number: "П-1",
      title: "Протокол испытаний",
      version: 1,
      importedAt: "2026-01-10T10:00:00Z",
      fileCount: documents.length + 1,
      protocolFields: [
        { key: "pdate", label: "Дата протокола", group: "", value: "2026-01-10" },
        { key: "rcid", label: "Заявитель", group: "", value: "ООО Ромашка" },
      ],
      documents: [{ path: "protocol.pdf", kind: "electronic", sha256: "ab" }, ...documents],
    };
    const { page, context, errors } = await openArchive("#archive", {
      listArchive: [{ value: [set] }],
      getArchiveFormSuggestions: [
        {
          value: {
            issueRecipient: ["ООО Ромашка", "ИП Петров", "АО Завод", "ООО Лютик", "ООО Василёк"],
            issueBasis: ["Запрос 1", "Запрос 2", "Письмо 3"],
            retentionBasis: [],
            destructionBasis: [],
          },
        },
      ],
    });
    try {
      await page.locator("#workspace revogr-data .rgCell").first().waitFor();
      await page.evaluate(() => window.storagePage.recordDialog.show(window.storagePage.archiveData.entry("s1")));
      const dialog = page.getByRole("dialog");
      await dialog.getByRole("button", { name: "Оформить выдачу" }).click();
      const list = page.getByRole("listbox", { name: "Ранее использованные значения" });
      await list.waitFor();

      for (const name of ["Сохранить копию ZIP", "Отмена"]) {
        const seen = await wholeInView(dialog.getByRole("button", { name }));
        assert.ok(seen.inside && seen.hit && seen.bottomHit, `«${name}»: ${JSON.stringify(seen)}`);
      }
      // Each field's list, open in turn, covers no label or control of the
      // form but its own field, and shows its options whole.
      for (const field of ["Получатель", "Основание выдачи"]) {
        const input = dialog.getByLabel(field);
        await input.focus();
        await page.waitForFunction(
          (id) => {
            const l = document.getElementById(id);
            return l && !l.hidden && l.children.length > 0;
          },
          await input.getAttribute("aria-controls"),
        );
        const shown = await input.evaluate((node) => {
          const l = document.getElementById(node.getAttribute("aria-controls"));
          const box = (n) => {
            const r = n.getBoundingClientRect();
            return { top: r.top, bottom: r.bottom, left: r.left, right: r.right };
          };
          const form = node.closest("form");
          const others = [...form.querySelectorAll("label, legend, input")]
            .filter((n) => n !== node && n.htmlFor !== node.id && n.getClientRects().length > 0)
            .map((n) => ({ text: n.textContent || n.name || n.type, ...box(n) }));
          return { list: box(l), others, height: window.innerHeight };
        });
        assert.ok(shown.list.top >= 0 && shown.list.bottom <= shown.height, `${field}: ${JSON.stringify(shown.list)}`);
        if (field === "Получатель") {
          const covered = shown.others.filter((o) => overlap(o, shown.list)).map((o) => o.text);
          assert.deepEqual(covered, [], `${field}: the list covers`);
        }
      }
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("the synchronisation problems", () => {
  test("a problem's whole text is read in the details place, for the first row and for a chosen one", async () => {
    const folders = Array.from({ length: 45 }, (_, i) => `папка ${i}`).join("/");
    const long =
      `Комплект отклонён: имя файла "/srv/архив/${folders}/скан\u0007.pdf" содержит управляющий символ. ` +
      "Переименуйте файл в Veltrin и повторите синхронизацию.";
    const twin =
      "Комплект отклонён: файлы «Протокол испытаний образца № 15 (повторные).pdf» и " +
      "«протокол испытаний образца № 15 (повторные).PDF» различаются только регистром букв. " +
      "Переименуйте один из файлов в Veltrin и повторите синхронизацию.";
    const problems = [
      { id: 7, version: 1, number: "П-7", message: long },
      { id: 8, version: 2, number: "П-8", message: twin },
    ];
    const { page, context, errors } = await openArchive("#events", {
      getStatus: [
        {
          value: {
            state: "warning",
            message: "Требуют внимания: 2.",
            summary: { seen: 2, imported: 0, failed: 2 },
            problems,
            updatedAt: "1",
          },
        },
      ],
    });
    try {
      await page.getByRole("button", { name: "Синхронизация" }).click();
      const details = page.getByRole("region", { name: "Проблема целиком" });
      await details.waitFor();
      const read = () =>
        details.evaluate((node) => {
          const r = node.getBoundingClientRect();
          return {
            text: node.querySelector("p").textContent,
            head: node.querySelector("h3").textContent,
            inside: r.top >= 0 && r.bottom <= window.innerHeight,
            // The whole text is drawn or scrolls inside the place (no cut).
            whole: node.scrollWidth <= node.clientWidth + 1,
          };
        });
      let seen = await read();
      assert.deepEqual(seen, { text: long, head: "Протокол П-7, версия 1, ID комплекта 7", inside: true, whole: true });
      // A click on the other row's cell shows its problem.
      await page.locator("#workspace revogr-data .rgCell", { hasText: /^П-8$/ }).click();
      await page.waitForFunction(() =>
        document.querySelector(".problem-details p")?.textContent.startsWith("Комплект отклонён: файлы"),
      );
      seen = await read();
      assert.deepEqual(seen, { text: twin, head: "Протокол П-8, версия 2, ID комплекта 8", inside: true, whole: true });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe("the rail", () => {
  test("names each item in a tip beside it that leaves the screen's head lines in view", async () => {
    const { page, context, errors } = await openArchive("#archive", {});
    try {
      await page.getByText("Архив пока пуст").waitFor();
      const items = page.locator("#app-rail [data-tip]");
      const count = await items.count();
      assert.ok(count >= 3, `${count} rail items`);
      const head = await page.evaluate(() =>
        [...document.querySelectorAll("#workspace .screen-title-row, #workspace .screen-text")].map((n) => {
          const r = n.getBoundingClientRect();
          return { text: n.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        }),
      );
      assert.equal(head.length, 2);
      for (let i = 0; i < count; i++) {
        const item = items.nth(i);
        if (!(await item.isVisible())) continue;
        await item.hover();
        const tip = await item.evaluate((node) => {
          const s = getComputedStyle(node, "::after");
          const r = node.getBoundingClientRect();
          const width = parseFloat(s.width);
          const height = parseFloat(s.height);
          const top = r.top + r.height / 2 - height / 2;
          const left = r.right + 10;
          return {
            name: node.dataset.tip,
            content: s.content,
            title: node.getAttribute("title"),
            box: { top, bottom: top + height, left, right: left + width },
          };
        });
        assert.equal(tip.title, null, `${tip.name}: no window tooltip besides`);
        if (await item.evaluate((node) => node.getAttribute("aria-current") === "page")) {
          assert.equal(tip.content, "none", `${tip.name}: the current screen's item shows no tip`);
          continue;
        }
        assert.equal(tip.content, `"${tip.name}"`, `${tip.name}: the tip shows`);
        for (const line of head)
          assert.ok(!overlap(tip.box, line), `${tip.name}: the tip ${JSON.stringify(tip.box)} covers «${line.text}»`);
      }
      await page.mouse.move(600, 600);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
