/*
 * Converts the settings between their three forms: the stored text with sealed access codes, the
 * working copy with opened codes, and the public copy with flags in place of codes. decodeSettings
 * opens the codes and fills in defaults, storedSettings seals them again for writing, and
 * publicSettings removes what an edition doesn't show along with the secrets. The single backup
 * fields mirror one chosen profile, and loadBackupProfiles brings the two into line.
 */
#include "storage/settings.hpp"

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace veltrin::storage {

Settings defaultSettings() { return Settings{}; }

// The first profile with the id "default" wins, else the first in the list; null means there are
// no profiles. The pointer leads into s and is good only until its profile list is changed.
const BackupProfile* primaryBackupProfile(const Settings& s) {
  if (!s.backupProfiles || s.backupProfiles->empty()) return nullptr;
  for (const BackupProfile& p : *s.backupProfiles) {
    if (p.id == "default") return &p;
  }
  return &s.backupProfiles->front();
}

void loadBackupProfiles(Settings& s) {
  // Older single-backup fields become a profile only when the list is absent. A list that is
  // present but empty is kept as it is, so a user who has removed the last profile doesn't get one
  // back.
  if (!s.backupProfiles && (!s.backupServer.empty() || !s.backupDestination.empty() || !s.backupAccessCode.empty())) {
    BackupProfile p;
    p.id = "default";
    p.serverUrl = s.backupServer;
    p.outputDir = s.backupDestination;
    p.accessCode = s.backupAccessCode;
    p.scheduleTime = std::string(kDefaultBackupTime);
    s.backupProfiles = std::vector<BackupProfile>{std::move(p)};
  }
  if (s.backupProfiles) {
    for (BackupProfile& p : *s.backupProfiles) {
      if (p.scheduleTime.empty()) p.scheduleTime = std::string(kDefaultBackupTime);
    }
  }
  // From here the profiles rule: the single fields are overwritten from the primary profile, or
  // cleared when there is none. A change made to those fields alone is therefore lost once a list
  // exists.
  if (const BackupProfile* p = primaryBackupProfile(s)) {
    s.backupServer = p->serverUrl;
    s.backupDestination = p->outputDir;
    s.backupKeyStored = !p->accessCode.empty();
    s.backupAccessCode = p->accessCode;
  } else {
    s.backupServer.clear();
    s.backupDestination.clear();
    s.backupKeyStored = false;
    s.backupAccessCode.clear();
  }
}

// The scope follows `system`: machine for a system profile, user otherwise. The sealed bytes are
// base64-encoded so that they fit in a text field.
Result<std::string> protectSecret(const platform::DataProtector& protector, std::string_view plain, bool system) {
  auto blob = protector.Protect(plain, system ? platform::ProtectionScope::Machine : platform::ProtectionScope::User);
  if (!blob) return Fail(errors::Wrap(blob.error(), "не удалось защитить ключ доступа"));
  return base64::Encode(*blob);
}

Result<std::string> unprotectSecret(const platform::DataProtector& protector, std::string_view text) {
  // The length is limited before decoding, so an oversized value costs no decoding or unsealing. A
  // value of exactly kMaxProtectedText runes still passes.
  if (text::CountRunes(text) > kMaxProtectedText) return Fail("защищённое значение слишком длинное");
  auto blob = base64::Decode(text);
  if (!blob) return Fail(blob.error());
  if (blob->empty()) return Fail("защищённое значение пусто");
  auto plain = protector.Unprotect(*blob);
  if (!plain) return Fail(plain.error());
  return std::string(plain->view());
}

namespace {

// The code kept under a protected key, or the plain key of older files when
// there is none. A protected value that does not open reads as no code; a
// damaged key file is worth a line in the log.
void takeCode(const platform::DataProtector* protector, std::string& plain, std::string& secret) {
  if (secret.empty()) return;
  // The plain code is dropped before the sealed one is opened, so a failure, or a null protector,
  // leaves no code instead of falling back to the plain one.
  plain.clear();
  if (protector) {
    auto opened = unprotectSecret(*protector, secret);
    if (opened) {
      plain = std::move(*opened);
    } else if (!errors::Is(opened.error(), platform::ErrCannotUnprotect)) {
      LogLine("настройки: сохранённый ключ доступа не прочитан: " + opened.error().Text());
    }
  }
  secret.clear();
}

}  // namespace

// Fails only when the text can't be decoded as settings; a code that doesn't open merely comes out
// empty. Edition and the default and active archive folders are discarded, so whatever the text
// holds for them has no effect.
Result<Settings> decodeSettings(std::string_view text, const platform::DataProtector* protector) {
  Settings s = defaultSettings();
  if (auto decoded = json::Unmarshal(text, s, json::kLenient); !decoded) {
    return Fail(errors::WithUserText(errors::New("файл настроек повреждён"), "",
                                     "Восстановите файл settings.json в папке профиля из резервной копии или удалите "
                                     "его и задайте настройки заново."));
  }
  s.edition.clear();
  if (s.archiveSignatureMethod.empty()) s.archiveSignatureMethod = std::string(kDefaultSignatureMethod);
  // Sizes from 10 to 18 are kept. Others aren't clamped to the nearest limit but replaced by the
  // default, so 9 and 40 give the same result.
  if (s.fontSize < 10 || s.fontSize > 18) s.fontSize = kDefaultFontSize;
  s.archiveDefaultFolder.clear();
  s.archiveActiveFolder.clear();
  takeCode(protector, s.archiveAccessCode, s.archiveAccessSecret);
  takeCode(protector, s.archiveCryptoServerAccessCode, s.archiveCryptoServerAccessSecret);
  if (s.backupProfiles) {
    for (BackupProfile& p : *s.backupProfiles) takeCode(protector, p.accessCode, p.accessSecret);
  }
  // Must follow the opening of the profiles' codes, because it copies the primary profile's code
  // into backupAccessCode and derives backupKeyStored from it.
  loadBackupProfiles(s);
  if (!s.archivePolicy) s.archivePolicy = archive::DefaultPolicy();
  return s;
}

// Works on a copy, so the caller's settings keep their plain codes. The first code that can't be
// sealed ends the call with an error, and no half-sealed settings get out.
Result<Settings> storedSettings(const Settings& in, const platform::DataProtector& protector, bool system) {
  Settings s = in;
  s.edition.clear();
  // Not sealed, because after loadBackupProfiles it only repeats the primary profile's code, which
  // is sealed with that profile below.
  s.backupAccessCode.clear();
  s.archiveDefaultFolder.clear();
  s.archiveActiveFolder.clear();
  auto seal = [&](std::string& plain, std::string& secret) -> Status {
    // Cleared first, so that an empty code leaves no earlier sealed value behind: removing a code
    // removes its secret.
    secret.clear();
    if (!plain.empty()) {
      auto p = protectSecret(protector, plain, system);
      if (!p) return Fail(p.error());
      secret = std::move(*p);
    }
    plain.clear();
    return {};
  };
  if (auto r = seal(s.archiveAccessCode, s.archiveAccessSecret); !r) return Fail(r.error());
  if (auto r = seal(s.archiveCryptoServerAccessCode, s.archiveCryptoServerAccessSecret); !r) return Fail(r.error());
  if (s.backupProfiles) {
    for (BackupProfile& p : *s.backupProfiles) {
      if (auto r = seal(p.accessCode, p.accessSecret); !r) return Fail(r.error());
      // The typed network password is dropped without being sealed here; networkSecret passes
      // through as it came.
      p.networkPassword.clear();
      p.clearNetworkPassword = false;
    }
  }
  return s;
}

// The match is exact and case-sensitive; an empty or unknown name gives nullopt, and the choice of
// a fallback is left to the caller.
std::optional<Edition> ParseEdition(std::string_view name) {
  if (name == "archive") return Edition::archive;
  if (name == "backup") return Edition::backup;
  if (name == "combined") return Edition::combined;
  return std::nullopt;
}

std::string_view EditionName(Edition edition) {
  switch (edition) {
    case Edition::archive: return "archive";
    case Edition::backup: return "backup";
    case Edition::combined: break;
  }
  return "combined";
}

// The combined edition changes nothing, so there both switches stay as the user set them.
void forceEdition(Settings& s, Edition edition) {
  if (edition == Edition::backup) {
    s.archiveEnabled = false;
    s.backupEnabled = true;
  } else if (edition == Edition::archive) {
    s.archiveEnabled = true;
    s.backupEnabled = false;
  }
}

// Expects opened settings, as decodeSettings returns them, since the code flags are derived from
// the plain codes and not from the sealed ones. The argument is taken by value, so the caller's
// settings aren't stripped.
Settings publicSettings(Settings s, Edition edition) {
  if (edition == Edition::backup) {
    s.archiveEnabled = false;
    s.archiveServer.clear();
    s.archiveFolder.clear();
    s.archivePolicy.reset();
    s.archiveDefaultFolder.clear();
    s.archiveActiveFolder.clear();
    s.archiveKeyStored = false;
    s.archiveAccessCode.clear();
    s.archiveAccessSecret.clear();
    s.archiveTspUrl.clear();
    s.archiveSignatureMethod.clear();
    s.archiveCryptoServer.clear();
    s.archiveCryptoServerAccessCode.clear();
    s.archiveCryptoServerAccessSecret.clear();
    s.archiveCryptoServerKeyStored = false;
  } else if (edition == Edition::archive) {
    s.backupEnabled = false;
    s.backupServer.clear();
    s.backupDestination.clear();
    s.backupKeyStored = false;
    s.backupAccessCode.clear();
    s.backupProfiles.reset();
  }
  s.edition = std::string(EditionName(edition));
  forceEdition(s, edition);

  // Each flag has to be taken before its code is cleared, or it would read false. Codes of a part
  // the edition leaves out are already empty by now, so their flags come out false as well.
  s.archiveKeyStored = !s.archiveAccessCode.empty();
  s.archiveAccessCode.clear();
  s.archiveAccessSecret.clear();
  s.archiveCryptoServerKeyStored = !s.archiveCryptoServerAccessCode.empty();
  s.archiveCryptoServerAccessCode.clear();
  s.archiveCryptoServerAccessSecret.clear();
  s.backupKeyStored = !s.backupAccessCode.empty();
  s.backupAccessCode.clear();
  // The list is present in the result even for the archive edition, which has just reset it; a
  // reader gets an empty list and not an absent one.
  if (!s.backupProfiles) s.backupProfiles.emplace();
  for (BackupProfile& p : *s.backupProfiles) {
    p.keyStored = !p.accessCode.empty();
    // Taken from the sealed value, unlike keyStored, because decodeSettings opens the access codes
    // but leaves networkSecret sealed.
    p.networkPasswordStored = !p.networkSecret.empty();
    p.accessCode.clear();
    p.accessSecret.clear();
    p.networkPassword.clear();
    p.networkSecret.clear();
    p.clearNetworkPassword = false;
    p.legacySyncLock = false;
  }
  return s;
}

}  // namespace veltrin::storage
