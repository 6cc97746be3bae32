// The journal file actions: export, import (the archive view), close archive
// and clear, one at a time under a busy flag.
import { errorText } from "./dom.js";

export function createFileActions({
  desktop,
  statePoll,
  isConnected,
  inJournal,
  newestId,
  archive,
  onBeforeConfirm,
  onCleared,
}) {
  const $ = (id) => document.getElementById(id);
  const note = $("file-note");
  const exportButton = $("export-button");
  const importButton = $("import-button");
  const clearButton = $("clear-button");
  const closeButton = $("archive-close");
  const confirm = $("clear-confirm");
  const cancel = $("clear-cancel");
  const confirmButton = $("clear-confirm-button");
  const search = $("journal-search");
  let busy = false;
  let rememberedId = "";

  function setNote(text, tone = "") {
    note.textContent = text;
    note.hidden = text === "";
    note.dataset.tone = tone;
  }

  function setBusy(value) {
    busy = value;
    for (const button of [exportButton, importButton, clearButton, closeButton]) button.disabled = value;
  }

  async function run(action, focusTarget) {
    if (busy || !isConnected()) return;
    setBusy(true);
    setNote("");
    try {
      await action();
    } catch (err) {
      setNote(errorText(err), "alert");
    } finally {
      setBusy(false);
      const target = focusTarget?.();
      if (target && inJournal() && !target.closest("[hidden]")) target.focus();
    }
  }

  function closeConfirm() {
    confirm.hidden = true;
  }

  exportButton.addEventListener("click", () => {
    if (archive.get()) return;
    run(async () => {
      const name = await desktop("ExportJournal");
      if (typeof name === "string" && name !== "") setNote(`Журнал экспортирован в «${name}».`);
    });
  });

  importButton.addEventListener("click", () => {
    if (archive.get()) return;
    let opened = false;
    run(
      async () => {
        const view = await desktop("ImportJournal");
        if (view && typeof view === "object") {
          archive.open({ name: view.name ?? "", journal: Array.isArray(view.journal) ? view.journal : [] });
          opened = true;
        }
      },
      () => (opened ? search : null),
    );
  });

  closeButton.addEventListener("click", () => {
    if (!archive.get()) return;
    run(
      async () => {
        await desktop("CloseArchive");
        archive.close();
      },
      () => importButton,
    );
  });

  clearButton.addEventListener("click", () => {
    if (archive.get() || busy || !confirm.hidden || !isConnected()) return;
    onBeforeConfirm?.();
    rememberedId = newestId();
    confirm.hidden = false;
    cancel.focus();
  });
  cancel.addEventListener("click", () => {
    closeConfirm();
    clearButton.focus();
  });
  confirmButton.addEventListener("click", () => {
    closeConfirm();
    run(
      async () => {
        try {
          await desktop("ClearJournal", rememberedId);
          // The service's journal is empty now: so is the table, at once.
          onCleared?.();
          setNote("Журнал очищен.");
        } finally {
          await statePoll();
        }
      },
      () => clearButton,
    );
  });

  return { closeConfirm };
}
