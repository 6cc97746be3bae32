// Installs `storageBackend` on the window once: the storage page's functions
// over the bound methods of App (and JournalExporter in the archive
// edition). Loaded on demand by the page; does nothing when the object
// already exists. The window event "app:about" is forwarded to a document
// event of the same name.
import { call, onEvent, openExternal } from "../bridge.js";

const APP = "veltrin/storage/internal/storage.App.";

function install() {
  if (window.storageBackend) return;
  onEvent("app:about", () => document.dispatchEvent(new CustomEvent("app:about")));
  window.storageBackend = Object.freeze({
    openExternal: (url) => openExternal(url),
    getSettings: () => call(`${APP}GetSettings`),
  });
}

install();
