// Installs `storageBackend` on the window once: the storage page's functions
// over the bound methods of App (and JournalExporter in the archive
// edition) and the shell's own methods. Loaded on demand by the page; does
// nothing when the object already exists (tests install a scripted one
// first). The window event "app:about" is forwarded to a document event of
// the same name.
import { CHOOSE_DIRECTORY_METHOD, READ_CLIPBOARD_METHOD, call, onEvent, openExternal } from "../bridge.js";

export const APP = "veltrin/storage/internal/storage.App.";
export const JOURNAL_EXPORTER_SAVE = "veltrin/storage/internal/storage.JournalExporter.Save";

// Page function -> App method; each passes the page's arguments in order.
const APP_FUNCTIONS = {
  getSettings: "GetSettings",
  saveSettings: "SaveSettings",
  openArchiveFolder: "OpenArchiveFolder",
  getStatus: "GetStatus",
  getBackground: "GetBackground",
  setBackground: "SetBackground",
  listArchive: "ListArchive",
  syncArchive: "SyncArchive",
  stopArchiveSync: "StopArchiveSync",
  exportArchiveTransfer: "ExportArchiveTransfer",
  importArchiveTransfer: "ImportArchiveTransfer",
  exportArchive: "ExportArchive",
  exportArchiveToDirectory: "ExportArchiveToDirectory",
  setArchiveRetention: "SetArchiveRetention",
  destroyArchive: "DestroyArchive",
  getSignatureStatus: "GetSignatureStatus",
  getSignatureCertificates: "GetSignatureCertificates",
  signArchiveScan: "SignArchiveScan",
  planArchiveScanSigning: "PlanArchiveScanSigning",
  signArchiveScans: "SignArchiveScans",
  cancelArchiveSigning: "CancelArchiveSigning",
  listArchiveEvents: "ListArchiveEvents",
  getArchiveFormSuggestions: "GetArchiveFormSuggestions",
  runBackup: "RunBackup",
  runBackupProfile: "RunBackupProfile",
  stopBackupProfile: "StopBackupProfile",
  readBackupSetupKey: "ReadBackupSetupKey",
  checkBackupConnection: "CheckBackupConnection",
  getBackupPlatformStatus: "GetBackupPlatformStatus",
  previewLegacyBackup: "PreviewLegacyBackup",
  importLegacyBackup: "ImportLegacyBackup",
  getBackupProfileStatus: "GetBackupProfileStatus",
  getBackupProfileBackground: "GetBackupProfileBackground",
  setBackupProfileBackground: "SetBackupProfileBackground",
};

export function createBackend(invoke = call) {
  const backend = {
    openExternal: (url) => openExternal(url),
    chooseDirectory: () => invoke(CHOOSE_DIRECTORY_METHOD),
    readClipboardText: () => invoke(READ_CLIPBOARD_METHOD),
    verifyArchiveSignature: (setId, documentPath, signaturePath, online = false) =>
      invoke(
        `${APP}${online === true ? "VerifyArchiveSignatureOnline" : "VerifyArchiveSignature"}`,
        setId,
        documentPath,
        signaturePath,
      ),
    saveJournalExcel: (fileName, workbookBase64) => invoke(JOURNAL_EXPORTER_SAVE, fileName, workbookBase64),
  };
  for (const [name, method] of Object.entries(APP_FUNCTIONS)) {
    backend[name] = (...args) => invoke(`${APP}${method}`, ...args);
  }
  return Object.freeze(backend);
}

function install() {
  if (window.storageBackend) return;
  onEvent("app:about", () => document.dispatchEvent(new CustomEvent("app:about")));
  window.storageBackend = createBackend();
}

install();
