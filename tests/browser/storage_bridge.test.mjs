// The bridge module through the real test host: every function of
// `storageBackend` reaches its method by full name with the page's arguments
// in order (scripted methods that echo their call).
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { APP, launchBrowser, startHost } from "./harness.mjs";

const SHELL = "veltrin/platform.Shell.";
const EXPORTER_SAVE = "veltrin/storage/internal/storage.JournalExporter.Save";

// [function, arguments, method called]
const table = [
  ["getSettings", [], APP + "GetSettings"],
  ["saveSettings", [{ fontSize: 15 }], APP + "SaveSettings"],
  ["openArchiveFolder", [], APP + "OpenArchiveFolder"],
  ["chooseDirectory", [], SHELL + "ChooseDirectory"],
  ["getStatus", ["archive"], APP + "GetStatus"],
  ["getBackground", ["backup"], APP + "GetBackground"],
  ["setBackground", ["archive", true], APP + "SetBackground"],
  ["listArchive", [], APP + "ListArchive"],
  ["syncArchive", [], APP + "SyncArchive"],
  ["stopArchiveSync", [], APP + "StopArchiveSync"],
  ["exportArchiveTransfer", [], APP + "ExportArchiveTransfer"],
  ["importArchiveTransfer", [], APP + "ImportArchiveTransfer"],
  ["exportArchive", ["s1", { recipient: "Р" }], APP + "ExportArchive"],
  ["exportArchiveToDirectory", ["s1", "/tmp/x", { recipient: "Р" }], APP + "ExportArchiveToDirectory"],
  ["setArchiveRetention", ["s1", { until: "2030-01-01" }], APP + "SetArchiveRetention"],
  ["destroyArchive", ["s1", { actNumber: "1" }], APP + "DestroyArchive"],
  ["getSignatureStatus", [], APP + "GetSignatureStatus"],
  ["getSignatureCertificates", [], APP + "GetSignatureCertificates"],
  ["verifyArchiveSignature", ["s1", "d.pdf", "d.sig"], APP + "VerifyArchiveSignature"],
  ["verifyArchiveSignature", ["s1", "d.pdf", "d.sig", true], APP + "VerifyArchiveSignatureOnline"],
  ["signArchiveScan", ["s1", "scan.pdf", { thumbprint: "AB" }], APP + "SignArchiveScan"],
  ["planArchiveScanSigning", [["s1", "s2"], { thumbprint: "AB" }], APP + "PlanArchiveScanSigning"],
  ["signArchiveScans", ["ticket"], APP + "SignArchiveScans"],
  ["cancelArchiveSigning", [], APP + "CancelArchiveSigning"],
  ["listArchiveEvents", [], APP + "ListArchiveEvents"],
  ["getArchiveFormSuggestions", [], APP + "GetArchiveFormSuggestions"],
  ["saveJournalExcel", ["Журнал.xlsx", "UEsDBA=="], EXPORTER_SAVE],
  ["runBackup", [{ full: true }], APP + "RunBackup"],
  ["runBackupProfile", ["office", { full: false }], APP + "RunBackupProfile"],
  ["stopBackupProfile", ["office"], APP + "StopBackupProfile"],
  ["readClipboardText", [], SHELL + "ReadClipboardText"],
  ["readBackupSetupKey", ["key"], APP + "ReadBackupSetupKey"],
  ["checkBackupConnection", ["office", "https://h", "code"], APP + "CheckBackupConnection"],
  ["getBackupPlatformStatus", [], APP + "GetBackupPlatformStatus"],
  ["previewLegacyBackup", [], APP + "PreviewLegacyBackup"],
  ["importLegacyBackup", ["rev-1"], APP + "ImportLegacyBackup"],
  ["getBackupProfileStatus", ["office"], APP + "GetBackupProfileStatus"],
  ["getBackupProfileBackground", ["office"], APP + "GetBackupProfileBackground"],
  ["setBackupProfileBackground", ["office", false], APP + "SetBackupProfileBackground"],
];

let host;
let browser;

before(async () => {
  const methods = {};
  for (const [, , method] of table) methods[method] = { echo: true };
  methods[APP + "GetSettings"] = { result: { edition: "archive" } };
  methods[APP + "GetStatus"] = { echo: true };
  host = await startHost(methods);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.close();
});

test("every storageBackend function calls its method with the page's arguments in order", async () => {
  const page = await browser.newPage();
  await page.goto(host.url);
  await page.waitForFunction(() => window.storageBackend);
  const names = await page.evaluate(() => Object.keys(window.storageBackend).sort());
  const wanted = [...new Set(["openExternal", ...table.map(([name]) => name)])].sort();
  assert.deepEqual(names, wanted);
  for (const [name, args, method] of table) {
    if (name === "getSettings") continue;
    const reply = await page.evaluate(([n, a]) => window.storageBackend[n](...a), [name, args]);
    assert.deepEqual(reply, { method, args: args.length === 4 ? args.slice(0, 3) : args }, name);
  }
  await page.close();
});
