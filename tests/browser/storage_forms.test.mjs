// The storage screens' shared form parts on a fixture page served on the test
// host's origin: the validation messages that replace the browser's bubble
// and the select boxes upgraded to searchable drop-downs.
import assert from "node:assert/strict";
import { test } from "node:test";

import { hostAndBrowser } from "./harness.mjs";

const env = hostAndBrowser();

// Opens a fixture page whose body is `body`; the form parts are on
// window.forms once the page has loaded. With `clock` the page's clock is
// the test's (it runs, and runFor moves it on).
async function openFixture(body, { clock = false } = {}) {
  const context = await env.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  if (clock) await page.clock.install();
  const url = `${env.host.url}fixture/forms.html`;
  await page.route(url, (route) =>
    route.fulfill({
      contentType: "text/html; charset=utf-8",
      body: `<!doctype html><html><head>
        <link rel="stylesheet" href="/assets/storage-page.css">
        <script type="module">
          import * as forms from "/assets/storage-forms.js";
          window.forms = forms;
        </script></head><body>${body}</body></html>`,
    }),
  );
  await page.goto(url);
  await page.waitForFunction(() => window.forms);
  return { page, context, errors };
}

test("the first invalid field's message goes to the error slot, the field gets focus, editing clears it", async () => {
  const { page, context, errors } = await openFixture(`
    <form id="f"><p class="form-error" hidden></p><div id="fields"></div><button>Сохранить</button></form>`);
  // [kind, field markup, text typed into it (null: none), message]
  const rows = [
    ["own validity message", `<input class="probe" name="x" data-custom="Номер занят.">`, null, "Номер занят."],
    ["required recipient", `<input class="probe" name="recipient" required>`, null, "Укажите получателя выдачи."],
    [
      "required until",
      `<input class="probe" name="until" type="date" required>`,
      null,
      "Укажите дату окончания хранения.",
    ],
    ["required actDate", `<input class="probe" name="actDate" type="date" required>`, null, "Укажите дату акта."],
    [
      "required with a label",
      `<label>Номер протокола <input class="probe" name="n" required></label>`,
      null,
      "Заполните поле «Номер протокола».",
    ],
    [
      "blank counts as empty",
      `<label for="c">Комментарий</label><input class="probe" id="c" name="c" required data-nonblank>`,
      "   ",
      "Заполните поле «Комментарий».",
    ],
    ["required without a label", `<input class="probe" name="n" required>`, null, "Заполните обязательное поле."],
    ["not an address", `<input class="probe" name="u" type="url">`, "lab example", "Введите корректный адрес."],
    ["unreadable number", `<input class="probe" name="k" type="number">`, "1e", "Введите число."],
    [
      "above the maximum",
      `<input class="probe" name="k" type="number" max="10">`,
      "11",
      "Укажите значение не больше 10.",
    ],
    ["below the minimum", `<input class="probe" name="k" type="number" min="2">`, "1", "Укажите значение не меньше 2."],
    [
      "fraction in a whole number",
      `<input class="probe" name="k" type="number" step="1">`,
      "1.5",
      "Введите целое число.",
    ],
    ["too short", `<input class="probe" name="t" minlength="4">`, "ab", "Введите не менее 4 символов."],
    ["anything else", `<input class="probe" name="t" pattern="[0-9]+">`, "abc", "Проверьте значение поля."],
  ];
  for (const [kind, markup, typed, want] of rows) {
    await page.evaluate((markup) => {
      const form = document.getElementById("f");
      document.getElementById("fields").innerHTML = `<input name="first" value="ok" required>${markup}`;
      const custom = form.querySelector("[data-custom]");
      custom?.setCustomValidity(custom.dataset.custom);
      window.submitted = 0;
      if (!form.dataset.taken) {
        window.forms.takeOverValidation(form, () => window.submitted++);
        form.dataset.taken = "1";
      }
    }, markup);
    const input = page.locator("#fields .probe");
    if (typed !== null) {
      await input.focus();
      await page.keyboard.type(typed);
    }
    await page.getByRole("button", { name: "Сохранить" }).click();
    assert.equal(await page.getByRole("alert").textContent(), want, kind);
    assert.equal(await page.evaluate(() => document.activeElement.name), await input.getAttribute("name"), kind);
    assert.equal(await page.evaluate(() => window.submitted), 0, kind);
    if (!markup.includes("data-custom") && !markup.includes(`type="date"`)) {
      await page.keyboard.type("7");
      assert.equal(await page.locator(".form-error").isHidden(), true, `${kind}: edited`);
    }
  }

  // The field states Chromium never reaches by typing: the message comes
  // from the validity flags alone.
  const fromFlags = await page.evaluate(() => {
    const field = (validity, extra = {}) => ({
      validity: { valid: false, ...validity },
      name: "t",
      type: "text",
      ...extra,
    });
    return [
      window.forms.validationMessage(field({ tooLong: true }, { maxLength: 20 })),
      window.forms.validationMessage(field({ badInput: true }, { type: "time" })),
    ];
  });
  assert.deepEqual(fromFlags, ["Сократите текст до 20 символов.", "Введите корректное время."]);

  // A valid form submits and clears the slot.
  await page.evaluate(() => {
    document.getElementById("fields").innerHTML = `<input name="first" value="ok" required>`;
  });
  await page.getByRole("button", { name: "Сохранить" }).click();
  assert.equal(await page.evaluate(() => window.submitted), 1);
  assert.equal(await page.locator(".form-error").isHidden(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("select boxes become drop-downs that mirror the native box and are destroyed with their screen", async () => {
  const { page, context, errors } = await openFixture(`
    <form id="f"><p class="dialog-error" hidden></p>
      <div id="screen">
        <label for="kind">Вид</label>
        <select id="kind" name="kind"><option value="a">Протокол</option><option value="b">Акт</option></select>
        <select id="certificate" name="certificate" required>
          <option value=""></option>
          <option value="A1B2C3">Иванова Анна</option>
          <option value="D4E5F6">Петров Пётр</option>
        </select>
      </div>
      <button>Сохранить</button>
    </form>`);
  await page.evaluate(() => {
    window.forms.upgradeSelect(document.getElementById("kind"));
    window.forms.upgradeSelect(document.getElementById("certificate"), { certificate: true });
    window.forms.takeOverValidation(document.getElementById("f"));
  });

  // A plain box: no text input, the native box hidden from assistive technology.
  const kind = await page.evaluate(() => {
    const ts = document.getElementById("kind").tomselect;
    return {
      inputs: ts.wrapper.querySelectorAll("input").length,
      hidden: document.getElementById("kind").getAttribute("aria-hidden"),
    };
  });
  assert.deepEqual(kind, { inputs: 0, hidden: "true" });

  // Choosing closes the drop-down; the chosen option stays in the list.
  await page.locator("#kind + .ts-wrapper .ts-control").click();
  await page.locator(".ts-dropdown .option", { hasText: "Акт" }).first().click();
  assert.equal(await page.evaluate(() => document.getElementById("kind").value), "b");
  assert.equal(await page.evaluate(() => document.getElementById("kind").tomselect.isOpen), false);
  await page.locator("#kind + .ts-wrapper .ts-control").click();
  assert.deepEqual(await page.locator("#kind + .ts-wrapper .ts-dropdown .option").allTextContents(), [
    "Протокол",
    "Акт",
  ]);
  // Escape reaches the box once it holds the focus.
  await page.waitForFunction(() => document.getElementById("kind").tomselect.isFocused);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => !document.getElementById("kind").tomselect.isOpen);

  // The required certificate box: validation focuses the drop-down.
  await page.getByRole("button", { name: "Сохранить" }).click();
  assert.equal(await page.getByRole("alert").textContent(), "Выберите сертификат.");
  await page.waitForFunction(() => document.getElementById("certificate").tomselect.isFocused);

  // The certificate search: placeholder, accessible name, text and value, nothing created.
  const certificate = page.locator("#certificate + .ts-wrapper");
  await page.keyboard.press("Escape");
  await certificate.locator(".ts-control").click();
  const search = certificate.getByPlaceholder("Поиск по имени или отпечатку");
  await page.waitForFunction(() => document.getElementById("certificate").tomselect.isOpen);
  assert.equal(await search.getAttribute("aria-label"), "Поиск по имени или отпечатку");
  assert.equal(
    await page.evaluate(() => document.getElementById("certificate").tomselect.settings.placeholder),
    "Выберите сертификат",
  );
  await search.fill("d4e5");
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll("#certificate + .ts-wrapper .ts-dropdown .option")]
        .map((o) => o.textContent)
        .join() === "Петров Пётр",
  );
  await search.fill("никто");
  await certificate.getByText("Сертификаты не найдены.").waitFor();
  await page.keyboard.press("Enter");
  assert.deepEqual(
    await page.evaluate(() => Object.keys(document.getElementById("certificate").tomselect.options).sort()),
    ["A1B2C3", "D4E5F6"],
  );
  await page.keyboard.press("Escape");

  // Disabled and required states follow the native box.
  await page.evaluate(() => {
    document.getElementById("kind").disabled = true;
    document.getElementById("certificate").required = false;
  });
  await page.waitForFunction(() => document.getElementById("kind").tomselect.isDisabled);
  await page.waitForFunction(
    () => !document.getElementById("certificate").tomselect.wrapper.classList.contains("required"),
  );

  // Replacing the screen destroys its drop-downs.
  await page.evaluate(() => window.forms.destroyDropdowns(document.getElementById("screen")));
  assert.equal(await page.locator(".ts-wrapper").count(), 0);
  assert.equal(await page.locator("#kind").getAttribute("aria-hidden"), null);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a time field reads the time however its digits were typed; a text that is no time stays, marked", async () => {
  const { page, context, errors } = await openFixture(`
    <form id="f"><p class="form-error" hidden></p>
      <label for="t">Время фонового копирования</label><input id="t" name="scheduleTime" required>
      <input id="next"><button>Сохранить</button>
    </form>`);
  await page.evaluate(() => {
    const field = document.getElementById("t");
    field.value = "03:00";
    window.forms.timeField(field);
    window.submitted = [];
    window.forms.takeOverValidation(document.getElementById("f"), () =>
      window.submitted.push(window.forms.timeValue(field)),
    );
  });
  const field = page.locator("#t");
  // [typed, shown once the field is left (null: kept as typed, invalid)]
  const rows = [
    ["0430", "04:30"],
    ["430", "04:30"],
    ["4:30", "04:30"],
    ["04:30", "04:30"],
    ["4.30", "04:30"],
    ["1230", "12:30"],
    ["2359", "23:59"],
    ["0000", "00:00"],
    ["7", "07:00"],
    ["2400", null],
    ["1260", null],
    ["12:5", null],
    ["полпятого", null],
  ];
  for (const [typed, shown] of rows) {
    await field.fill("");
    await field.focus();
    await page.keyboard.type(typed);
    // Saved straight from the field (Enter), and again once it is left.
    await page.keyboard.press("Enter");
    await page.locator("#next").focus();
    const state = await page.evaluate(() => ({
      value: document.getElementById("t").value,
      submitted: window.submitted.splice(0),
      alert: document.querySelector(".form-error").hidden ? null : document.querySelector(".form-error").textContent,
    }));
    if (shown) {
      assert.deepEqual(state, { value: shown, submitted: [shown], alert: null }, typed);
    } else {
      assert.deepEqual(state, { value: typed, submitted: [], alert: "Введите корректное время." }, typed);
    }
  }
  // Empty: the required field's own message.
  await field.fill("");
  await page.getByRole("button", { name: "Сохранить" }).click();
  assert.equal(await page.getByRole("alert").textContent(), "Заполните поле «Время фонового копирования».");
  assert.deepEqual(errors, []);
  await context.close();
});

test("letters typed on a drop-down choose the option they begin, as in a native select box", async () => {
  const { page, context, errors } = await openFixture(
    `<label for="unit">Единица</label>
     <select id="unit">
       <option value="days">Дни</option><option value="months">Месяцы</option>
       <option value="minutes">Минуты</option><option value="years">Годы</option>
       <option value="none" disabled>Мимо</option>
     </select><input id="other">`,
    { clock: true },
  );
  await page.evaluate(() => {
    const box = document.getElementById("unit");
    window.changes = 0;
    box.addEventListener("change", () => window.changes++);
    window.forms.upgradeSelect(box);
  });
  const control = page.locator("#unit + .ts-wrapper .ts-control");
  const value = () => page.evaluate(() => document.getElementById("unit").value);
  // Letters of a Russian keyboard layout, which the test browsers' keyboards
  // do not type as key presses: the presses are dispatched on the focus.
  const type = (text) =>
    page.evaluate((text) => {
      for (const key of text)
        document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    }, text);
  // [keys typed from "Дни" on a freshly focused box, chosen]
  const rows = [
    ["Ме", "months"],
    ["ми", "minutes"],
    ["М", "months"],
    ["ММ", "minutes"],
    ["МММ", "months"],
    ["г", "years"],
    ["Мо", "months"],
    ["я", "days"],
  ];
  for (const [keys, chosen] of rows) {
    await page.evaluate(() => document.getElementById("unit").tomselect.setValue("days", true));
    await page.locator("#other").focus();
    await control.focus();
    await type(keys);
    assert.equal(await value(), chosen, keys);
  }
  // A pause longer than the type-ahead's starts a new prefix.
  await page.evaluate(() => document.getElementById("unit").tomselect.setValue("days", true));
  await page.locator("#other").focus();
  await control.focus();
  await type("М");
  await page.clock.runFor(1100);
  await type("и");
  assert.equal(await value(), "months");
  assert.ok((await page.evaluate(() => window.changes)) > 0);
  // In an open list the letters choose as well, and the list closes as
  // after any choice.
  await page.evaluate(() => document.getElementById("unit").tomselect.setValue("days", true));
  await page.locator("#other").focus();
  await control.click();
  await page.waitForFunction(() => document.getElementById("unit").tomselect.isOpen);
  await type("Го");
  assert.equal(await value(), "years");
  await page.waitForFunction(() => !document.getElementById("unit").tomselect.isOpen);
  assert.deepEqual(errors, []);
  await context.close();
});
