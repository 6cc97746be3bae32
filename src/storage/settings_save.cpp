// Saving the page's settings form: normalisation before any lock, the
// checks against the stored file, the schedule moves and the one write.
#include <algorithm>
#include <string>

#include "core/text.hpp"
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

// Runs the held function when the scope ends.
template <typename F>
struct atExit {
  F f;
  ~atExit() { f(); }
};
template <typename F>
atExit(F) -> atExit<F>;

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

}  // namespace

Result<Settings> App::SaveSettings(Settings next) {
  // 1. The archive connection is normalised before any lock is taken.
  if (edition != "backup") {
    auto origin = serverOrigin(next.archiveServer);
    if (!origin) return Fail(errors::Wrap(origin.error(), "архив"));
    next.archiveServer = std::move(*origin);
    next.archiveAccessCode = std::string(text::TrimSpace(next.archiveAccessCode));
    if (next.archiveAccessCode.size() > kMaxArchiveAccessCode || !printableCode(next.archiveAccessCode)) {
      return Fail("проверьте ключ подключения архива");
    }
    next.archiveDefaultFolder.clear();
    next.archiveActiveFolder.clear();
    auto folder = normalizeFolder(next.archiveFolder, "архива");
    if (!folder) return Fail(folder.error());
    next.archiveFolder = std::move(*folder);
  }

  // 2. Locks, released in reverse order by the declarations below.
  MutexLock background(backgroundMu);
  MutexLock lock(mu);
  auto settingsLock = lockSettings(Context::Background());
  if (!settingsLock) return Fail(settingsLock.error());

  // 3.
  auto previous = readProfile();
  if (!previous) return Fail(previous.error());

  // 4.
  if (edition == "backup") {
    next.backupEnabled = true;
    copyArchiveFields(next, *previous);
  } else {
    if (next.archiveSignatureMethod.empty()) next.archiveSignatureMethod = previous->archiveSignatureMethod;
    if (auto ok = normalizeSignatureSettings(next); !ok) return Fail(ok.error());
    if (next.archivePolicy) {
      if (auto ok = next.archivePolicy->Validate(); !ok) return Fail(ok.error());
    } else {
      next.archivePolicy = previous->archivePolicy;
    }
    if (next.archiveServer.empty()) {
      next.archiveAccessCode.clear();
    } else if (next.archiveAccessCode.empty() && text::EqualFold(next.archiveServer, previous->archiveServer)) {
      next.archiveAccessCode = previous->archiveAccessCode;
    }
    next.archiveKeyStored = !next.archiveAccessCode.empty();
    if (next.archiveCryptoServer.empty()) {
      next.archiveCryptoServerAccessCode.clear();
    } else if (next.archiveCryptoServerAccessCode.empty() &&
               next.archiveCryptoServer == previous->archiveCryptoServer) {
      next.archiveCryptoServerAccessCode = previous->archiveCryptoServerAccessCode;
    }
    next.archiveCryptoServerKeyStored = !next.archiveCryptoServerAccessCode.empty();
  }

  // 5.
  if (next.fontSize == 0) {
    next.fontSize = previous->fontSize;
  } else if (next.fontSize < 10 || next.fontSize > 18) {
    return Fail("укажите размер текста от 10 до 18");
  }

  // 6.
  if (edition == "archive") {
    next.archiveEnabled = true;
    copyBackupFields(next, *previous);
  } else if (auto ok = normalizeBackupProfiles(next, *previous, backupSystem); !ok) {
    return Fail(ok.error());
  }

  // 7.
  auto releaseBackup = lockBackupChanges(next, *previous);
  if (!releaseBackup) return Fail(releaseBackup.error());
  atExit releaseBackupAtExit{[&] { (*releaseBackup)(); }};

  // 8.
  filelock::Release finishFolderChange;
  if (edition == "backup") {
    if (auto ok = validateBackupSettingsDestinations(next); !ok) return Fail(ok.error());
  } else {
    auto prepared = prepareArchiveFolderChange(next, *previous);
    if (!prepared) return Fail(prepared.error());
    finishFolderChange = std::move(*prepared);
  }
  atExit finishAtExit{[&] { finishFolderChange(); }};

  // 9.
  std::function<Status()> rollbackBackupSchedules = [] { return Status{}; };
  if (edition != "archive") {
    auto rollback = updateBackupSchedules(next, *previous);
    if (!rollback) return Fail(rollback.error());
    rollbackBackupSchedules = std::move(*rollback);
  }

  // 10.
  next.edition.clear();
  next.backupAccessCode.clear();
  auto protector = dataProtector();
  Result<Settings> stored = protector ? storedSettings(next, *protector, backupSystem) : Result<Settings>(Fail(protector.error()));
  Status written = stored ? writeJSONFile(root + "/settings.json", *stored, true) : Status(Fail(stored.error()));
  if (!written) {
    std::vector<Error> errs{written.error()};
    if (auto undone = rollbackBackupSchedules(); !undone) errs.push_back(undone.error());
    return Fail(errors::Join(std::move(errs)));
  }

  // 11.
  if (edition != "backup" &&
      (next.archiveEnabled != previous->archiveEnabled || next.archiveServer != previous->archiveServer ||
       next.archiveAccessCode != previous->archiveAccessCode || next.archiveFolder != previous->archiveFolder)) {
    if (archiveCancel) archiveCancel();
    archiveWake.Notify();
  }

  // 12.
  return settingsForDisplay(next);
}

}  // namespace veltrin::storage
