// Lists and fields stay reachable in a small window (1120×740): a drop-down
// opens where its options can be seen, whether its box is near the window's
// top or its bottom.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { hostAndBrowser } from "./harness.mjs";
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
