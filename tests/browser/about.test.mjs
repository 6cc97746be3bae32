// The about dialog of both pages against the test host.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { APP, DESKTOP, launchBrowser, settlesTo, startHost } from "./harness.mjs";

const OPEN_FAILED = "Не удалось открыть ссылку. Проверьте, назначено ли в системе приложение для этого типа ссылок.";

const storageEditions = {
  archive: {
    title: "Veltrin Архив",
    description:
      "Электронный архив лаборатории. Программа получает из Veltrin технические записи, протоколы и акты и сохраняет их в выбранной папке. Уже принятые документы доступны без подключения к серверу.",
    features: [
      [
        "Синхронизация",
        "Загружает комплекты, отмеченные в Veltrin для архивирования, включая новые версии и акты, добавленные позже.",
      ],
      [
        "Электронные подписи",
        "Хранит электронные документы с подписями и сканы. При настроенном КриптоПро сканы можно подписать по одному или списком.",
      ],
      [
        "Выдача и сроки хранения",
        "Выдаёт копию всего комплекта или выбранных файлов. Можно задать срок хранения комплекта. Приём, выдача и уничтожение по акту отражаются в журналах.",
      ],
    ],
    guide: { label: "Инструкция по Veltrin Архиву", note: "Доступна администраторам Veltrin" },
  },
  backup: {
    title: "Veltrin Резервное копирование",
    description: "Veltrin Harbrix сохраняет копии базы данных и файлов с серверов Veltrin в выбранные папки.",
    features: [
      [
        "Подключение по ключу",
        "Скопируйте ключ установки из Veltrin. Программа определит адрес сервера и код доступа. Для каждого сервера выберите отдельную папку.",
      ],
      [
        "Копирование по расписанию",
        "Запускайте копирование вручную или включите ежедневное фоновое задание. Время запуска настраивается отдельно для каждого сервера.",
      ],
      [
        "Проверка копии",
        "Программа показывает дату последней успешной копии. Если сервер передаёт контрольные суммы файлов и сведения о копии базы, Harbrix проверяет их и сообщает о расхождениях.",
      ],
    ],
    guide: { label: "Инструкция по Veltrin Harbrix", note: null },
  },
};

// What a person sees in the open dialog.
function readDialog(page) {
  return page.evaluate(() => {
    const dialog = document.getElementById("app-about-dialog");
    const visible = (el) => Boolean(el) && el.getClientRects().length > 0;
    const text = (sel) => dialog.querySelector(sel)?.textContent.trim() ?? null;
    const guide = dialog.querySelector(".about-link-guide");
    const note = guide.querySelector(".about-guide-note");
    const badge = dialog.querySelector(".about-badge");
    const compatibility = dialog.querySelector(".about-compatibility");
    return {
      open: dialog.open,
      labelledBy: document.getElementById(dialog.getAttribute("aria-labelledby"))?.textContent,
      describedBy: document.getElementById(dialog.getAttribute("aria-describedby"))?.textContent,
      title: text(".about-title"),
      version: text(".about-version"),
      features: [...dialog.querySelectorAll(".about-feature")].map((li) => [
        li.querySelector(".about-feature-heading").textContent,
        li.querySelector(".about-feature-text").textContent,
      ]),
      featureIcons: [...dialog.querySelectorAll(".about-feature-icon")].map((el) => el.querySelector("svg") !== null),
      sections: [...dialog.querySelectorAll(".about-link-section h3")].map((h) => h.textContent),
      links: [...dialog.querySelectorAll("a.about-link")].filter(visible).map((a) => a.textContent.trim()),
      guide: visible(guide)
        ? { label: text(".about-guide-label"), note: visible(note) ? note.textContent : null }
        : null,
      badge: visible(badge) ? { text: badge.textContent, tooltip: badge.title } : null,
      compatibility: visible(compatibility) ? compatibility.textContent : null,
      error: visible(dialog.querySelector(".about-error")) ? text(".about-error") : null,
      focused: document.activeElement?.textContent.trim(),
    };
  });
}

// Focus moves when the dialog's close event has run, a task after closing.
async function expectFocus(page, id) {
  await settlesTo(page, () => document.activeElement?.id ?? "", undefined, id);
}

describe("about dialog", () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  async function withPage(methods, fn, { initScript } = {}) {
    const host = await startHost(methods);
    const context = await browser.newContext();
    try {
      const page = await context.newPage();
      if (initScript) await page.addInitScript(initScript);
      await fn(page, host.url);
    } finally {
      await context.close();
      await host.close();
    }
  }

  for (const [edition, expected] of Object.entries(storageEditions)) {
    test(`storage page, ${edition} edition: texts, and focus back on the about button`, async () => {
      await withPage({ [`${APP}GetSettings`]: { result: { edition } } }, async (page, url) => {
        await page.goto(url);
        const button = page.getByRole("button", { name: "О программе" });
        await button.click();
        await page.locator("#app-about-dialog[open]").waitFor();
        const seen = await readDialog(page);
        assert.equal(seen.title, expected.title);
        assert.equal(seen.labelledBy, expected.title);
        assert.equal(seen.version, "Версия 0.1.0");
        assert.equal(seen.describedBy, expected.description);
        assert.deepEqual(seen.features, expected.features);
        assert.deepEqual(seen.featureIcons, [true, true, true]);
        assert.deepEqual(seen.sections, ["Сайт и документация", "Техническая поддержка"]);
        assert.deepEqual(seen.guide, expected.guide);
        assert.equal(seen.links[0], "Сайт Veltrin");
        assert.ok(seen.links.includes("Документация Veltrin"));
        assert.equal(seen.badge, null);
        assert.equal(seen.compatibility, null);
        assert.equal(seen.error, null);
        assert.equal(seen.focused, "Закрыть");
        assert.equal(await page.title(), expected.title);

        await page.getByRole("button", { name: "Закрыть" }).click();
        assert.equal(await page.evaluate(() => document.getElementById("app-about-dialog").open), false);
        await expectFocus(page, "about-button");
      });
    });
  }

  test("quillon page: texts, Legacy badge, compatibility line; ?about=1 opens it", async () => {
    const methods = {
      [`${DESKTOP}CloseArchive`]: {},
      [`${DESKTOP}GetState`]: {
        result: { legacy: true, bridge: { minimumServer9: "9.0.1033", minimumServer10: "10.0.0033" } },
      },
    };
    await withPage(methods, async (page, url) => {
      await page.goto(`${url}quillon.html?about=1`);
      await page.locator("#app-about-dialog[open]").waitFor();
      const seen = await readDialog(page);
      assert.equal(seen.title, "Veltrin Quillon");
      assert.equal(seen.version, "Версия 3.0.5");
      assert.equal(seen.describedBy, "Veltrin Quillon связывает Veltrin X и Veltrin 9 с личным кабинетом ФГИС ФСА.");
      assert.deepEqual(seen.features, [
        [
          "Подключение через Veltrin",
          "Программа получает адрес сервера и данные подключения из клиента Veltrin. После входа во ФГИС в окне видна подключённая лаборатория.",
        ],
        [
          "Обмен с ФГИС",
          "Передача протоколов и работа со справочниками запускаются в Veltrin. Quillon передаёт команды и показывает их ход.",
        ],
        ["Журнал обмена", "В журнале сохраняются результаты операций, в том числе те, которые требуют сверки."],
      ]);
      assert.equal(seen.guide, null);
      assert.deepEqual(seen.badge, { text: "Legacy", tooltip: "Сборка для Windows 7 и 8.1" });
      assert.equal(
        seen.compatibility,
        "Требуется Veltrin Server от 9.0.1033 или от 10.0.0033 в соответствующей линейке.",
      );
      assert.equal(seen.focused, "Закрыть");
      assert.equal(await page.title(), "Veltrin Quillon Legacy");

      // Opened by the start parameter, nothing had focus: focus goes to the workspace.
      await page.keyboard.press("Escape");
      assert.equal(await page.evaluate(() => document.getElementById("app-about-dialog").open), false);
      await expectFocus(page, "workspace");

      // The window event opens it again, once.
      await page.evaluate(() => {
        window.dispatchEvent(new CustomEvent("app:about"));
        window.dispatchEvent(new CustomEvent("app:about"));
      });
      assert.equal(await page.evaluate(() => document.getElementById("app-about-dialog").open), true);
    });
  });

  test("quillon page without the legacy build and minimum versions hides badge and compatibility line", async () => {
    const methods = { [`${DESKTOP}CloseArchive`]: {}, [`${DESKTOP}GetState`]: { result: { bridge: {} } } };
    await withPage(methods, async (page, url) => {
      await page.goto(`${url}quillon.html`);
      await page.getByRole("button", { name: "О программе" }).click();
      await page.locator("#app-about-dialog[open]").waitFor();
      const seen = await readDialog(page);
      assert.equal(seen.badge, null);
      assert.equal(seen.compatibility, null);
      assert.equal(await page.title(), "Veltrin Quillon");
    });
  });

  test("storage page: ?about=1 opens the dialog once the settings arrive and leaves the address", async () => {
    const methods = { [`${APP}GetSettings`]: { result: { edition: "backup" }, delayMs: 300 } };
    await withPage(methods, async (page, url) => {
      await page.goto(`${url}?about=1#backup`);
      await page.locator("#app-about-dialog[open]").waitFor();
      assert.equal(new URL(page.url()).search, "");
      assert.equal(new URL(page.url()).hash, "#backup");
      assert.equal((await readDialog(page)).title, "Veltrin Резервное копирование");
      await page.getByRole("button", { name: "Закрыть" }).click();
      await expectFocus(page, "workspace");

      // The window event reaches the page as a document event and opens it.
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("app:about")));
      assert.equal(await page.evaluate(() => document.getElementById("app-about-dialog").open), true);
    });
  });

  test("combined edition: configure refuses it, the about button stays hidden and nothing opens the dialog", async () => {
    await withPage({ [`${APP}GetSettings`]: { result: { edition: "combined" } } }, async (page, url) => {
      await page.goto(`${url}?about=1`);
      await page.waitForFunction(() => document.title === "Veltrin Хранилище");
      assert.equal(await page.locator("#about-button").isHidden(), true);
      await page.evaluate(() => window.dispatchEvent(new CustomEvent("app:about")));
      assert.equal(await page.evaluate(() => document.getElementById("app-about-dialog").open), false);

      const configured = await page.evaluate(async () => {
        const { createAboutDialog } = await import("./assets/about.js");
        const about = createAboutDialog({ version: "0" });
        const results = [about.configure("combined", "X"), about.configure("toString", "X")];
        about.show(document.body);
        results.push(about.dialog.open, about.configure("backup", "Y"), about.configure("backup", "Z"));
        results.push(about.dialog.querySelector(".about-title").textContent);
        about.dialog.remove();
        return results;
      });
      assert.deepEqual(configured, [false, false, false, true, true, "Y"]);
    });
  });

  test("links go to the external opener; a link that cannot be opened shows the message in the dialog", async () => {
    const initScript = () => {
      window.__opened = [];
      window.__refuse = false;
      window.open = (url) => {
        if (window.__refuse) throw new Error("no application for this link");
        window.__opened.push(url);
        return null;
      };
    };
    await withPage(
      { [`${APP}GetSettings`]: { result: { edition: "archive" } } },
      async (page, url) => {
        await page.goto(url);
        await page.getByRole("button", { name: "О программе" }).click();
        const dialog = page.locator("#app-about-dialog[open]");
        await dialog.waitFor();

        await dialog.getByRole("link", { name: /Сайт Veltrin/ }).click();
        await dialog.getByRole("link", { name: /support@/ }).click();
        assert.deepEqual(await page.evaluate(() => window.__opened), [
          "https://veltrin.ru/",
          "mailto:support@veltrin.ru",
        ]);
        assert.equal((await readDialog(page)).error, null);
        assert.equal(new URL(page.url()).pathname, "/");

        await page.evaluate(() => {
          window.__refuse = true;
        });
        await dialog.getByRole("link", { name: /Документация Veltrin/ }).click();
        await page.getByRole("alert").filter({ hasText: OPEN_FAILED }).waitFor();
        const seen = await readDialog(page);
        assert.equal(seen.error, OPEN_FAILED);
        assert.equal(seen.open, true);

        // Reopening hides the old failure.
        await page.getByRole("button", { name: "Закрыть" }).click();
        await page.getByRole("button", { name: "О программе" }).click();
        assert.equal((await readDialog(page)).error, null);
      },
      { initScript },
    );
  });

  // Inside the program's window the page talks to the script message handler;
  // here a stand-in handler carries its requests to the test host's dispatch.
  test("in the program's window a link goes to the shell's OpenURL, whose failure shows the message", async () => {
    const initScript = () => {
      window.__calls = [];
      window.__windowOpened = [];
      window.open = (url) => {
        window.__windowOpened.push(url);
        return null;
      };
      window.webkit = {
        messageHandlers: {
          veltrin: {
            async postMessage(request) {
              window.__calls.push(JSON.parse(request));
              const reply = await fetch("/__veltrin/call", { method: "POST", body: request });
              return reply.text();
            },
          },
        },
      };
    };
    const methods = {
      [`${DESKTOP}CloseArchive`]: {},
      [`${DESKTOP}GetState`]: { result: {} },
      "veltrin/platform.Shell.OpenURL": { error: "не удалось открыть https://veltrin.ru/: Operation not supported" },
    };
    await withPage(
      methods,
      async (page, url) => {
        await page.goto(`${url}quillon.html`);
        await page.getByRole("button", { name: "О программе" }).click();
        const dialog = page.locator("#app-about-dialog[open]");
        await dialog.waitFor();
        await dialog.getByRole("link", { name: /Сайт Veltrin/ }).click();
        await page.getByRole("alert").filter({ hasText: OPEN_FAILED }).waitFor();
        const seen = await readDialog(page);
        assert.equal(seen.error, OPEN_FAILED);
        assert.equal(seen.open, true);
        const opened = await page.evaluate(() =>
          window.__calls.filter((c) => c.method === "veltrin/platform.Shell.OpenURL"),
        );
        assert.deepEqual(opened, [{ method: "veltrin/platform.Shell.OpenURL", args: ["https://veltrin.ru/"] }]);
        assert.deepEqual(await page.evaluate(() => window.__windowOpened), []);
        assert.equal(new URL(page.url()).pathname, "/quillon.html");
      },
      { initScript },
    );
  });
});
