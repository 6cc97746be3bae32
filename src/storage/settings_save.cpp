// Saving the page's settings form: normalisation before any lock, the
// checks against the stored file, the schedule moves and the one write.
#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "core/scope_guard.hpp"
#include "signature/enhance.hpp"
#include "signature/provider.hpp"
#include "storage/app.hpp"
#include "storage/folders.hpp"
#include "storage/json_file.hpp"
#include "storage/server_origin.hpp"

namespace veltrin::storage {

namespace {

constexpr size_t kMaxArchiveAccessCode = 4096;

bool printableCode(std::string_view code) {
  return std::all_of(code.begin(), code.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= '!' && u <= '~';
  });
}

}  // namespace

Status normalizeSignatureSettings(Settings& s) {
  if (s.archiveSignatureMethod.empty()) s.archiveSignatureMethod = std::string(kDefaultSignatureMethod);
  const std::string& m = s.archiveSignatureMethod;
  if (m != "local" && m != "custom" && m != "veltrin") return Fail("выберите способ усиления подписи");
  auto tsa = signature::NormalizeTSAURL(s.archiveTspUrl);
  if (!tsa) return Fail(tsa.error());
  s.archiveTspUrl = std::move(*tsa);
  auto crypto = signature::NormalizeEnhanceURL(s.archiveCryptoServer);
  if (!crypto) return Fail(crypto.error());
  s.archiveCryptoServer = std::move(*crypto);
  auto code = signature::NormalizeEnhanceAccessCode(s.archiveCryptoServerAccessCode);
  if (!code) return Fail(code.error());
  s.archiveCryptoServerAccessCode = std::move(*code);
  return {};
}

namespace {

void copyArchiveFields(Settings& next, const Settings& previous) {
  next.archiveEnabled = previous.archiveEnabled;
  next.archiveServer = previous.archiveServer;
  next.archiveFolder = previous.archiveFolder;
  next.archivePolicy = previous.archivePolicy;
  next.archiveKeyStored = previous.archiveKeyStored;
  next.archiveAccessCode = previous.archiveAccessCode;
  next.archiveAccessSecret = previous.archiveAccessSecret;
  next.archiveTspUrl = previous.archiveTspUrl;
  next.archiveSignatureMethod = previous.archiveSignatureMethod;
  next.archiveCryptoServer = previous.archiveCryptoServer;
  next.archiveCryptoServerAccessCode = previous.archiveCryptoServerAccessCode;
  next.archiveCryptoServerAccessSecret = previous.archiveCryptoServerAccessSecret;
  next.archiveCryptoServerKeyStored = previous.archiveCryptoServerKeyStored;
}

void copyBackupFields(Settings& next, const Settings& previous) {
  next.backupEnabled = previous.backupEnabled;
  next.backupServer = previous.backupServer;
  next.backupDestination = previous.backupDestination;
  next.backupKeyStored = previous.backupKeyStored;
  next.backupAccessCode = previous.backupAccessCode;
  next.backupProfiles = previous.backupProfiles;
}

// The archive connection and folder of the form, checked and normalised;
// no lock is needed for that.
Status normalizeArchiveConnection(Settings& next) {
  auto origin = lenientServerOrigin(next.archiveServer);
  if (!origin) return Fail(errors::Wrap(origin.error(), "архив"));
  next.archiveServer = std::move(*origin);
  next.archiveAccessCode = std::string(text::TrimSpace(next.archiveAccessCode));
  if (next.archiveAccessCode.size() > kMaxArchiveAccessCode || !printableCode(next.archiveAccessCode)) {
    return Fail("проверьте код доступа к архиву");
  }
  next.archiveDefaultFolder.clear();
  next.archiveActiveFolder.clear();
  auto folder = normalizeFolder(next.archiveFolder, "архива");
  if (!folder) return Fail(folder.error());
  next.archiveFolder = std::move(*folder);
  return {};
}

// The archive part of the form against the stored settings: the signature
// settings and the retention policy checked, and the access codes the page
// never sees kept while their server stays the same.
Status mergeArchiveForm(Settings& next, const Settings& previous) {
  if (next.archiveSignatureMethod.empty()) next.archiveSignatureMethod = previous.archiveSignatureMethod;
  if (auto ok = normalizeSignatureSettings(next); !ok) return ok;
  if (next.archivePolicy) {
    if (auto ok = next.archivePolicy->Validate(); !ok) return ok;
  } else {
    next.archivePolicy = previous.archivePolicy;
  }
  if (next.archiveServer.empty()) {
    next.archiveAccessCode.clear();
  } else if (next.archiveAccessCode.empty() && text::EqualFold(next.archiveServer, previous.archiveServer)) {
    next.archiveAccessCode = previous.archiveAccessCode;
  }
  next.archiveKeyStored = !next.archiveAccessCode.empty();
  if (next.archiveCryptoServer.empty()) {
    next.archiveCryptoServerAccessCode.clear();
  } else if (next.archiveCryptoServerAccessCode.empty() && next.archiveCryptoServer == previous.archiveCryptoServer) {
    next.archiveCryptoServerAccessCode = previous.archiveCryptoServerAccessCode;
  }
  next.archiveCryptoServerKeyStored = !next.archiveCryptoServerAccessCode.empty();
  return {};
}

// The text size of the form; none given keeps the stored one.
Status mergeFontSize(Settings& next, const Settings& previous) {
  if (next.fontSize == 0) {
    next.fontSize = previous.fontSize;
  } else if (next.fontSize < 10 || next.fontSize > 18) {
    return Fail("укажите размер текста от 10 до 18");
  }
  return {};
}

// Whether a running synchronisation works with what the save replaced.
bool archiveConnectionChanged(const Settings& next, const Settings& previous) {
  return next.archiveEnabled != previous.archiveEnabled || next.archiveServer != previous.archiveServer ||
         next.archiveAccessCode != previous.archiveAccessCode || next.archiveFolder != previous.archiveFolder;
}

}  // namespace

Result<Settings> App::SaveSettings(Settings next) {
  if (core_.edition_ != Edition::backup) {
    if (auto ok = normalizeArchiveConnection(next); !ok) return Fail(ok.error());
  }

  // Locks, released in reverse order by the declarations below.
  MutexLock background(core_.backgroundMu_);
  MutexLock lock(core_.mu_);
  auto settingsLock = core_.lockSettings(Context::Background());
  if (!settingsLock) return Fail(settingsLock.error());
  auto previous = core_.readProfile();
  if (!previous) return Fail(previous.error());

  // Each edition keeps the other edition's part of the file as stored.
  if (core_.edition_ == Edition::backup) {
    next.backupEnabled = true;
    copyArchiveFields(next, *previous);
  } else if (auto ok = mergeArchiveForm(next, *previous); !ok) {
    return Fail(ok.error());
  }
  if (auto ok = mergeFontSize(next, *previous); !ok) return Fail(ok.error());
  if (core_.edition_ == Edition::archive) {
    next.archiveEnabled = true;
    copyBackupFields(next, *previous);
  } else if (auto ok = backup_.normalizeBackupProfiles(next, *previous, core_.backupSystem_); !ok) {
    return Fail(ok.error());
  }

  // The jobs of changed profiles, and of the archive when its folder moves,
  // stay locked until the file is written.
  auto releaseBackup = backup_.lockBackupChanges(next, *previous);
  if (!releaseBackup) return Fail(releaseBackup.error());
  ScopeGuard releaseBackupAtExit{[&] { (*releaseBackup)(); }};
  filelock::Release finishFolderChange;
  if (core_.edition_ == Edition::backup) {
    if (auto ok = core_.validateBackupSettingsDestinations(next); !ok) return Fail(ok.error());
  } else {
    auto prepared = archive_.prepareArchiveFolderChange(next, *previous);
    if (!prepared) return Fail(prepared.error());
    finishFolderChange = std::move(*prepared);
  }
  ScopeGuard finishAtExit{[&] { finishFolderChange(); }};

  // The scheduled tasks follow the profiles before the write; a failed
  // write puts them back.
  std::function<Status()> rollbackBackupSchedules = [] { return Status{}; };
  if (core_.edition_ != Edition::archive) {
    auto rollback = backup_.updateBackupSchedules(next, *previous);
    if (!rollback) return Fail(rollback.error());
    rollbackBackupSchedules = std::move(*rollback);
  }
  if (auto written = core_.writeSettingsFile(next); !written) {
    std::vector<Error> errs{written.error()};
    if (auto undone = rollbackBackupSchedules(); !undone) errs.push_back(undone.error());
    return Fail(errors::Join(std::move(errs)));
  }

  // A synchronisation under the old connection or folder stops, and the
  // scheduler starts one under the new.
  if (core_.edition_ != Edition::backup && archiveConnectionChanged(next, *previous)) {
    archive_.connectionReplacedHeld();
  }
  return settingsForDisplay(next);
}

}  // namespace veltrin::storage
