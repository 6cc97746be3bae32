// The quillon page against scripted Desktop answers: connection area, the
// journal table and its redraws, reasons, filters, the exchange dialog, the
// row menu, file actions, settings and updates. The Playwright clock drives
// the polls and stands still between its steps; every answer comes from the
// test.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { asksBeforeLeaving, callMade, countCalls, deferred, hostAndBrowser, tickPoll } from "./harness.mjs";
import {
  QUILLON_READY,
  openQuillon,
  quillonBridge as bridge,
  quillonEntry as entry,
  quillonState as desktopState,
} from "./pages.mjs";

const env = hostAndBrowser();

// Opens the page with the given handlers (see answerCalls); the state is
// `handlers.GetState` and may be replaced by the test at any time.
function openPage(handlers = {}, { viewport = { width: 1280, height: 800 }, ready = true } = {}) {
  return openQuillon(env, handlers, {
    context: { viewport, timezoneId: "Europe/Moscow", locale: "ru-RU" },
    ready: ready ? QUILLON_READY : null,
    prepare: async (page, context) => {
      await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.host.url });
      // The page clock stands still: no poll runs unless a test moves the
      // clock on with runFor (the polls ask once a second; the first update
      // poll waits for two animation frames).
      // Installed a minute early, so that a slow machine cannot have run
      // past the pause before it is set.
      const start = new Date("2024-05-06T12:00:00Z");
      await page.clock.install({ time: new Date(start.getTime() - 60000) });
      await page.clock.pauseAt(start);
      await countCalls(page);
    },
  });
}

// One poll interval; resolves once the page has asked for `method` again
// (the test then waits on what the answer changes on the page).
function tick(view, method = "GetState") {
  return tickPoll(view.page, method);
}

const text = (page, selector) => page.locator(selector).innerText();

describe("connection area", () => {
  test("heading and hint follow the bridge", async () => {
    const view = await openPage();
    try {
      const cases = [
        [
          bridge({ authorizing: true }),
          "Проверяем сервер Veltrin и сессию ФГИС",
          "Браузер подключён. Дождитесь завершения проверки.",
        ],
        [bridge({ authorizationError: "Сессия ФГИС истекла" }), "Подключение не подтверждено", "Сессия ФГИС истекла"],
        [bridge({ browsers: 2 }), "Ожидаем входа во ФГИС", "Войдите в кабинет ФГИС и вернитесь во вкладку Veltrin."],
        [
          bridge(),
          "Подключение через Veltrin",
          "В разделе «ФГИС ФСА» нажмите «Подключиться к локальному агенту» и войдите в кабинет ФГИС.",
        ],
        [
          bridge({ running: false }),
          "Локальный агент недоступен",
          "Если порт 1980 занят старым Quillon, закройте его и повторите запуск.",
        ],
      ];
      for (const [b, heading, hint] of cases) {
        view.handlers.GetState = desktopState({ bridge: b });
        await tick(view);
        await view.page.waitForFunction(
          (h) => document.querySelector("#connection-state").innerText.includes(h),
          heading,
        );
        const shown = await text(view.page, "#connection-state");
        assert.ok(shown.includes(hint), `${heading}: ${shown}`);
      }
    } finally {
      await view.close();
    }
  });

  test("a connection card names its lab and the minimum tool version in its tooltip", async () => {
    const connection = {
      serverVersion: "10.0.0040",
      minimumSyncVersion: "3.1.0",
      sessionId: "s",
      server: "https://lab.example:8443",
      id: "1",
      name: "Испытательный центр",
      number: "RA.RU.1",
    };
    const view = await openPage({ GetState: desktopState({ bridge: bridge({ connections: [connection] }) }) });
    try {
      const shown = await text(view.page, "#connection-state");
      assert.match(shown, /Испытательный центр/);
      assert.match(shown, /ФГИС подключена/);
      assert.match(shown, /lab\.example:8443 10\.0\.0040/);
      const tooltip = await view.page.locator(".quillon-lab-server").getAttribute("title");
      assert.equal(tooltip, "https://lab.example:8443 10.0.0040\nТребуется Veltrin Quillon 3.1.0 или новее");
    } finally {
      await view.close();
    }
  });

  test("a stopped bridge blocked by the proxy offers the retry, which polls again", async () => {
    const view = await openPage({
      GetState: desktopState({
        bridge: bridge({ running: false }),
        proxyBlocked: true,
        error: "Не удалось прочитать пароль прокси",
      }),
      // The bridge runs again once the retry was asked for; a poll before
      // the click must not take the button away.
      RetryListener: () => {
        view.handlers.GetState = desktopState();
        throw new Error("порт занят");
      },
    });
    try {
      const shown = await text(view.page, "#connection-state");
      assert.match(shown, /Локальный агент недоступен/);
      assert.match(shown, /Проверьте параметры прокси в настройках и сохраните изменения\./);
      assert.match(shown, /Не удалось прочитать пароль прокси/);
      await view.page.getByRole("button", { name: "Повторить запуск" }).click();
      await view.page.waitForFunction(() =>
        document.querySelector("#connection-state").innerText.includes("Подключение через Veltrin"),
      );
      assert.equal(await text(view.page, "#page-error"), "порт занят");
      const methods = view.calls.map((c) => c.method);
      assert.ok(methods.lastIndexOf("GetState") > methods.indexOf("RetryListener"));
    } finally {
      await view.close();
    }
  });

  test("an unreachable service reads Агент недоступен and the buttons do nothing", async () => {
    const view = await openPage(
      {
        CloseArchive: () => {
          throw new Error("нет связи");
        },
      },
      { ready: false },
    );
    try {
      await view.page.waitForFunction(() => document.querySelector("#page-error").textContent === "нет связи");
      assert.equal(await text(view.page, "#connection-state"), "Агент недоступен");
      await view.page.locator("#nav-settings").click();
      await view.page.locator("#export-button").click();
      assert.deepEqual(
        view.calls.map((c) => c.method),
        ["CloseArchive"],
      );
    } finally {
      await view.close();
    }
  });
});

describe("journal note", () => {
  test("what a start could not read stays through polls and new errors until dismissed", async () => {
    const note =
      "Не удалось прочитать локальный журнал. Файл journal.json повреждён. Копия файла сохранена: /p/journal.json.unreadable-1\n" +
      "Не удалось прочитать локальный журнал. Файл journal.log не читается. Копия файла сохранена: /p/journal.log.unreadable-1";
    const unsaved = "Не удалось сохранить локальный журнал";
    const view = await openPage({
      GetState: desktopState({ journalNote: note }),
      DismissJournalNote: () => {
        view.handlers.GetState = desktopState({ journal: [entry({ id: "x" })], journalError: unsaved });
        return null;
      },
    });
    try {
      const { page } = view;
      assert.equal(await text(page, "#journal-note-text"), note, "one note a line");
      // A new entry and a failed write leave the note as it is.
      view.handlers.GetState = desktopState({
        journalNote: note,
        journal: [entry({ id: "x" })],
        journalError: unsaved,
      });
      await tick(view);
      await page.waitForFunction(() => !document.querySelector("#journal-error").hidden);
      assert.equal(await text(page, "#journal-note-text"), note);
      assert.equal(await page.locator("#journal-note").isVisible(), true);
      await page.getByRole("button", { name: "Понятно" }).click();
      assert.deepEqual((await callMade(view.calls, "DismissJournalNote")).args, []);
      await page.waitForFunction(() => document.querySelector("#journal-note").hidden);
      assert.equal(await text(page, "#journal-error"), unsaved);
    } finally {
      await view.close();
    }
  });

  test("a dismissal that fails keeps the note and says why", async () => {
    const note = "Не удалось прочитать локальный журнал. Файл journal.log не читается. Копия файла сохранена: /p/c";
    const view = await openPage({
      GetState: desktopState({ journalNote: note }),
      DismissJournalNote: () => {
        throw new Error("Не удалось убрать сообщение о журнале");
      },
    });
    try {
      const { page } = view;
      await page.getByRole("button", { name: "Понятно" }).click();
      await page.waitForFunction(() => document.querySelector("#page-error").textContent !== "");
      assert.equal(await text(page, "#page-error"), "Не удалось убрать сообщение о журнале");
      assert.equal(await page.locator("#journal-note").isVisible(), true);
    } finally {
      await view.close();
    }
  });
});

// Marks every row element so that a test can tell kept rows from rebuilt ones.
function markRows(page) {
  return page.evaluate(() => {
    document.querySelectorAll("#journal-rows tr").forEach((tr, i) => {
      tr.__mark = `m${i}`;
    });
  });
}

function rowMarks(page) {
  return page.evaluate(() => [...document.querySelectorAll("#journal-rows tr")].map((tr) => tr.__mark ?? null));
}

describe("journal redraws", () => {
  test("unchanged polls keep every row; one changed entry rebuilds only its row; a reorder moves rows", async () => {
    const entries = [entry({ text: "первая" }), entry({ text: "вторая" }), entry({ text: "третья" })];
    const view = await openPage({ GetState: desktopState({ journal: entries }) });
    try {
      await markRows(view.page);
      // A selection inside a row survives the polls.
      await view.page.evaluate(() => {
        const node = document.querySelector("#journal-rows tr .quillon-reason").firstChild;
        getSelection().setBaseAndExtent(node, 0, node, 4);
      });
      // Each poll changes only the title, which tells that the page took it in.
      for (let i = 0; i < 5; i++) {
        const legacy = i % 2 === 1;
        view.handlers.GetState = desktopState({ journal: structuredClone(entries), legacy });
        await tick(view);
        await view.page.waitForFunction((l) => document.title.endsWith("Legacy") === l, legacy);
      }
      const changed = [entries[0], { ...entries[1], text: "вторая, изменена" }, entries[2]];
      view.handlers.GetState = desktopState({ journal: changed });
      await tick(view);
      await view.page.waitForFunction(() =>
        document.querySelector("#journal-rows").innerText.includes("вторая, изменена"),
      );
      assert.deepEqual(await rowMarks(view.page), ["m0", null, "m2"]);
      assert.equal(await view.page.evaluate(() => getSelection().toString()), "перв");

      await markRows(view.page);
      view.handlers.GetState = desktopState({ journal: [changed[2], changed[0], changed[1]] });
      await tick(view);
      await view.page.waitForFunction(
        () => document.querySelector("#journal-rows tr .quillon-reason").textContent === "третья",
      );
      assert.deepEqual(await rowMarks(view.page), ["m2", "m0", "m1"]);
    } finally {
      await view.close();
    }
  });

  test("entries repeating an id each keep a row of their own", async () => {
    const view = await openPage({
      GetState: desktopState({
        journal: [
          entry({ id: "x", text: "одна" }),
          entry({ id: "x", text: "другая" }),
          entry({ id: "", text: "без id" }),
        ],
      }),
    });
    try {
      const reasons = await view.page.locator("#journal-rows .quillon-reason").allInnerTexts();
      assert.deepEqual(reasons, ["одна", "другая", "без id"]);
    } finally {
      await view.close();
    }
  });
});

const EVIL = "<img src=x onerror=window.__x=1>";

describe("service texts stay text", () => {
  test("markup in every service text shows literally", async () => {
    const evilEntry = entry({ id: "evil", text: EVIL, level: "error", lab: EVIL, fgisRequested: true });
    const view = await openPage({
      GetState: desktopState({
        journal: [evilEntry],
        journalError: EVIL,
        journalNote: EVIL,
        error: EVIL,
        bridge: bridge({
          connections: [{ serverVersion: EVIL, sessionId: "s", server: EVIL, id: "1", name: EVIL, number: EVIL }],
        }),
      }),
      GetExchanges: [
        { method: "POST", path: "/api/v1/rpi/common/protocols", status: 422, responseBody: `{"message": "${EVIL}"}` },
      ],
      ImportJournal: { name: `${EVIL}.qlog`, journal: [evilEntry] },
      GetUpdates: { phase: "available", version: "3.0.6", notes: EVIL, check: true },
    });
    try {
      const { page } = view;
      assert.equal(await page.locator("#journal-error").textContent(), EVIL);
      assert.equal(await page.locator("#journal-note-text").textContent(), EVIL);
      await page.locator(".quillon-row-actions").click();
      await page.getByRole("menuitem", { name: "Обмен с ФГИС" }).click();
      await page.waitForSelector("#exchange-body .quillon-body");
      assert.equal(await text(page, "#exchange-body .quillon-body"), `{"message": "${EVIL}"}`);
      await page.keyboard.press("Escape");
      await page.locator("#import-button").click();
      await page.waitForSelector("#archive-head:not([hidden])");
      assert.equal(await text(page, "#archive-name"), `${EVIL}.qlog`);
      await page.clock.runFor(100);
      await page.locator("#about-button").click();
      await page.waitForFunction(() => document.querySelector(".quillon-update-notes").textContent.length > 0);
      for (const selector of ["#connection-state", "#journal-rows", "#archive-name", ".quillon-update-notes"]) {
        assert.ok((await page.locator(selector).first().textContent()).includes(EVIL), selector);
      }
      assert.equal(await page.locator("img[src='x']").count(), 0);
      assert.equal(await page.evaluate(() => window.__x), undefined);
    } finally {
      await view.close();
    }
  });
});

// The row of the entry with this id.
const row = (page, id) => page.locator(`#journal-rows tr[data-key="id:${id}"]`);

describe("reasons", () => {
  test("draft failures, the summary rewrites and the shortening of long texts", async () => {
    const long = `${"а".repeat(150)}😀${"б".repeat(49)}`; // 200 code points, the emoji the 151st
    const cases = [
      [
        "r422",
        { text: "ФГИС отклонила создание черновика (HTTP 422). Validation failed: x", level: "error" },
        ["ФГИС отклонила создание черновика", "HTTP 422", "Данные не прошли проверку: x"],
      ],
      [
        "unconfirmed",
        {
          text: "ФГИС не подтвердила создание черновика. Повторный запуск начнётся со сверки",
          level: "error",
          uncertain: true,
        },
        [
          "Черновик мог сохраниться во ФГИС",
          "Проверьте список черновиков во ФГИС. Повторное создание заблокировано до сверки.",
        ],
      ],
      [
        "r401",
        { text: "ФГИС отклонила создание черновика (HTTP 401)", level: "error" },
        ["HTTP 401", "В ответе не удалось определить причину.", "Войдите во ФГИС повторно через Veltrin."],
      ],
      [
        "r403",
        {
          text: "ФГИС отклонила создание черновика (HTTP 403). Нет доступа (поле requisites.protocolDate)",
          level: "error",
        },
        ["HTTP 403", "Нет доступа (поле «Дата протокола»)", "Проверьте права на эту операцию во ФГИС."],
      ],
      [
        "scan",
        { text: "ФГИС не подтвердила загрузку скана. сервер вернул некорректный JSON", level: "error" },
        [
          "ФГИС не подтвердила загрузку скана",
          "Не удалось прочитать ответ ФГИС.",
          "Создание черновика не запрашивалось.",
        ],
      ],
      [
        "summary",
        { command: "publicPro", text: "Задание завершено. Есть результаты, требующие проверки.", level: "warning" },
        ["Публикация черновиков", "Сводная запись прежнего журнала. Детализация по протоколам отсутствует."],
      ],
      [
        "unsynced",
        { command: "getEquipments", text: "Не все СИ синхронизованы: 12, 15", level: "warning" },
        ["Не найдена связь с ФГИС для СИ (ID в Veltrin 12, 15)"],
      ],
      [
        "done",
        { command: "getDrafts", text: "Задание завершено", level: "success" },
        ["Получение черновиков", "Выполнено"],
      ],
      [
        "skipped",
        { text: "Пропущен", notStarted: true, level: "error", protocolId: 77, protocolNumber: "12/5" },
        ["Не отправлен", "Отправка протокола", "ID 77", "№\u00a012/5", "Пропущен"],
      ],
      ["other", { command: "", text: "", level: "error" }, ["Обмен данными", "Ошибка"]],
    ];
    const journal = cases.map(([id, over]) => entry({ id, ...over }));
    journal.push(entry({ id: "long", text: long, level: "error" }));
    const view = await openPage({ GetState: desktopState({ journal }) });
    try {
      for (const [id, , expected] of cases) {
        const shown = await row(view.page, id).innerText();
        for (const piece of expected)
          assert.ok(shown.includes(piece), `${id}: ${JSON.stringify(piece)} in ${JSON.stringify(shown)}`);
      }
      const reasonText = await row(view.page, "long").locator(".quillon-reason").textContent();
      assert.equal(reasonText, `${Array.from(long).slice(0, 152).join("")}…`);
      assert.equal(Array.from(reasonText).length, 153);

      await row(view.page, "long").locator(".quillon-row-actions").click();
      await view.page.getByRole("menuitem", { name: "Скопировать запись" }).click();
      await view.page.waitForFunction(() => document.querySelector("#row-note").textContent === "Запись скопирована");
      const copied = await view.page.evaluate(() => navigator.clipboard.readText());
      assert.equal(
        copied,
        [
          "Время: 06.05.2024 14:03:09",
          "Операция: Отправка протоколов",
          "Результат: Ошибка",
          `Сообщение журнала: ${long}`,
        ].join("\n"),
      );
      await view.page.clock.runFor(2400);
      await view.page.waitForFunction(() => document.querySelector("#row-note").hidden);
    } finally {
      await view.close();
    }
  });

  test("staff issues: bold names, quoted roles and how to fix them", async () => {
    const view = await openPage({
      GetState: desktopState({
        journal: [
          entry({
            id: "staff",
            level: "error",
            text: "…",
            staffIssues: [
              {
                name: "Иванов И. И.",
                role: "Руководитель или Заместитель руководителя",
                action: "утверждения протокола",
              },
              { name: "--", role: "Испытатель", action: "проведения испытания" },
            ],
          }),
        ],
      }),
    });
    try {
      const r = row(view.page, "staff");
      assert.deepEqual(await r.locator(".quillon-staff strong").allTextContents(), [
        "Иванов И. И.",
        "Имя сотрудника не указано",
      ]);
      const shown = await r.locator(".quillon-staff").innerText();
      assert.match(shown, /Иванов И\. И\. · Нет связи с ролью «Руководитель» или «Заместитель руководителя»/);
      await r.getByText("Как исправить").click();
      const howto = await r.locator(".quillon-howto").innerText();
      assert.match(howto, /Для утверждения протокола нужна роль «Руководитель» или «Заместитель руководителя»\./);
      assert.match(howto, /Для проведения испытания нужна роль «Испытатель»\./);
      assert.match(howto, /Нажмите «Связать по СНИЛС»\./);
    } finally {
      await view.close();
    }
  });
});

describe("filters", () => {
  test("search folds case and ё, needs every word; the problems filter and the empty states", async () => {
    const journal = [
      entry({ id: "a", text: "Ёлка доставлена", level: "success" }),
      entry({ id: "b", text: "елка сломана", level: "error" }),
      entry({ id: "c", text: "Протокол отправлен", level: "warning" }),
    ];
    const view = await openPage({ GetState: desktopState({ journal }) });
    const { page } = view;
    const visible = () =>
      page.evaluate(() =>
        [...document.querySelectorAll("#journal-rows tr")].filter((tr) => !tr.hidden).map((tr) => tr.dataset.key),
      );
    try {
      assert.equal(await text(page, "#problems-count"), "2");
      await page.locator("#journal-search").fill("ЁЛКА");
      assert.deepEqual(await visible(), ["id:a", "id:b"]);
      await page.locator("#journal-search").fill("  елка   СЛОМАНА ");
      assert.deepEqual(await visible(), ["id:b"]);
      await page.locator("#journal-search").fill("");
      await page.locator("#problems-button").click();
      assert.deepEqual(await visible(), ["id:b", "id:c"]);
      assert.equal(await text(page, "#problems-count"), "2");
      await page.locator("#journal-search").fill("доставлена");
      const empty = () =>
        page.evaluate(() =>
          [...document.querySelectorAll("#journal-empty > *")].filter((n) => !n.hidden).map((n) => n.textContent),
        );
      assert.deepEqual(await empty(), ["Нет подходящих записей", "Измените запрос или снимите фильтр."]);
      await page.locator("#journal-search").fill("");
      await page.locator("#problems-button").click();

      view.handlers.GetState = desktopState({ journal: [] });
      await tick(view);
      await page.waitForFunction(() => !document.querySelector("#journal-empty").hidden);
      assert.deepEqual(await empty(), [
        "В журнале пока нет записей",
        "Здесь появятся результаты операций, запущенных в Veltrin.",
      ]);

      view.handlers.ImportJournal = { name: "пустой.qlog", journal: [] };
      await page.locator("#import-button").click();
      await page.waitForFunction(
        () => document.querySelector("#journal-empty-title").textContent === "В архиве нет записей",
      );
      assert.deepEqual(await empty(), ["В архиве нет записей"]);
    } finally {
      await view.close();
    }
  });
});

describe("a large journal", () => {
  // 10,000 open entries, newest first; the two oldest read otherwise than
  // their texts: a draft the service rejected and a staff issue.
  const SIZE = 10000;
  function largeJournal() {
    const journal = [];
    for (let i = SIZE - 1; i > 1; i--) {
      journal.push(
        entry({
          id: `big-${i}`,
          text: `Не удалось сверить черновик ФГИС ${900000 + i}`,
          level: "warning",
          uncertain: true,
          protocolId: 100000 + i,
          protocolNumber: `${i}/24`,
        }),
      );
    }
    journal.push(
      entry({
        id: "big-1",
        text: "Не все сотрудники синхронизированы",
        level: "error",
        protocolId: 100001,
        protocolNumber: "1/24",
        externalId: 555001,
        staffIssues: [{ name: "Петров П. П.", role: "Испытатель", action: "проведения испытания" }],
      }),
    );
    journal.push(
      entry({
        id: "big-0",
        text: "ФГИС отклонила создание черновика (HTTP 422). Validation failed: номер занят",
        level: "error",
        protocolId: 100000,
        protocolNumber: "0/24",
      }),
    );
    return journal;
  }
  const drawn = (page) => page.evaluate(() => document.querySelectorAll("#journal-rows tr").length);

  test("the status, a button and the polls never wait for its rows; search, details and the clear reach every entry", async () => {
    const journal = largeJournal();
    const view = await openPage({ GetState: desktopState({ journal }), ClearJournal: null });
    const { page } = view;
    try {
      // Ready with the agent's status and every entry counted, while only
      // the first rows are drawn.
      assert.equal(await text(page, "#connection-state .quillon-connection-heading"), "Подключение через Veltrin");
      assert.equal(await text(page, "#problems-count"), String(SIZE));
      const first = await drawn(page);
      assert.ok(first > 0 && first <= 200, `${first} rows drawn at start`);
      assert.equal(await page.locator("#journal-rows tr").first().getAttribute("data-key"), `id:big-${SIZE - 1}`);
      await page.locator("#about-button").click();
      assert.equal(await page.locator("#app-about-dialog").evaluate((d) => d.open), true);
      await page.keyboard.press("Escape");
      // A poll is taken in at once (the title follows "legacy").
      view.handlers.GetState = desktopState({ journal, legacy: false });
      await tick(view);
      await page.waitForFunction(() => document.title === "Veltrin Quillon");
      assert.equal(await drawn(page), first);

      // Scrolling past the drawn rows draws the following ones.
      const lastDrawn = await page.locator("#journal-rows tr").last().getAttribute("data-key");
      await page.locator("#journal-rows tr").last().scrollIntoViewIfNeeded();
      await page.evaluate(() => window.scrollBy(0, window.innerHeight));
      await page.waitForFunction(
        (key) => document.querySelector("#journal-rows tr:last-child").dataset.key !== key,
        lastDrawn,
      );
      assert.ok((await drawn(page)) <= 200, `${await drawn(page)} rows drawn`);

      // The page's scrollbar reflects the whole journal, and End shows its
      // last (oldest) entry at once, with few rows drawn.
      const tall = await page.evaluate(() => document.scrollingElement.scrollHeight / window.innerHeight);
      assert.ok(tall > SIZE / 40, `the page is ${tall} windows tall`);
      await page.locator("#journal-search").focus();
      await page.locator("#journal-search").blur();
      await page.keyboard.press("End");
      await page.waitForFunction(() => {
        const last = document.querySelector('#journal-rows tr[data-key="id:big-0"]');
        if (!last) return false;
        const r = last.getBoundingClientRect();
        return r.top >= 0 && r.bottom <= window.innerHeight;
      });
      assert.ok((await drawn(page)) <= 200, `${await drawn(page)} rows drawn at the end`);
      // Home brings the newest back.
      await page.keyboard.press("Home");
      await page.waitForFunction(
        (key) => {
          const first = document.querySelector(`#journal-rows tr[data-key="${key}"]`);
          return first && first.getBoundingClientRect().top >= 0;
        },
        `id:big-${SIZE - 1}`,
      );

      // The search reaches the oldest entries by what their rows show.
      for (const [query, key] of [
        ["нет связи с ролью «испытатель»", "id:big-1"],
        ["связать по снилс", "id:big-1"],
        ["ФГИС 555001", "id:big-1"],
        ["данные не прошли проверку", "id:big-0"],
      ]) {
        await page.locator("#journal-search").fill(query);
        await page.waitForFunction(() => document.querySelectorAll("#journal-rows tr").length === 1);
        assert.equal(await page.locator("#journal-rows tr").getAttribute("data-key"), key, query);
      }
      // Its details open.
      await page.waitForFunction(() => document.querySelectorAll("#journal-rows tr").length === 1);
      assert.equal(await page.locator("#journal-rows tr").getAttribute("data-key"), "id:big-0");
      view.handlers.GetExchanges = [];
      await openExchange(page, "big-0");
      await page.waitForSelector("#exchange-body details.quillon-details");
      assert.match(await text(page, "#exchange-body details.quillon-details"), /Протокол\s*0\/24/);
      await page.locator("#exchange-close").click();
      await page.locator("#journal-search").fill("");
      await page.locator("#problems-button").click();
      assert.equal(await text(page, "#problems-count"), String(SIZE));

      // The clear names the newest entry of them all.
      await page.locator("#clear-button").click();
      await page.locator("#clear-confirm-button").click();
      assert.deepEqual((await callMade(view.calls, "ClearJournal")).args, [`big-${SIZE - 1}`]);
    } finally {
      await view.close();
    }
  });
});

async function openExchange(page, id) {
  await row(page, id).locator(".quillon-row-actions").click();
  await page.getByRole("menuitem", { name: "Обмен с ФГИС" }).click();
}

describe("exchange dialog", () => {
  test("without exchanges: the texts for fgisRequested absent, false and true, details open", async () => {
    const journal = [
      entry({ id: "none" }),
      entry({ id: "no", fgisRequested: false }),
      entry({ id: "yes", fgisRequested: true }),
    ];
    const view = await openPage({ GetState: desktopState({ journal }), GetExchanges: [] });
    const { page } = view;
    try {
      for (const [id, expected] of [
        ["none", "Для этой записи запросы и ответы не сохранены."],
        ["no", "В ходе этой операции запросов к ФГИС не было."],
        ["yes", "Запросы к ФГИС были, но их содержимое не сохранилось или уже удалено."],
      ]) {
        await openExchange(page, id);
        await page.waitForSelector("#exchange-body .quillon-exchange-empty");
        assert.equal(await text(page, "#exchange-body .quillon-exchange-empty"), expected);
        assert.equal(await page.locator("#exchange-body details.quillon-details").getAttribute("open"), "");
        await page.locator("#exchange-close").click();
      }
      view.handlers.GetExchanges = () => {
        throw new Error("запись не найдена");
      };
      await openExchange(page, "yes");
      await page.waitForSelector("#exchange-body .quillon-exchange-empty");
      assert.equal(await text(page, "#exchange-body .quillon-exchange-empty"), "запись не найдена");
    } finally {
      await view.close();
    }
  });

  test("marker, selector with stages, badge tones, highlighted members and the sealed request", async () => {
    const exchanges = [
      { responseBody: "Пропущено обменов в начале: 3.", omitted: 3 },
      { method: "POST", path: "/api/v1/storage/common/files", status: 200, responseBody: "" },
      { method: "POST", path: "/api/v1/rpi/common/protocols", status: 302, responseBody: "plain" },
      {
        method: "DELETE",
        path: "/api/v1/rpi/common/protocols/9",
        status: 422,
        contentType: "application/json",
        requestId: "req-1",
        responseBody: '{\n  "message": "плохо",\n  "errors": [{"field": "x"}]\n}',
        sealedRequest: "VLCLIENT1.abc",
      },
    ];
    const view = await openPage({
      GetState: desktopState({ journal: [entry({ id: "x", protocolNumber: "7", protocolId: 5 })] }),
      GetExchanges: exchanges,
    });
    const { page } = view;
    try {
      await openExchange(page, "x");
      await page.waitForSelector("#exchange-body .quillon-exchange-select");
      assert.equal(await text(page, "#exchange-subtitle"), "Отправка протокола · 7 · ID 5 · 06.05.2024 14:03:09");
      assert.equal(await text(page, ".quillon-omitted"), "Показаны последние запросы. Пропущено в начале: 3.");
      assert.deepEqual(await page.locator(".quillon-exchange-select option").allTextContents(), [
        "1 из 3 · Загрузка файла · HTTP 200",
        "2 из 3 · Создание черновика · HTTP 302",
        "3 из 3 · Удаление черновика · HTTP 422",
      ]);
      assert.equal(await page.locator(".quillon-exchange-select").inputValue(), "2");
      assert.equal(
        await page.locator(".quillon-exchange-line .quillon-badge").getAttribute("class"),
        "quillon-badge tone-alert",
      );
      assert.deepEqual(await page.locator(".quillon-body .json-member").allTextContents(), ['"message"', '"errors"']);
      assert.match(await text(page, ".quillon-sealed"), /Для расшифровки откройте Центр поддержки → Скрипты → Лог\./);
      await page.getByRole("button", { name: "Скопировать зашифрованный запрос" }).click();
      await page.waitForFunction(() => document.querySelector("#exchange-note").textContent === "Скопировано");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "VLCLIENT1.abc");
      assert.equal(await page.locator("#exchange-body details.quillon-details").getAttribute("open"), null);

      await page.locator(".quillon-exchange-select").selectOption("1");
      assert.equal(
        await page.locator(".quillon-exchange-line .quillon-badge").getAttribute("class"),
        "quillon-badge tone-wait",
      );
      await page.locator(".quillon-exchange-select").selectOption("0");
      assert.equal(
        await page.locator(".quillon-exchange-line .quillon-badge").getAttribute("class"),
        "quillon-badge tone-good",
      );
      assert.equal(await text(page, ".quillon-body"), "Без тела");
      assert.equal(await page.getByRole("button", { name: "Скопировать ответ" }).isDisabled(), true);
    } finally {
      await view.close();
    }
  });

  test("an answer arriving after the dialog was closed and reopened is dropped", async () => {
    const first = deferred();
    const view = await openPage({
      GetState: desktopState({ journal: [entry({ id: "x" })] }),
      GetExchanges: () => first.promise,
    });
    const { page } = view;
    try {
      await openExchange(page, "x");
      assert.equal(await text(page, "#exchange-body"), "Открываем запись…");
      await page.locator("#exchange-close").click();
      view.handlers.GetExchanges = [{ method: "GET", path: "/fresh", status: 200, responseBody: "свежий" }];
      await openExchange(page, "x");
      await page.waitForFunction(
        () => document.querySelector("#exchange-body .quillon-body")?.textContent === "свежий",
      );
      const staleDone = page.waitForEvent(
        "requestfinished",
        (r) => r.url().endsWith("/__veltrin/call") && r.postData().includes("GetExchanges"),
      );
      first.resolve([{ method: "GET", path: "/stale", status: 200, responseBody: "старый" }]);
      await staleDone;
      // One more round trip through the page's call path: the late answer has been handled by then.
      view.handlers["test.Ping"] = "pong";
      await page.evaluate(async () => (await import("./assets/bridge.js")).call("test.Ping"));
      assert.equal(await text(page, "#exchange-body .quillon-body"), "свежий");
    } finally {
      await view.close();
    }
  });
});

test("a refused clipboard says so and leaves the text selectable", async () => {
  const view = await openPage({
    GetState: desktopState({ journal: [entry({ id: "x" })] }),
    GetExchanges: [{ method: "GET", path: "/p", status: 200, responseBody: "ответ", sealedRequest: "VLCLIENT1.q" }],
  });
  const { page } = view;
  try {
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    });
    await row(page, "x").locator(".quillon-row-actions").click();
    await page.getByRole("menuitem", { name: "Скопировать запись" }).click();
    await page.waitForFunction(
      () => document.querySelector("#row-note").textContent === "Не удалось скопировать запись",
    );
    await openExchange(page, "x");
    await page.getByRole("button", { name: "Скопировать ответ" }).click();
    await page.waitForFunction(
      () => document.querySelector("#exchange-note").textContent === "Не удалось скопировать. Выделите текст вручную.",
    );
    await page.getByRole("button", { name: "Скопировать зашифрованный запрос" }).click();
    await page.waitForFunction(
      () => document.querySelector("#exchange-note").textContent === "Не удалось скопировать зашифрованный запрос.",
    );
    await page.locator("#exchange-body .quillon-body").selectText();
    assert.equal(await page.evaluate(() => getSelection().toString()), "ответ");
  } finally {
    await view.close();
  }
});

describe("row menu", () => {
  test("keys move between the items, Escape returns focus, a scroll closes it", async () => {
    const journal = Array.from({ length: 30 }, (_, i) => entry({ id: `r${i}` }));
    const view = await openPage({ GetState: desktopState({ journal }) });
    const { page } = view;
    const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.className);
    try {
      const button = row(page, "r0").locator(".quillon-row-actions");
      await button.click();
      assert.equal(await focused(), "menu-copy");
      for (const [key, expected] of [
        ["ArrowDown", "menu-exchange"],
        ["ArrowDown", "menu-copy"],
        ["End", "menu-exchange"],
        ["Home", "menu-copy"],
        ["ArrowUp", "menu-exchange"],
      ]) {
        await page.keyboard.press(key);
        assert.equal(await focused(), expected, key);
      }
      await page.keyboard.press("Escape");
      assert.equal(await page.locator("#row-menu").isHidden(), true);
      assert.equal(await page.evaluate(() => document.activeElement.classList.contains("quillon-row-actions")), true);

      await button.click();
      await page.mouse.wheel(0, 300);
      await page.waitForFunction(() => document.querySelector("#row-menu").hidden);
    } finally {
      await view.close();
    }
  });

  test("in a 400×300 window the menu stays 6 px inside, from the button and from a right click", async () => {
    const journal = Array.from({ length: 3 }, (_, i) => entry({ id: `r${i}` }));
    const view = await openPage({ GetState: desktopState({ journal }) }, { viewport: { width: 400, height: 300 } });
    const { page } = view;
    const box = () =>
      page.evaluate(() => {
        const r = document.querySelector("#row-menu").getBoundingClientRect();
        return { left: r.left, top: r.top, right: innerWidth - r.right, bottom: innerHeight - r.bottom };
      });
    const inside = (b) => b.left >= 6 && b.top >= 6 && b.right >= 6 && b.bottom >= 6;
    try {
      await row(page, "r2").locator(".quillon-row-actions").scrollIntoViewIfNeeded();
      await row(page, "r2").locator(".quillon-row-actions").click();
      assert.ok(inside(await box()), JSON.stringify(await box()));
      await page.keyboard.press("Escape");
      await row(page, "r2")
        .locator(".quillon-op-title")
        .click({ button: "right", position: { x: 2, y: 2 } });
      await page.waitForSelector("#row-menu:not([hidden])");
      assert.ok(inside(await box()), JSON.stringify(await box()));
      await page.mouse.click(395, 295);
      await page.waitForSelector("#row-menu[hidden]", { state: "attached" });
    } finally {
      await view.close();
    }
  });
});

const savedProxy = {
  proxyEnabled: true,
  proxyProtocol: "http",
  proxyHost: "Proxy.Example",
  proxyPort: "3128",
  proxyAuth: true,
  proxyUsername: "u",
  proxyPasswordSaved: true,
  caFile: "",
  allowedOrigins: ["https://a.example"],
};

async function openSettings(handlers) {
  const view = await openPage(handlers);
  await view.page.locator("#nav-settings").click();
  await view.page.waitForSelector(".quillon-settings");
  return view;
}

describe("settings", () => {
  test("the password part: reuse, placeholders, notes and the deletion line", async () => {
    const view = await openSettings({
      GetState: desktopState({ settings: { ...savedProxy, proxyHost: "PROXY.example" } }),
    });
    const { page } = view;
    const password = page.locator("[name=proxyPassword]");
    const part = () =>
      page.evaluate(() => {
        const input = document.querySelector("[name=proxyPassword]");
        const deletion = [...document.querySelectorAll(".quillon-hint")].find((p) =>
          p.textContent.startsWith("При сохранении"),
        );
        return {
          placeholder: input.placeholder,
          required: input.required,
          value: input.value,
          note: document.querySelector("#proxy-password-note").textContent,
          deletion: !deletion.hidden,
        };
      });
    try {
      assert.equal(await page.locator("#journal-card").getAttribute("aria-label"), "Состояние подключения");
      assert.equal(await page.locator("#journal-tools").isHidden(), true);
      // The saved host in other letter case still names the same proxy.
      await page.locator("[name=proxyHost]").fill("proxy.EXAMPLE");
      assert.deepEqual(await part(), {
        placeholder: "Пароль сохранён",
        required: false,
        value: "",
        note: "Чтобы сменить пароль, введите новый и сохраните настройки. HTTP передаёт пароль прокси без шифрования.",
        deletion: false,
      });
      await password.fill("новый");
      await page.locator("[name=proxyPort]").fill("3129");
      assert.deepEqual(await part(), {
        placeholder: "Пароль прокси",
        required: true,
        value: "",
        note: "Приложение сохранит пароль в системном хранилище. HTTP передаёт пароль прокси без шифрования.",
        deletion: false,
      });
      await page.locator("[name=proxyProtocol]").selectOption("https");
      assert.equal((await part()).note, "Приложение сохранит пароль в системном хранилище.");
      await page.locator("[name=proxyAuth]").uncheck();
      assert.equal((await part()).deletion, true);
      assert.equal(await page.locator("[name=proxyUsername]").isHidden(), true);
    } finally {
      await view.close();
    }
  });

  test("a check needs valid fields; an edit during a slow check drops its answer; a refused check shows its text", async () => {
    const slow = deferred();
    const view = await openSettings({
      GetState: desktopState({ settings: { ...savedProxy, proxyHost: "proxy.example" } }),
      CheckProxy: () => slow.promise,
    });
    const { page } = view;
    const check = page.locator(".quillon-check");
    try {
      await page.locator("[name=proxyHost]").fill("");
      await check.click();
      assert.equal(
        await page.locator("[name=proxyHost]").evaluate((i) => i.validationMessage !== "" && !i.validity.valid),
        true,
      );
      assert.equal(
        view.calls.some((c) => c.method === "CheckProxy"),
        false,
      );

      await page.locator("[name=proxyHost]").fill("proxy.example");
      await check.click();
      assert.equal(await check.innerText(), "Проверка…");
      assert.equal(await check.isDisabled(), true);
      await page.locator("[name=proxyUsername]").fill("u2");
      assert.equal(await check.innerText(), "Проверить");
      const sent = (await callMade(view.calls, "CheckProxy")).args[0];
      assert.deepEqual(sent, {
        proxyEnabled: true,
        proxyProtocol: "http",
        proxyHost: "proxy.example",
        proxyPort: "3128",
        caFile: "",
        proxyAuth: true,
        proxyUsername: "u",
        proxyPassword: "",
        allowedOrigins: ["https://a.example"],
      });
      slow.resolve(null);
      await page.waitForEvent("requestfinished", (r) => r.postData()?.includes("CheckProxy"));
      assert.equal(await check.innerText(), "Проверить");

      view.handlers.CheckProxy = () => {
        throw new Error(EVIL);
      };
      await page.locator("[name=proxyPassword]").fill("секрет");
      await check.click();
      await page.waitForFunction(() => document.querySelector(".quillon-check").dataset.state === "alert");
      // The button keeps its label; the result and the text stand beside it.
      assert.equal(await check.innerText(), "Проверить");
      assert.equal(await check.getAttribute("title"), "Повторить проверку");
      assert.equal(await text(page, ".quillon-check-result"), "Ошибка");
      assert.equal(await text(page, "#proxy-error"), EVIL);
      const [button, result, error] = await Promise.all(
        [check, page.locator(".quillon-check-result"), page.locator("#proxy-error")].map((l) => l.boundingBox()),
      );
      assert.ok(
        result.x >= button.x + button.width &&
          Math.abs(result.y + result.height / 2 - (button.y + button.height / 2)) < 8,
      );
      assert.ok(error.y < button.y + button.height + 40, "the failure text is next to the button");
    } finally {
      await view.close();
    }
  });

  test("a changed form left for the journal comes back as it was until the saved settings change; the window asks meanwhile", async () => {
    const view = await openSettings({ GetState: desktopState({ settings: savedProxy }) });
    const { page } = view;
    const section = async (name) => {
      await page.locator(`#nav-${name}`).click();
      if (name === "settings") await page.waitForSelector(".quillon-settings");
      else await page.waitForSelector(".quillon-settings", { state: "detached" });
    };
    try {
      // Untouched: drawn anew, nothing asked.
      await section("journal");
      assert.equal(await asksBeforeLeaving(page), false, "untouched, on the journal");
      await section("settings");
      await page.locator("[name=proxyHost]").fill("typed.example");
      await page.locator("[name=proxyPort]").fill("8080");
      await section("journal");
      assert.equal(await asksBeforeLeaving(page), true, "typed, on the journal");
      await section("settings");
      assert.equal(await page.locator("[name=proxyHost]").inputValue(), "typed.example");
      assert.equal(await page.locator("[name=proxyPort]").inputValue(), "8080");
      assert.equal(await asksBeforeLeaving(page), true, "typed, back on the form");
      // Settings saved elsewhere meanwhile: the form is drawn from them.
      await section("journal");
      view.handlers.GetState = desktopState({ settings: { ...savedProxy, proxyHost: "other.example" } });
      // A second poll starts only once the first one's answer is taken in.
      await tickPoll(page, "GetState", { takenIn: true });
      await section("settings");
      assert.equal(await page.locator("[name=proxyHost]").inputValue(), "other.example");
      assert.equal(await asksBeforeLeaving(page), false, "drawn anew");
    } finally {
      await view.close();
    }
  });

  test("saving sends the form, empties the sent password, polls and notes a restart; a refused save keeps the form and the question", async () => {
    const view = await openSettings({
      GetState: desktopState({ settings: savedProxy }),
      SaveSettings: () => {
        throw new Error("Не удалось сохранить пароль прокси");
      },
    });
    const { page } = view;
    try {
      // Closing the window asks while typed input is unsaved, and only then.
      assert.equal(await asksBeforeLeaving(page), false, "as drawn");
      await page.locator("[name=proxyPassword]").fill("секрет");
      await page.locator("[name=caFile]").fill("/etc/ca.pem");
      assert.equal(await asksBeforeLeaving(page), true, "typed");
      await page.getByRole("button", { name: "Сохранить" }).click();
      await page.waitForFunction(
        () => document.querySelector("#page-error").textContent === "Не удалось сохранить пароль прокси",
      );
      assert.equal(await asksBeforeLeaving(page), true, "after a refused save");
      assert.equal(await page.locator("[name=proxyPassword]").inputValue(), "секрет");
      assert.equal(await page.locator("[name=caFile]").inputValue(), "/etc/ca.pem");

      view.handlers.SaveSettings = (form) => {
        view.handlers.GetState = desktopState({
          settings: { ...savedProxy, caFile: form.caFile },
          restartRequired: true,
        });
        return null;
      };
      await page.getByRole("button", { name: "Сохранить" }).click();
      await page.waitForFunction(() => document.querySelector(".quillon-settings-note").textContent !== "");
      assert.equal(
        await text(page, ".quillon-settings-note"),
        "Настройки сохранены. Перезапустите приложение, чтобы применить изменения сертификатов и источников подключений.",
      );
      assert.equal(await page.locator("[name=proxyPassword]").inputValue(), "");
      assert.equal(await text(page, "#page-error").catch(() => ""), "");
      const saves = view.calls.filter((c) => c.method === "SaveSettings");
      assert.equal(saves.at(-1).args[0].proxyPassword, "секрет");
      assert.equal(saves.at(-1).args[0].caFile, "/etc/ca.pem");
      const methods = view.calls.map((c) => c.method);
      assert.ok(methods.lastIndexOf("GetState") > methods.lastIndexOf("SaveSettings"));
      assert.equal(await asksBeforeLeaving(page), false, "saved");
      await page.locator("[name=proxyHost]").fill("proxy2.example");
      assert.equal(await asksBeforeLeaving(page), true, "typed after the save");
    } finally {
      await view.close();
    }
  });
});

const updateState = (over = {}) => ({ phase: "idle", check: true, systemPackage: false, ...over });

describe("updates", () => {
  test("the notice: Позже puts off a version until another appears, Закрыть a failure until its text changes", async () => {
    const view = await openPage({
      GetUpdates: updateState({ phase: "available", version: "3.0.6", notes: "Исправления" }),
    });
    const { page } = view;
    const notice = async () =>
      (await page.locator("#update-notice").isHidden()) ? "" : await text(page, "#update-notice-text");
    // Each poll's notes differ, so the page shows when it took the poll in.
    let polls = 0;
    const poll = async (state) => {
      const notes = `Опрос ${++polls}`;
      view.handlers.GetUpdates = { ...state, notes };
      await tick(view, "GetUpdates");
      await page.waitForFunction((n) => document.querySelector(".quillon-update-notes").textContent === n, notes);
    };
    try {
      await page.clock.runFor(100);
      await page.waitForSelector("#update-notice:not([hidden])");
      assert.equal(await notice(), "Доступно обновление 3.0.6");
      await page.locator("#update-notice-dismiss").click();
      assert.equal(await notice(), "");
      assert.equal(await page.evaluate(() => document.activeElement.id), "about-button");
      await poll(updateState({ phase: "available", version: "3.0.6" }));
      assert.equal(await notice(), "");
      await poll(updateState({ phase: "available", version: "3.0.7" }));
      assert.equal(await notice(), "Доступно обновление 3.0.7");

      await poll(updateState({ phase: "failed", version: "3.0.7", message: "Пакет повреждён" }));
      assert.equal(await notice(), "Пакет повреждён");
      assert.equal(await page.locator("#update-notice").getAttribute("data-tone"), "error");
      await page.locator("#update-notice-dismiss").click();
      await poll(updateState({ phase: "failed", version: "3.0.7", message: "Пакет повреждён" }));
      assert.equal(await notice(), "");
      await poll(updateState({ phase: "failed", version: "3.0.7", message: "Подпись не сходится" }));
      assert.equal(await notice(), "Подпись не сходится");
      await page.locator("#update-notice-show").click();
      assert.equal(await page.locator("#app-about-dialog").evaluate((d) => d.open), true);
    } finally {
      await view.close();
    }
  });

  test("a download or the wait for the exchange can be cancelled; the release is offered again", async () => {
    const view = await openPage({ GetUpdates: updateState({ phase: "downloading", version: "3.0.6" }) });
    const { page } = view;
    try {
      await page.clock.runFor(100);
      await page.locator("#about-button").click();
      const stop = page.getByRole("button", { name: "Отменить загрузку" });
      await stop.waitFor();
      view.handlers.CancelUpdate = updateState({
        phase: "available",
        version: "3.0.6",
        message: "Доступно обновление.",
      });
      view.handlers.GetUpdates = view.handlers.CancelUpdate;
      await stop.click();
      await page.waitForFunction(
        () => document.querySelector(".quillon-update-status").textContent === "Доступно обновление. Версия 3.0.6.",
      );
      assert.equal(view.calls.filter((c) => c.method === "CancelUpdate").length, 1);
      assert.equal(await stop.isHidden(), true);
      assert.equal(await page.getByRole("button", { name: "Обновить" }).isVisible(), true);

      // Shown while waiting too; gone once the installation begins.
      view.handlers.GetUpdates = updateState({ phase: "waiting", version: "3.0.6" });
      await tick(view, "GetUpdates");
      await stop.waitFor();
      view.handlers.GetUpdates = updateState({ phase: "installing", version: "3.0.6" });
      await tick(view, "GetUpdates");
      await stop.waitFor({ state: "hidden" });
    } finally {
      await view.close();
    }
  });

  test("install only while the same version is still offered; a poll overtaken by a request is dropped", async () => {
    const view = await openPage({ GetUpdates: updateState({ phase: "available", version: "3.0.6" }) });
    const { page } = view;
    try {
      await page.clock.runFor(100);
      await page.locator("#about-button").click();
      await page.getByRole("button", { name: "Обновить" }).click();
      assert.equal(await text(page, ".quillon-update-confirm h4"), "Установить версию 3.0.6?");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Отмена");
      // The state moves on while the confirmation is open.
      view.handlers.GetUpdates = updateState({ phase: "available", version: "3.0.7" });
      await tick(view, "GetUpdates");
      await page.waitForFunction(() => document.querySelector(".quillon-update-confirm").hidden);
      assert.equal(
        view.calls.some((c) => c.method === "InstallUpdate"),
        false,
      );

      // A poll in flight when a check starts is dropped.
      const late = deferred();
      view.handlers.GetUpdates = () => late.promise;
      const asked = page.waitForEvent("request", (r) => r.postData()?.includes("GetUpdates"));
      await page.clock.runFor(1000);
      await asked;
      view.handlers.CheckUpdates = updateState({ phase: "current" });
      await page.getByRole("button", { name: "Проверить обновления" }).click();
      await page.waitForFunction(
        () => document.querySelector(".quillon-update-status").textContent === "Установлена последняя версия.",
      );
      const done = page.waitForEvent("requestfinished", (r) => r.postData()?.includes("GetUpdates"));
      late.resolve(updateState({ phase: "available", version: "3.0.9" }));
      await done;
      view.handlers["test.Ping"] = "pong";
      await page.evaluate(async () => (await import("./assets/bridge.js")).call("test.Ping"));
      assert.equal(await text(page, ".quillon-update-status"), "Установлена последняя версия.");

      view.handlers.GetUpdates = () => {
        throw new Error("нет связи");
      };
      await tick(view, "GetUpdates");
      await page.waitForFunction(
        () =>
          document.querySelector(".quillon-update-error").textContent === "Не удалось получить состояние обновления.",
      );
    } finally {
      await view.close();
    }
  });

  test("a failed change of the automatic-check switch returns it to the state's value", async () => {
    const view = await openPage({
      GetUpdates: updateState({ check: true }),
      SetUpdates: () => {
        throw new Error("Не удалось сохранить updates.json");
      },
    });
    const { page } = view;
    try {
      await page.clock.runFor(100);
      await page.locator("#nav-settings").click();
      const input = page.locator("[name=updatesCheck]");
      await page.waitForFunction(() => !document.querySelector("[name=updatesCheck]").disabled);
      await input.click(); // the refusal may turn it back before a check could look
      await page.waitForFunction(
        () => document.querySelector(".quillon-updates-card .quillon-field-error").textContent !== "",
      );
      assert.equal(await text(page, ".quillon-updates-card .quillon-field-error"), "Не удалось сохранить updates.json");
      assert.equal(await input.isChecked(), true);
      assert.deepEqual(view.calls.find((c) => c.method === "SetUpdates").args, [false]);
    } finally {
      await view.close();
    }
  });
});

test("up to 1160 px the problems button reads С проблемами; up to 700 px rows become cards", async () => {
  const view = await openPage(
    { GetState: desktopState({ journal: [entry({ id: "x", level: "error" })] }) },
    { viewport: { width: 1100, height: 700 } },
  );
  const { page } = view;
  const look = () =>
    page.evaluate(() => ({
      label: document.querySelector("#problems-button").innerText.replace(/\s+/g, " ").trim(),
      head: getComputedStyle(document.querySelector("#journal-table thead")).display,
      row: getComputedStyle(document.querySelector("#journal-rows tr")).display,
    }));
  try {
    assert.deepEqual(await look(), { label: "С проблемами 1", head: "table-header-group", row: "table-row" });
    await page.setViewportSize({ width: 1280, height: 700 });
    assert.equal((await look()).label, "Ошибки и предупреждения 1");
    await page.setViewportSize({ width: 600, height: 700 });
    assert.deepEqual(await look(), { label: "С проблемами 1", head: "none", row: "block" });
  } finally {
    await view.close();
  }
});
