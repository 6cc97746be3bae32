// The settings view: proxy (with its password), trusted CA file, extra
// origins and the automatic update checks. Drawn from the latest state each
// time the section is chosen; polls never redraw it. A form left with
// changes never saved is kept and shown again as it was while the saved
// settings stay those it was drawn from; closing the window asks for it.
import { el, keepWhole } from "../dom.js";
import { iconEl, errorText } from "./dom.js";
import { watchFields, watchInput } from "../typed_input.js";

const CHECK_STATES = {
  idle: { icon: "verify", text: "Проверить", title: "Проверить доступ к ФГИС через прокси" },
  pending: { icon: "refresh", text: "Проверка…", title: "Проверяем доступ к ФГИС через прокси" },
  good: { icon: "check", text: "ФГИС доступна", title: "Проверить подключение ещё раз" },
  alert: { icon: "warning", text: "Ошибка", title: "Повторить проверку" },
};
// A finished check keeps the button's own label (it checks again); its
// result, with the state's icon and text, stands beside it.
const RESULT_STATES = new Set(["good", "alert"]);

// What a proxy field that cannot be used says: the service's own texts for
// the same faults, in the page before anything is sent (the engine's
// bubbles would speak its own language, not the program's).
const FIELD_TEXTS = {
  proxyHost: "Укажите доменное имя, IPv4 или IPv6 прокси без порта",
  proxyPort: "Укажите порт прокси от 1 до 65535",
  proxyUsername: "Введите логин прокси",
  proxyPassword: "Введите пароль прокси",
};

// The text for a proxy field that cannot be used, or "" when it can (or
// does not count now: disabled, not required and empty).
export function proxyFieldProblem(input) {
  if (!input.willValidate) return "";
  const text = FIELD_TEXTS[input.name] ?? "Проверьте значение поля.";
  if (input.name === "proxyPort") {
    const value = input.value.trim();
    const port = Number(value);
    return input.validity.badInput || !/^\d+$/.test(value) || port < 1 || port > 65535 ? text : "";
  }
  if (input.required && input.value.trim() === "") return text;
  return input.validity.valid ? "" : text;
}

const RESTART_NOTE = "Перезапустите приложение, чтобы применить изменения сертификатов и источников подключений.";

let uid = 0;

function field(label, input, extra = []) {
  const id = `settings-field-${++uid}`;
  input.id = id;
  return el("div", { class: "quillon-field" }, el("label", { for: id, text: label }), input, extra);
}

function toggle(name, label) {
  const input = el("input", { type: "checkbox", name, role: "switch" });
  const wrap = el("label", { class: "quillon-switch" }, input, el("span", { text: label }));
  return { input, wrap };
}

// Whether the saved password can serve the proxy the form describes.
export function canReusePassword(saved, form) {
  if (!saved?.proxyPasswordSaved || !saved.proxyAuth) return false;
  return (
    (saved.proxyProtocol || "http") === form.proxyProtocol &&
    String(saved.proxyHost ?? "")
      .trim()
      .toLowerCase() === form.proxyHost.trim().toLowerCase() &&
    Number(saved.proxyPort) === Number(form.proxyPort) &&
    String(saved.proxyUsername ?? "").trim() === form.proxyUsername.trim()
  );
}

export function createSettings({ host, getState, desktop, pollState, showError, updates }) {
  let view = null; // the drawn form's parts while the section is shown
  let kept = null; // a changed form left for the journal
  const savedKey = () => JSON.stringify(getState()?.settings ?? {});
  watchInput(() => kept !== null && kept.typed.changed());

  function draw() {
    const state = getState();
    const saved = state?.settings ?? {};
    const enabled = toggle("proxyEnabled", "Использовать прокси");
    const auth = toggle("proxyAuth", "Требуется авторизация");
    const protocol = el(
      "select",
      { name: "proxyProtocol" },
      el("option", { value: "http", text: "HTTP" }),
      el("option", { value: "https", text: "HTTPS" }),
      el("option", { value: "socks5", text: "SOCKS5" }),
    );
    const hostInput = el("input", {
      name: "proxyHost",
      type: "text",
      placeholder: "Имя хоста или IP",
      required: true,
      autocomplete: "off",
    });
    const port = el("input", {
      name: "proxyPort",
      type: "number",
      min: "1",
      max: "65535",
      placeholder: "3128",
      required: true,
    });
    const checkButton = el("button", { type: "button", class: "button quillon-check" });
    const username = el("input", {
      name: "proxyUsername",
      type: "text",
      placeholder: "Логин прокси",
      required: true,
      autocomplete: "off",
    });
    const password = el("input", { name: "proxyPassword", type: "password", autocomplete: "new-password" });
    const passwordNote = el("p", { class: "quillon-hint", id: "proxy-password-note" });
    password.setAttribute("aria-describedby", "proxy-password-note");
    const deletion = el("p", {
      class: "quillon-hint",
      text: "При сохранении приложение удалит пароль прокси из системного хранилища.",
      hidden: true,
    });
    const proxyError = el("p", { class: "quillon-field-error", id: "proxy-error", role: "alert", hidden: true });
    const checkResult = el("span", { class: "quillon-check-result", role: "status" });
    // A long failure stays in its two lines; the whole of it opens from there.
    const checkSlot = el("div", { class: "quillon-check-slot" }, proxyError);
    const caFile = el("input", {
      name: "caFile",
      type: "text",
      placeholder: "Полный путь к файлу",
      autocomplete: "off",
    });
    const origins = el("textarea", { name: "origins", rows: "2" });
    const save = el("button", { type: "submit", class: "button button-primary" }, iconEl("save"), "Сохранить");
    const status = el("p", { class: "quillon-settings-note", role: "status" });

    enabled.input.checked = saved.proxyEnabled === true;
    auth.input.checked = saved.proxyAuth === true;
    protocol.value = ["http", "https", "socks5"].includes(saved.proxyProtocol) ? saved.proxyProtocol : "http";
    hostInput.value = saved.proxyHost ?? "";
    port.value = saved.proxyPort ?? "";
    username.value = saved.proxyUsername ?? "";
    caFile.value = saved.caFile ?? "";
    origins.value = Array.isArray(saved.allowedOrigins) ? saved.allowedOrigins.join("\n") : "";
    if (state?.restartRequired) status.textContent = RESTART_NOTE;

    const params = el(
      "fieldset",
      { class: "quillon-fieldset" },
      el("legend", { text: "Параметры прокси" }),
      field("Протокол", protocol),
      field("Адрес", hostInput),
      field("Порт", port),
      // The failure has its place beside the button from the start: the
      // fields and cards under the row stay where they are when it comes.
      el("div", { class: "quillon-check-row" }, checkButton, checkResult, checkSlot),
    );
    keepWhole(checkSlot);
    const authGroup = el(
      "fieldset",
      { class: "quillon-fieldset" },
      el("legend", { text: "Авторизация на прокси" }),
      field("Логин", username),
      field("Пароль", password, [passwordNote]),
    );

    const form = el(
      "form",
      { class: "quillon-settings", "aria-label": "Настройки" },
      el("h2", { text: "Настройки" }),
      el(
        "section",
        { class: "quillon-card" },
        el("h3", { text: "Прокси" }),
        enabled.wrap,
        auth.wrap,
        params,
        authGroup,
        deletion,
      ),
      el(
        "section",
        { class: "quillon-card" },
        el("h3", { text: "Доверенные сертификаты" }),
        field("Файл PEM", caFile, [
          el("p", { class: "quillon-hint", text: "При необходимости добавляет сертификаты организации к системным." }),
        ]),
      ),
      el(
        "section",
        { class: "quillon-card" },
        el("h3", { text: "Источники подключений" }),
        field("Дополнительные HTTPS-адреса", origins, [
          el("p", { class: "quillon-hint", text: "Один адрес на строку. Домены Veltrin разрешены автоматически." }),
        ]),
      ),
      el("div", { class: "quillon-settings-actions" }, save, status),
    );
    const updatesCard = updates.settingsCard();
    const root = el("div", { class: "quillon-settings-view" }, form, updatesCard);

    // Closing the window with the form changed and not saved asks first.
    const typed = watchFields(form);
    let checkGeneration = 0;
    let sentPassword = null;

    const record = () => {
      const both = enabled.input.checked && auth.input.checked;
      return {
        proxyEnabled: enabled.input.checked,
        proxyProtocol: protocol.value,
        proxyHost: hostInput.value,
        proxyPort: port.value,
        caFile: caFile.value,
        proxyAuth: auth.input.checked,
        proxyUsername: username.value.trim(),
        proxyPassword: both ? password.value : "",
        allowedOrigins: origins.value.split(/\r?\n/),
      };
    };

    const setCheck = (name, error = "") => {
      const look = CHECK_STATES[name];
      const label = RESULT_STATES.has(name) ? CHECK_STATES.idle : look;
      checkButton.replaceChildren(iconEl(label.icon), label.text);
      checkButton.title = look.title;
      checkButton.dataset.state = name;
      checkResult.dataset.state = name;
      if (RESULT_STATES.has(name)) checkResult.replaceChildren(iconEl(look.icon), look.text);
      else checkResult.replaceChildren();
      checkButton.disabled = name === "pending" || !enabled.input.checked;
      proxyError.textContent = error;
      proxyError.hidden = error === "";
      if (error) checkButton.setAttribute("aria-describedby", "proxy-error");
      else checkButton.removeAttribute("aria-describedby");
    };

    const recompute = () => {
      const settingsNow = getState()?.settings ?? saved;
      const on = enabled.input.checked;
      const both = on && auth.input.checked;
      auth.wrap.hidden = !on;
      auth.input.disabled = !on;
      params.disabled = !on;
      authGroup.hidden = !both;
      authGroup.disabled = !both;
      if (checkButton.dataset.state !== "pending") checkButton.disabled = !on;
      const reuse = canReusePassword(settingsNow, record());
      password.required = both && !reuse;
      password.placeholder = reuse ? "Пароль сохранён" : "Пароль прокси";
      let note = reuse
        ? "Чтобы сменить пароль, введите новый и сохраните настройки."
        : "Приложение сохранит пароль в системном хранилище.";
      if (protocol.value !== "https") note += ` ${protocol.value.toUpperCase()} передаёт пароль прокси без шифрования.`;
      passwordNote.textContent = note;
      deletion.hidden = !(settingsNow?.proxyPasswordSaved && !auth.input.checked);
    };

    const proxyFields = [enabled.input, auth.input, protocol, hostInput, port, username];
    form.addEventListener("input", () => {
      status.textContent = "";
    });
    for (const input of proxyFields) {
      input.addEventListener(input.tagName === "SELECT" || input.type === "checkbox" ? "change" : "input", () => {
        password.value = "";
        checkGeneration++;
        setCheck("idle");
        recompute();
      });
    }
    for (const input of [password, caFile]) {
      input.addEventListener("input", () => {
        checkGeneration++;
        setCheck("idle");
      });
    }

    // The first proxy field of `fields` that cannot be used shows its text
    // in the proxy error line (whose place is kept) and takes focus; the
    // text goes with the next edit. Returns whether all can be used.
    const usable = (fields) => {
      for (const input of fields) {
        const text = proxyFieldProblem(input);
        if (!text) continue;
        checkGeneration++;
        setCheck("idle", text);
        checkButton.removeAttribute("aria-describedby");
        input.setAttribute("aria-invalid", "true");
        const described = (input.getAttribute("aria-describedby") ?? "").split(" ").filter(Boolean);
        if (!described.includes("proxy-error")) described.unshift("proxy-error");
        input.setAttribute("aria-describedby", described.join(" "));
        const clear = () => {
          input.removeAttribute("aria-invalid");
          const rest = (input.getAttribute("aria-describedby") ?? "")
            .split(" ")
            .filter((id) => id && id !== "proxy-error");
          if (rest.length) input.setAttribute("aria-describedby", rest.join(" "));
          else input.removeAttribute("aria-describedby");
        };
        input.addEventListener("input", clear, { once: true });
        input.focus();
        return false;
      }
      return true;
    };
    const proxyInputs = [hostInput, port, username, password];

    checkButton.addEventListener("click", async () => {
      if (!enabled.input.checked) return;
      const needed = [hostInput, port];
      if (auth.input.checked) needed.push(username, password);
      if (!usable(needed)) return;
      const mine = ++checkGeneration;
      setCheck("pending");
      try {
        await desktop("CheckProxy", record());
        if (mine === checkGeneration && view?.root === root) setCheck("good");
      } catch (err) {
        if (mine === checkGeneration && view?.root === root) setCheck("alert", errorText(err));
      }
    });

    form.noValidate = true;
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (!usable(proxyInputs)) return;
      save.disabled = true;
      showError("");
      const sending = record();
      sentPassword = sending.proxyPassword;
      const sentFields = JSON.stringify({ ...sending, proxyPassword: "" });
      try {
        await desktop("SaveSettings", sending);
        if (sentPassword !== "" && password.value === sentPassword) password.value = "";
        // What was sent is saved; what was typed since is still the clerk's.
        const now = record();
        if (now.proxyPassword === "" && JSON.stringify({ ...now, proxyPassword: "" }) === sentFields) typed.rebase();
        await pollState.again();
        if (view?.root === root) {
          // The form now stands for the settings just saved.
          view.from = savedKey();
          recompute();
          status.textContent = getState()?.restartRequired
            ? `Настройки сохранены. ${RESTART_NOTE}`
            : "Настройки сохранены.";
        }
      } catch (err) {
        showError(errorText(err));
      } finally {
        save.disabled = false;
      }
    });

    setCheck("idle");
    recompute();
    return { root, form, typed, from: savedKey() };
  }

  return {
    show() {
      if (kept && kept.from === savedKey()) {
        view = kept;
        view.typed.watchAgain();
      } else {
        view = draw();
      }
      kept = null;
      host.replaceChildren(view.root);
    },
    hide() {
      kept = view?.typed.changed() ? view : null;
      view = null;
      host.replaceChildren();
    },
    get shown() {
      return view !== null;
    },
  };
}
