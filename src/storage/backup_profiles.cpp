// Backup profiles: normalising the list the page saves, turning an access
// code or a server-issued setup key into server and code, and the two bound
// methods of the settings screen (reading a setup key, checking a
// connection).
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "backup/config_key.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "jobs/tasks.hpp"
#include "storage/backup_service.hpp"
#include "storage/backup_network.hpp"
#include "storage/server_origin.hpp"

namespace veltrin::storage {
namespace {

// Tells a plain access code, exactly 64 hex digits, from a setup key, which has to be decoded.
bool hexCode(std::string_view v) {
  return v.size() == 64 && std::all_of(v.begin(), v.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// A plain code is returned as typed, with no check against the server, because it names none. A
// setup key carries its own server, which must match the given one apart from letter case, so a
// key for one server cannot be saved for another.
Result<std::string> BackupService::backupAccessCode(std::string_view server, std::string_view value) const {
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return Fail("укажите ключ резервного копирования");
  if (hexCode(v)) return std::string(v);
  auto cipher = backup::installedConfigKey(core_.knownFolders());
  if (!cipher) return Fail(cipher.error());
  auto key = backup::DecodeConfigKey(v, *cipher);
  if (!key) return Fail(key.error());
  if (!text::EqualFold(key->server, server)) return Fail("ключ конфигурации относится к другому адресу Veltrin");
  return key->accessCode;
}

Result<std::pair<std::string, std::string>> BackupService::backupProfileCredentials(std::string_view server,
                                                                                    std::string_view value) const {
  if (!server.empty()) {
    auto code = backupAccessCode(server, value);
    if (!code) return Fail(code.error());
    return std::pair{std::string(server), std::move(*code)};
  }
  // With no server given, the value has to supply it, so it is decoded as a setup key even if it
  // looks like a plain code.
  auto cipher = backup::installedConfigKey(core_.knownFolders());
  if (!cipher) return Fail(cipher.error());
  auto key = backup::DecodeConfigKey(text::TrimSpace(value), *cipher);
  if (!key) return Fail(key.error());
  auto origin = lenientServerOrigin(key->server);
  if (!origin) return Fail(origin.error());
  return std::pair{std::move(*origin), std::move(key->accessCode)};
}

// Changes p step by step, so after a failure it may be half normalised; normalizeBackupProfiles
// therefore passes an entry of its own list. For a new profile previous is an empty one.
Status BackupService::normalizeProfile(BackupProfile& p, const BackupProfile& previous, bool system) const {
  auto origin = lenientServerOrigin(p.serverUrl);
  if (!origin) return Fail(origin.error());
  p.serverUrl = std::move(*origin);

  std::string folder(text::TrimSpace(p.outputDir));
  // An empty folder may be saved; startBackupProfile refuses to run such a profile.
  if (!folder.empty()) {
    if (!absoluteBackupFolder(folder)) return Fail("укажите полный путь к папке резервного копирования");
    folder = cleanBackupFolderText(folder);
  }
  p.outputDir = std::move(folder);

  std::string code(text::TrimSpace(p.accessCode));
  if (!code.empty()) {
    // If the server field was blank, the setup key fills it in here.
    auto credentials = backupProfileCredentials(p.serverUrl, code);
    if (!credentials) return Fail(credentials.error());
    p.serverUrl = std::move(credentials->first);
    code = std::move(credentials->second);
  } else if (!p.serverUrl.empty() && text::EqualFold(p.serverUrl, previous.serverUrl)) {
    // A blank code means "unchanged", but only while the server stays the same. After a change of
    // address the stored code is dropped, so it does not go to another server.
    code = previous.accessCode;
  }
  p.accessCode = std::move(code);
  p.keyStored = !p.accessCode.empty();

  if (p.scheduleTime.empty()) {
    p.scheduleTime = previous.scheduleTime.empty() ? std::string(kDefaultBackupTime) : previous.scheduleTime;
  }
  if (!jobs::ValidBackupTime(p.scheduleTime)) return Fail("укажите время резервного копирования в формате ЧЧ:ММ");

  // The flag is only carried over, not set here, and lasts while the new folder overlaps the old
  // one. Moving from /srv/copies to /srv/copies/a keeps it; moving to /data/b clears it, and
  // moving back later does not restore it.
  p.legacySyncLock = previous.legacySyncLock && !p.outputDir.empty() && !previous.outputDir.empty() &&
                     overlappingBackupFolders(p.outputDir, previous.outputDir);

  // Comes last because it reads the folder as cleaned above to find the share.
  return normalizeNetwork(p, previous, system);
}

Status BackupService::normalizeBackupProfiles(Settings& next, const Settings& previous, bool system) const {
  std::vector<BackupProfile> list;
  bool present = true;  // an absent list stays absent when nothing joins it
  // A given list wins, and the single-connection fields beside it are then ignored. Without one,
  // the previous list is taken and those fields, if any is filled, are folded into it.
  if (next.backupProfiles) {
    list = *next.backupProfiles;
  } else {
    present = previous.backupProfiles.has_value();
    if (previous.backupProfiles) list = *previous.backupProfiles;
    if (!next.backupServer.empty() || !next.backupDestination.empty() || !next.backupAccessCode.empty()) {
      BackupProfile folded;
      folded.id = "default";
      folded.serverUrl = next.backupServer;
      folded.outputDir = next.backupDestination;
      folded.accessCode = next.backupAccessCode;
      folded.scheduleTime = std::string(kDefaultBackupTime);
      const BackupProfile* primary = primaryBackupProfile(previous);
      auto same =
          primary ? std::find_if(list.begin(), list.end(), [&](const BackupProfile& p) { return p.id == primary->id; })
                  : list.end();
      // The folded entry takes the place of the primary profile under the same id and time, so the
      // lookup by id below can still find its stored code. With no primary profile it joins as
      // "default".
      if (primary && same != list.end()) {
        folded.id = primary->id;
        folded.scheduleTime = primary->scheduleTime;
        *same = std::move(folded);
      } else {
        list.push_back(std::move(folded));
      }
      present = true;
    }
  }

  std::set<std::string> seen;
  for (size_t i = 0; i < list.size(); ++i) {
    BackupProfile& p = list[i];
    // Ids are filled in before the checks. The id determines the job module, so two profiles with
    // one id would share a lock and a state; hence duplicates are refused.
    if (p.id.empty()) p.id = text::ToLowerASCII(random::Base32ID());
    if (auto module = jobs::BackupModule(p.id); !module) return Fail(module.error());
    if (!seen.insert(p.id).second) return Fail("повторяется идентификатор профиля резервного копирования");
    BackupProfile before;
    if (previous.backupProfiles) {
      for (const BackupProfile& q : *previous.backupProfiles) {
        // Earlier versions are matched by id, not position, so reordering the list does not mix up
        // stored codes.
        if (q.id == p.id) {
          before = q;
          break;
        }
      }
    }
    if (auto ok = normalizeProfile(p, before, system); !ok) {
      return Fail(errors::Wrap(ok.error(), fmt::format("резервное копирование, профиль {}", i + 1)));
    }
  }
  if (present) {
    // The list is stored only after every profile has passed, so a failure leaves next unchanged.
    next.backupProfiles = std::move(list);
  } else {
    next.backupProfiles.reset();
  }
  loadBackupProfiles(next);
  return {};
}

Result<std::string> BackupService::ReadBackupSetupKey(std::string_view value) const {
  if (!HasBackup(core_.edition_)) return Fail(errBackupEdition);
  auto credentials = backupProfileCredentials({}, value);
  if (!credentials) return Fail(credentials.error());
  // Only the address is returned; the access code decoded with it is dropped.
  return std::move(credentials->first);
}

Status BackupService::CheckBackupConnection(const Context& ctx, std::string_view id, std::string_view serverURL,
                                            std::string_view accessCode) {
  if (!HasBackup(core_.edition_)) return Fail(errBackupEdition);
  auto origin = lenientServerOrigin(serverURL);
  if (!origin) return Fail(origin.error());
  std::string server = std::move(*origin);
  std::string code(accessCode);
  if (text::TrimSpace(accessCode).empty()) {
    Settings settings;
    {
      // The lock covers just the reading of the settings, so a slow connection check does not
      // block other users of them.
      MutexLock lock(core_.mu_);
      auto read = core_.readSettings();
      if (!read) return Fail(read.error());
      settings = std::move(*read);
    }
    if (settings.backupProfiles) {
      for (const BackupProfile& p : *settings.backupProfiles) {
        if (p.id != id) continue;
        // The stored code is used only for the stored address or a blank one. With another address
        // the code stays blank, and backupProfileCredentials refuses it instead of sending the
        // stored code there.
        if (server.empty() || text::EqualFold(server, p.serverUrl)) {
          server = p.serverUrl;
          code = p.accessCode;
        }
        break;
      }
    }
  }
  auto credentials = backupProfileCredentials(server, code);
  if (!credentials) return Fail(credentials.error());
  if (!peers_.backupConnection) return Fail("проверка подключения недоступна");
  return peers_.backupConnection->check(ctx, credentials->first, credentials->second);
}

// Returns a copy, so the profile stays usable after the settings are gone. Only an empty id means
// the primary profile; an unknown id is an error and does not fall back to it.
Result<BackupProfile> backupProfileOrError(const Settings& s, std::string_view id) {
  if (id.empty()) {
    if (const BackupProfile* p = primaryBackupProfile(s)) return *p;
    return Fail(errBackupProfileNotFound);
  }
  if (s.backupProfiles) {
    for (const BackupProfile& p : *s.backupProfiles) {
      if (p.id == id) return p;
    }
  }
  return Fail(errBackupProfileNotFound);
}

}  // namespace veltrin::storage
