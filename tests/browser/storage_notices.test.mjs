// Every message of the storage page is seen: the notice bar is drawn inside
// the window at both sizes a clerk's window has (1400×900 and 1120×740),
// whatever the screen and however far it is scrolled, is announced (status,
// or alert for failures) and never covers the control that has the focus;
// a list fitted to the window ends above it. One case per kind of message:
// a synchronisation's result, the issue of a copy and a destruction
// reported as the record card closes, and a failure that arrives after the
// card was closed. (The settings form confirms a save above its button, where
// its failures stand.)
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, until } from "./harness.mjs";
import { archiveBackend, archiveSets, openStorage } from "./pages.mjs";

const env = hostAndBrowser();

const SIZES = [
  { width: 1400, height: 900 },
  { width: 1120, height: 740 },
];

// Sets whose retention ended long ago, so that one may be destroyed.
function sets() {
  return archiveSets(40).map((s) => ({
    ...s,
    retention: { until: "2020-01-10", basis: "Приказ", actor: "Иванов", updatedAt: "2019-12-01T10:00:00Z" },
  }));
}

// Opens the record card of the journal's first row by a click on its number.
async function openFirstRecord(page) {
  await page.getByText("Найдено: 40").waitFor();
  await page
    .locator('#workspace revogr-data[type=rgRow][col-type=rgCol] .rgCell[data-rgrow="0"][data-rgcol="1"]')
    .click();
  await page
    .getByRole("dialog")
    .getByRole("heading", { name: /^Протокол / })
    .waitFor();
  return page.getByRole("dialog");
}

// Issues a copy of the first row's set from its record card.
async function issueFromCard(page) {
  const dialog = await openFirstRecord(page);
  await dialog.getByRole("button", { name: "Оформить выдачу" }).click();
  await dialog.getByLabel("Получатель").fill("Суд");
  await dialog.getByLabel("Основание выдачи").fill("Запрос 5");
  await dialog.getByRole("button", { name: "Сохранить копию ZIP" }).click();
  return dialog;
}

// Waits until the notice bar shows `text` settled in place, and returns
// where it stands against the window, the focused control and the list.
async function noticeSeen(page, text) {
  await page.locator(".notice-bar").getByText(text).waitFor();
  return until(page, () => {
    const bar = document.querySelector(".notice-bar");
    const b = bar.getBoundingClientRect();
    const active = document.activeElement;
    const focused = active && active !== document.body && !bar.contains(active) ? active : null;
    const f = focused?.getBoundingClientRect();
    const covered = Boolean(f && f.height > 0 && f.bottom > b.top && f.top < b.bottom && f.right > b.left);
    const outlet = document.querySelector("#workspace .grid-outlet");
    const listBottom = outlet ? outlet.getBoundingClientRect().bottom : null;
    const settled = !covered && (listBottom === null || listBottom <= b.top);
    if (!settled) return null;
    return {
      inside: b.top >= 0 && b.left >= 0 && b.bottom <= window.innerHeight && b.right <= window.innerWidth,
      height: b.height,
      role: bar.getAttribute("role"),
      // The bar is what a point inside it shows: nothing is drawn over it.
      onTop: bar.contains(document.elementFromPoint(b.left + 8, b.top + b.height / 2)),
      pageScrolled: window.scrollY,
    };
  });
}

const KINDS = [
  {
    name: "a synchronisation's result",
    hash: "#archive",
    script: () => ({ syncArchive: [{ value: { seen: 12, imported: 2, skipped: 10, failed: 0 } }] }),
    act: async (page) => {
      await page.getByText("Найдено: 40").waitFor();
      await page.getByRole("button", { name: "Синхронизировать" }).click();
    },
    text: "Синхронизация завершена.",
    role: "status",
  },
  {
    name: "a copy issued from the record card",
    hash: "#archive",
    script: () => ({ exportArchive: [{ value: { path: "/home/clerk/П-39.zip", issueId: "issue-1" } }] }),
    act: issueFromCard,
    text: "Копия сохранена: /home/clerk/П-39.zip. Выдача зарегистрирована.",
    role: "status",
  },
  {
    name: "a set destroyed from the record card",
    hash: "#archive",
    script: () => ({ destroyArchive: [{ value: { kind: "destroyed" } }] }),
    act: async (page) => {
      const dialog = await openFirstRecord(page);
      const number = (await dialog.getByRole("heading", { name: /^Протокол / }).innerText()).replace("Протокол ", "");
      await dialog.getByRole("button", { name: "Оформить уничтожение" }).click();
      await dialog.getByLabel("Номер акта").fill("А-7");
      await dialog.getByLabel("Основание уничтожения").fill("Истёк срок");
      await dialog.getByLabel(`Введите номер протокола ${number}`).fill(number);
      await dialog.getByRole("button", { name: "Уничтожить локальный комплект" }).click();
    },
    text: "Локальный комплект уничтожен по акту А-7.",
    role: "status",
  },
  {
    name: "a failure that arrives after the card was closed",
    hash: "#archive",
    script: () => ({ exportArchive: [{ hold: true }] }),
    act: async (page) => {
      const dialog = await issueFromCard(page);
      await page.waitForFunction(() => window.__fake.calls("exportArchive") === 1);
      await dialog.getByRole("button", { name: "Закрыть карточку" }).click();
      await dialog.waitFor({ state: "hidden" });
      await page.evaluate(() => window.__fake.release("exportArchive", { error: "нет места на диске" }));
    },
    // The cause's wording is the error texts' own business.
    text: /^Не удалось оформить выдачу\. .*мест/i,
    role: "alert",
  },
];

for (const viewport of SIZES) {
  test(`each kind of message is inside the window at ${viewport.width}×${viewport.height} and covers nothing focused`, async () => {
    for (const kind of KINDS) {
      const base = archiveBackend([{ value: sets() }]);
      const script = { ...base, ...kind.script() };
      const { page, close, errors } = await openStorage(env, script, kind.hash, { viewport });
      try {
        await kind.act(page);
        const seen = await noticeSeen(page, kind.text);
        assert.equal(seen.inside, true, `${kind.name}: the bar is inside the window (${JSON.stringify(seen)})`);
        assert.equal(seen.onTop, true, `${kind.name}: nothing is drawn over the bar`);
        assert.equal(seen.role, kind.role, `${kind.name}: announced as ${kind.role}`);
        assert.deepEqual(errors, [], kind.name);
        // Closing the bar leaves the page where it is, and its room goes as
        // the page scrolls back.
        const scrolled = await page.evaluate(() => window.scrollY);
        await page.getByRole("button", { name: "Закрыть сообщение" }).click();
        await page.locator(".notice-bar").waitFor({ state: "hidden" });
        assert.ok(
          Math.abs((await page.evaluate(() => window.scrollY)) - scrolled) <= 2,
          `${kind.name}: the page stays where it was as the bar goes`,
        );
        await page.evaluate(() => window.scrollTo(0, 0));
        await until(
          page,
          () => getComputedStyle(document.documentElement).getPropertyValue("--notice-space") === "0px",
        );
      } finally {
        await close();
      }
    }
  });
}
