/*
 * Recognises and cleans SMB folder texts, keeps a profile's share credentials protected, and
 * connects the share for the length of a run. Saving a profile goes through normalizeNetwork,
 * which leaves only a protected password in it; a run goes through openBackupNetwork, which takes
 * a lock per server, connects and hands back the local path with its clean-up. The text helpers
 * all rest on backupNetworkShare, which decides whether a folder counts as a network folder. On
 * release the connection must go before the server lock, since runs against the same server rely
 * on that lock to take turns.
 */
#include "storage/backup_network.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "storage/backup_service.hpp"
#include "storage/folders.hpp"

namespace veltrin::storage {
namespace {

// Both limits count bytes, not letters: a Cyrillic letter takes two bytes in UTF-8, so a login may
// hold 512 of them.
constexpr size_t kMaxNetworkLoginBytes = 1024;
constexpr size_t kMaxNetworkPasswordBytes = 4096;
constexpr auto kServerLockPause = std::chrono::milliseconds(200);

constexpr std::string_view kCannotProtect = "Windows не смог защитить пароль сетевой папки";
constexpr std::string_view kCannotUnprotect = "Windows не смог прочитать защищённый пароль сетевой папки";

// The two texts above as people read them here: the system's protection,
// not a system's name.
Error cannotProtect(std::optional<Error> cause = std::nullopt) {
  Error err = cause ? errors::WithCause(std::string(kCannotProtect), *cause) : Error(std::string(kCannotProtect));
  return errors::WithUserText(err, "система не смогла защитить пароль сетевой папки");
}
// Called without a cause when the stored text itself is unusable, and with one when the system's
// protection reports the failure.
Error cannotUnprotect(std::optional<Error> cause = std::nullopt) {
  Error err = cause ? errors::WithCause(std::string(kCannotUnprotect), *cause) : Error(std::string(kCannotUnprotect));
  return errors::WithUserText(err, "система не смогла прочитать защищённый пароль сетевой папки");
}

// One byte replaces one byte, so offsets stay valid: the length of a share root also marks where
// the root ends in the backslashed folder.
std::string backslashed(std::string_view folder) {
  std::string s(folder);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// This also keeps out Windows device prefixes: "\\?\C:\Data" would give the server "?" and
// "\\.\pipe" the server ".", and both are refused.
bool validSharePart(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find_first_of("<>:\"|?*") == std::string_view::npos;
}

// The parts of a network folder after its share root, in order.
std::vector<std::string_view> partsAfterRoot(std::string_view folder, size_t rootSize) {
  // The parts are views into the folder text, so that text must outlive them.
  std::vector<std::string_view> parts;
  std::string_view rest = folder.substr(std::min(rootSize, folder.size()));
  size_t start = 0;
  // Empty parts are dropped, so doubled and trailing backslashes vanish: after the root
  // "\\srv\docs", the rest "\a\\b\" yields "a" and "b". With a trailing backslash start equals the
  // size, and the last pass finds one empty part and ends.
  while (start <= rest.size()) {
    size_t at = rest.find('\\', start);
    std::string_view part = rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!part.empty()) parts.push_back(part);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string lowerNetworkFolder(std::string_view folder) {
  std::string s = text::ToLower(backslashed(folder));
  while (s.size() > 2 && s.back() == '\\') s.pop_back();
  return s;
}

}  // namespace

// For "//srv/docs/2024" the server is "srv", the remainder "docs\2024" and the result
// "\\srv\docs". "\\srv" has no further backslash and "\\srv\" has an empty share, so both give
// none.
std::optional<std::string> backupNetworkShare(std::string_view folder) {
  const std::string s = backslashed(folder);
  if (!s.starts_with("\\\\")) return std::nullopt;
  std::string_view rest = std::string_view(s).substr(2);
  size_t bs = rest.find('\\');
  if (bs == std::string_view::npos) return std::nullopt;
  std::string_view server = rest.substr(0, bs);
  std::string_view remainder = rest.substr(bs + 1);
  std::string_view share = remainder.substr(0, remainder.find('\\'));
  if (!validSharePart(server) || !validSharePart(share)) return std::nullopt;
  return "\\\\" + std::string(server) + "\\" + std::string(share);
}

std::string cleanBackupFolderText(std::string_view folder) {
  auto root_ = backupNetworkShare(folder);
  if (!root_) return cleanFolderText(folder);
  const std::string s = backslashed(folder);
  std::vector<std::string_view> kept;
  // A ".." removes the last kept part and does nothing once none is left: "\\srv\docs\a\..\..\b"
  // becomes "\\srv\docs\b".
  for (std::string_view part : partsAfterRoot(s, root_->size())) {
    if (part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = *root_;
  for (std::string_view part : kept) {
    out += '\\';
    out += part;
  }
  return out;
}

bool absoluteBackupFolder(std::string_view folder) {
  // "//srv" names no share but still passes as a local path by its first slash, while "\\srv" and
  // "C:\data" fail both tests.
  return backupNetworkShare(folder).has_value() || (!folder.empty() && folder.front() == '/');
}

Result<std::string> backupSettingsFolder(std::string_view folder) {
  if (backupNetworkShare(folder)) return cleanBackupFolderText(folder);
  return normalizeFolder(folder, "резервного копирования");
}

bool overlappingBackupFolders(const std::string& a, const std::string& b) {
  auto ra = backupNetworkShare(a);
  auto rb = backupNetworkShare(b);
  if (ra && rb && text::EqualFold(*ra, *rb)) {
    const std::string la = lowerNetworkFolder(a);
    const std::string lb = lowerNetworkFolder(b);
    // The added backslash makes the prefix end at a folder boundary: "\\srv\docs\a" overlaps
    // "\\SRV\docs\A\b" but is not a prefix match for "\\srv\docs\ab".
    if (la == lb || la.starts_with(lb + "\\") || lb.starts_with(la + "\\")) return true;
    return overlapFolders(la, lb);
  }
  return overlapFolders(a, b);
}

// Only the server part is hashed, in lower case, so "\\SRV\a" and "\\srv\b" share one lock.
// Connections are told apart by server because Windows refuses a second login to a server already
// connected under another.
std::string backupNetworkLockModule(std::string_view shareRoot) {
  std::string_view rest = shareRoot.substr(std::min<size_t>(2, shareRoot.size()));
  std::string_view server = rest.substr(0, rest.find('\\'));
  return "smb-" + sha256::Hex(text::ToLower(server)).substr(0, 24);
}

// Takes the typed password out of the profile and leaves at most its protected form. The fields
// the page sent are reset before any check, so a failed call leaves no plain password in p, and a
// secret supplied from outside is discarded.
Status BackupService::normalizeNetwork(BackupProfile& p, const BackupProfile& previous, bool system) const {
  const std::string login(text::TrimSpace(p.networkLogin));
  platform::SecretBytes password(p.networkPassword.size());
  std::copy(p.networkPassword.begin(), p.networkPassword.end(), password.data());
  // clear() alone only shortens the string and leaves its bytes in memory, so they are overwritten
  // first.
  std::fill(p.networkPassword.begin(), p.networkPassword.end(), '\0');
  const bool clear = p.clearNetworkPassword;
  p.networkLogin = login;
  p.networkPassword.clear();
  p.networkSecret.clear();
  p.networkPasswordStored = false;
  p.clearNetworkPassword = false;

  auto root_ = backupNetworkShare(p.outputDir);
  if (!root_) {
    // A local folder keeps no credentials, so moving a profile off a share also drops its stored
    // secret.
    if (login.empty() && password.size() == 0) return {};
    return Fail("учётные данные SMB доступны только для сетевой папки UNC");
  }
  if (text::HasControl(login) || password.view().find('\0') != std::string_view::npos ||
      login.size() > kMaxNetworkLoginBytes || password.size() > kMaxNetworkPasswordBytes) {
    return Fail("проверьте учётные данные сетевой папки");
  }
  // No login means the share is reached with the process's own access, so a password alone has
  // nothing to belong to.
  if (login.empty()) {
    if (password.size() > 0) return Fail("укажите имя пользователя для сетевой папки");
    return {};
  }
  // A newly typed password wins over the request to clear the stored one.
  if (password.size() > 0) {
    auto secret = protectBackupNetworkPassword(password.view(), system);
    if (!secret) return Fail(secret.error());
    p.networkSecret = std::move(*secret);
  } else if (!clear) {
    auto previousRoot = backupNetworkShare(previous.outputDir);
    // The old secret is carried over only for the same share root and the same login, ignoring
    // case, so a password is not reused elsewhere. Moving from "\\srv\docs\a" to "\\SRV\docs\b"
    // keeps it; moving to "\\srv\other" drops it.
    if (previousRoot && text::EqualFold(*previousRoot, *root_) && text::EqualFold(previous.networkLogin, login)) {
      p.networkSecret = previous.networkSecret;
    }
  }
  p.networkPasswordStored = !p.networkSecret.empty();
  return {};
}

Result<std::string> BackupService::protectBackupNetworkPassword(std::string_view password, bool system) const {
  auto protector = core_.dataProtector();
  if (!protector) return Fail(cannotProtect(protector.error()));
  auto blob =
      protector->Protect(password, system ? platform::ProtectionScope::Machine : platform::ProtectionScope::User);
  if (!blob) return Fail(cannotProtect(blob.error()));
  // The protected blob is binary, and the profile stores the secret as text.
  return base64::Encode(*blob);
}

Result<platform::SecretBytes> BackupService::unprotectBackupNetworkPassword(std::string_view secret) const {
  // Checked before anything else sees it.
  if (text::CountRunes(secret) > kMaxProtectedText) return Fail(cannotUnprotect());
  auto blob = base64::Decode(secret);
  // An empty secret means that no password is stored, and connectBackupNetwork does not call this
  // method for it; here an empty blob is therefore an error.
  if (!blob || blob->empty()) return Fail(cannotUnprotect());
  auto protector = core_.dataProtector();
  if (!protector) return Fail(cannotUnprotect(protector.error()));
  auto plain = protector->Unprotect(*blob);
  if (!plain) return Fail(cannotUnprotect(plain.error()));
  return std::move(*plain);
}

platform::ShareUser BackupService::networkConnectionUser(std::string_view share) const {
  // A missing share layer is reported as not connected, with a text, since this method has no
  // error to return.
  if (!peers_.networkShares) return {{}, platform::kNotConnected, "нет слоя сетевых папок"};
  return peers_.networkShares->connectionUser(share);
}

// The result carries a disconnect action only when this call added the connection. A share reached
// without a login, or already connected under the same login, comes back with nothing to undo.
Result<backupNetwork> BackupService::connectBackupNetwork(std::string_view share, std::string_view login,
                                                          std::string_view secret) const {
  if (!peers_.networkShares) return Fail("не удалось подключить сетевую папку: нет слоя сетевых папок");
  std::shared_ptr<platform::NetworkShares> shares = peers_.networkShares;
  // Finds the local path of a reachable share. If that fails, the connection just made is undone
  // first, since no caller would hold its disconnect action.
  auto reached = [&](std::function<void()> disconnect) -> Result<backupNetwork> {
    auto local = shares->localPath(share);
    if (!local) {
      if (disconnect) disconnect();
      return Fail(errors::Wrap(local.error(), "не удалось подключить сетевую папку"));
    }
    return backupNetwork(std::move(*local), std::move(disconnect));
  };
  // Without a login the share is reached with whatever access the process
  // already has, and nothing is connected.
  if (login.empty()) return reached({});
  if (auto ok = platform::checkShareRoot(share); !ok) return Fail(ok.error());

  platform::ShareUser current = shares->connectionUser(share);
  if (current.code == 0 && current.leftover) {
    // Connected by a run that is gone: connected anew below, as this
    // profile says, and dropped at the end like any connection made here.
    LogLine("сетевая папка " + std::string(share) +
            " осталась подключённой от прерванного запуска: подключается заново");
  } else if (current.code == 0) {
    if (!platform::sameNetworkUser(current.user, login)) {
      // A mount in the program's own folder that it cannot prove it made
      // is left as it is, and the message says so.
      if (!current.notOurs.empty()) {
        LogLine("сетевая папка " + std::string(share) + ": " + current.notOurs);
        return Fail("сетевая папка уже подключена под другой учётной записью: " + current.notOurs);
      }
      return Fail("сетевая папка уже подключена под другой учётной записью");
    }
    // An existing connection is used and never dropped.
    return reached({});
  }
  // Only "not connected" and "no such network path" lead on to a new connection; any other failure
  // of the query ends the run here.
  if (current.code != 0 && current.code != platform::kNoNetOrBadPath && current.code != platform::kNotConnected) {
    return Fail(errors::Wrap(Error(current.text), "не удалось проверить подключение сетевой папки"));
  }

  if (auto ok = platform::checkShareLogin(login); !ok) return Fail(ok.error());
  platform::SecretBytes password;
  if (!secret.empty()) {
    // The password is opened only now, when a connection really has to be added, and wiped right
    // after add(), before its outcome is looked at, so the error returns are covered too.
    auto opened = unprotectBackupNetworkPassword(secret);
    if (!opened) return Fail(opened.error());
    password = std::move(*opened);
  }
  if (auto ok = platform::checkSharePassword(password.view()); !ok) return Fail(ok.error());

  platform::ShareOutcome added = shares->add(share, login, password.view());
  password.Wipe();
  if (added.code == platform::kSessionCredentialConflict) {
    return Fail(errors::WithUserText(Error("Windows уже подключён к этому сетевому серверу под другой учётной записью"),
                                     "компьютер уже подключён к этому сетевому серверу под другой учётной записью"));
  }
  if (!added.ok()) {
    return Fail(errors::Wrap(Error(added.text), fmt::format("не удалось подключить сетевую папку {}", share)));
  }

  // Nothing was connected before this call but a leftover, which add()
  // took down (the query above said so), so the disconnect always cancels
  // what this call added.
  std::string shareRoot(share);
  // The action holds its own copy of the share root and a shared pointer to the layer, because it
  // runs long after this call's string views may have ended.
  return reached([shares, shareRoot] {
    platform::ShareOutcome cancelled = shares->cancel(shareRoot);
    // A failed disconnect is only logged: by then the copy has its own result.
    if (!cancelled.ok()) {
      LogLine("сетевая папка " + shareRoot + " не отключена: " + cancelled.text);
    }
  });
}

Result<backupNetwork> BackupService::openBackupNetwork(const Context& ctx, const BackupProfile& p) const {
  auto share = backupNetworkShare(p.outputDir);
  if (!share) return Fail("некорректный адрес сетевой папки");
  const std::string module = backupNetworkLockModule(*share);
  filelock::Release lock;
  // Polls for the server lock every 200 ms. The context is checked before each attempt, so a
  // stopped run does not take the lock; only errJobRunning means waiting, and other lock errors
  // end the call.
  for (;;) {
    if (auto done = ctx.Check(); !done) return Fail(done.error());
    auto taken = lockBackupProfileJob(core_.root_, module);
    if (taken) {
      lock = std::move(*taken);
      break;
    }
    if (!errors::Is(taken.error(), errJobRunning)) return Fail(taken.error());
    if (auto slept = ctx.Sleep(kServerLockPause); !slept) return Fail(slept.error());
  }
  auto connection = connectBackupNetwork(*share, p.networkLogin, p.networkSecret);
  if (!connection) return Fail(connection.error());
  // std::function needs a copyable callable, so the lock and the connection are held through
  // shared pointers.
  auto held = std::make_shared<filelock::Release>(std::move(lock));
  auto shared = std::make_shared<backupNetwork>(std::move(*connection));
  std::string local = shared->localPath();
  // The clean-up disconnects first and frees the server lock second. In the other order the next
  // run could find this connection still up, use it as an existing one and lose it midway.
  return backupNetwork(std::move(local), [shared, held] {
    (*shared)();
    (*held)();
  });
}

}  // namespace veltrin::storage
