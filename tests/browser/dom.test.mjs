// The pages' element builder (assets/dom.js) on a fixture page: how each
// kind of key lands on the element (class, text, dataset, handlers,
// properties, attributes), which values leave a key out, and how children
// are taken.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser } from "./harness.mjs";
import { openFixture } from "./pages.mjs";

const env = hostAndBrowser();

const FIXTURE = `<!doctype html><html><head><meta charset="utf-8">
<script type="module">
  import { el } from "/assets/dom.js";
  window.el = el;
</script></head><body></body></html>`;

async function openBuilder() {
  const view = await openFixture(env, "dom.html", FIXTURE);
  await view.page.waitForFunction(() => typeof window.el === "function");
  return view;
}

test("each kind of key lands where the pages expect it", async () => {
  const { page, errors, close } = await openBuilder();
  try {
    // [what, tag, props, children, the element's markup]
    const cases = [
      ["class and text", "p", { class: "a b", text: "<b>x</b>" }, [], '<p class="a b">&lt;b&gt;x&lt;/b&gt;</p>'],
      ["an empty class stays an attribute", "h2", { class: "" }, [], '<h2 class=""></h2>'],
      ["dataset", "li", { dataset: { key: "k1", rowId: "7" } }, [], '<li data-key="k1" data-row-id="7"></li>'],
      [
        "attributes from strings, true as empty",
        "input",
        { type: "text", "aria-label": "Поиск", required: true, value: "v" },
        [],
        '<input type="text" aria-label="Поиск" required="" value="v">',
      ],
      [
        "for and tabindex spelt as attributes",
        "label",
        { for: "f1", tabindex: "-1" },
        [],
        '<label for="f1" tabindex="-1"></label>',
      ],
      [
        "reflected properties from other values",
        "button",
        { hidden: true, disabled: true, tabIndex: 0, draggable: true },
        [],
        '<button hidden="" disabled="" tabindex="0" draggable="true"></button>',
      ],
      ["details opened through its property", "details", { open: true }, [], '<details open=""></details>'],
      [
        "undefined, null and false leave the key out",
        "div",
        { title: undefined, role: null, hidden: false, class: false },
        [],
        "<div></div>",
      ],
      [
        "children: nested arrays, numbers, markup as text, gaps skipped",
        "dl",
        {},
        [[["a", ["b"]], 3], null, false, undefined, "<i>"],
        "<dl>ab3&lt;i&gt;</dl>",
      ],
    ];
    const built = await page.evaluate(
      (cases) => cases.map(([, tag, props, children]) => window.el(tag, props, ...children).outerHTML),
      cases,
    );
    assert.deepEqual(
      built.map((html, i) => [cases[i][0], html]),
      cases.map(([what, , , , html]) => [what, html]),
    );

    // Values that only properties carry: checked and selected set the
    // state, not the attribute; a handler is a listener, never markup.
    const state = await page.evaluate(() => {
      const heard = [];
      const box = window.el("input", { type: "checkbox", checked: true });
      const select = window.el(
        "select",
        {},
        window.el("option", { value: "a" }),
        window.el("option", { value: "b", selected: true }),
      );
      const button = window.el(
        "button",
        { onclick: () => heard.push("click"), onkeydown: (e) => heard.push(e.key) },
        "x",
      );
      button.click();
      button.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
      return {
        checked: box.checked,
        checkedAttribute: box.hasAttribute("checked"),
        selected: select.value,
        button: button.outerHTML,
        heard,
      };
    });
    assert.deepEqual(state, {
      checked: true,
      checkedAttribute: false,
      selected: "b",
      button: "<button>x</button>",
      heard: ["click", "Enter"],
    });
    assert.deepEqual(errors, []);
  } finally {
    await close();
  }
});
