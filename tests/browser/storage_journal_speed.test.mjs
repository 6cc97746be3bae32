// What keeps a long journal quick: the grid element's code and style arrive
// (and the element is made) while the list call is still out, and quick-search keystrokes that come
// faster than the grid draws run one search with the text typed by then.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser, until } from "./harness.mjs";
import { archiveBackend, archiveSets, openStorage } from "./pages.mjs";

const env = hostAndBrowser();

function open(listArchive) {
  return openStorage(env, archiveBackend(listArchive), "#archive", { viewport: { width: 1400, height: 900 } });
}

test("the grid element's code and style are loaded while the list call is out", async () => {
  const { page, close } = await open([{ hold: true }]);
  try {
    await page.waitForFunction(() => window.__fake?.calls("listArchive") === 1);
    // Its style sheet is in place before any grid is shown.
    await until(page, () => [...document.querySelectorAll("style")].some((s) => s.textContent.includes("revo-grid{")));
    // The hidden element that loaded it goes once the element is ready.
    await until(page, () => !document.querySelector("body > revo-grid"));
    assert.equal(await page.evaluate(() => window.__fake.pending.length), 1, "the list call is still out");
    assert.equal(await page.locator("#workspace revo-grid:visible").count(), 0, "no grid is shown yet");
    // The element that will show the list is made meanwhile, hidden, at
    // its place (it then draws its rows in its first frame).
    await until(page, () => (window.spare = document.querySelector("#workspace .grid-outlet revo-grid")));
    const scripts = () =>
      page.evaluate(() =>
        performance
          .getEntriesByType("resource")
          .filter((r) => r.name.endsWith(".js"))
          .map((r) => r.name.split("/").pop()),
      );
    const before = await scripts();
    await page.evaluate((list) => window.__fake.release("listArchive", { value: list }), archiveSets(30));
    await page.locator("#workspace revogr-data .rgCell").first().waitFor();
    assert.ok(await page.evaluate(() => document.querySelector("#workspace revo-grid") === window.spare));
    assert.equal(await page.locator("#workspace revo-grid:visible").count(), 1);
    // Drawing the list fetches none of the grid's parts (header, cells,
    // scrolling): they came with the rest.
    assert.deepEqual(
      (await scripts()).filter((name) => !before.includes(name)),
      [],
    );
  } finally {
    await close();
  }
});

test("keystrokes within one frame run one search with the last text", async () => {
  const { page, close } = await open([{ value: archiveSets(300) }]);
  try {
    await page.getByText("Найдено: 300").waitFor();
    // Each search stores its text with the grid's layout.
    await page.evaluate(() => {
      window.searches = [];
      const setItem = Storage.prototype.setItem;
      Storage.prototype.setItem = function (key, value) {
        if (key === "veltrin-storage.grid-view.v1.archive") window.searches.push(JSON.parse(value).current.search);
        return setItem.call(this, key, value);
      };
      const search = document.querySelector("#workspace input[type=search]");
      for (const text of ["2", "29", "299/"]) {
        search.value = text;
        search.dispatchEvent(new Event("input", { bubbles: true }));
      }
    });
    await page.getByText("Найдено: 1", { exact: true }).waitFor();
    // A few frames more: no search of an older text follows.
    const runs = await page.evaluate(async () => {
      for (let i = 0; i < 5; i++) await new Promise((r) => requestAnimationFrame(r));
      return window.searches;
    });
    assert.deepEqual(runs, ["299/"]);
  } finally {
    await close();
  }
});
