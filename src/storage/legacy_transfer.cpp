// The previous backup product's configuration: reading config.vl into rows,
// the ids, last successes and matches of its profiles.
#include "storage/legacy_transfer.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <set>
#include <cstring>

#include "core/files.hpp"
#include "platform/interactive_user.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/scope_guard.hpp"

namespace veltrin::storage {

const Error errLegacySystemOnly("перенос доступен в установленном системном Harbrix при запуске от администратора");
const Error errLegacyConfigCorrupt("прежняя конфигурация Harbrix пуста или повреждена");
const Error errLegacyBusy(
    "прежний Harbrix занят копированием или настройкой, дождитесь завершения и повторите перенос");
const Error errLegacyChanged("прежний Harbrix изменился после предпросмотра, повторно откройте перенос");

namespace {

// The bound is inclusive: legacyLastSuccess still formats this value, while 253402300800 gives an
// empty string.
constexpr int64_t kMaxLastSync = 253402300799;

}  // namespace

// Overwrites size() bytes and keeps the length, so it has to run before the text is cleared or
// shortened.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
}

std::string legacyProfileID(std::string_view server, std::string_view cleanedFolder) {
  std::string joined(server);
  // The NUL keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give the
  // same id.
  joined.push_back('\0');
  joined += cleanedFolder;
  // Folding before hashing gives rows that differ just in letter case one id, in line with the
  // comparison in legacyProfileMatch.
  auto lower = text::ToLower(joined);
  return "php-" + sha256::ToHex(sha256::Sum(lower)).substr(0, 24);
}

std::string legacyLastSuccess(int64_t lastSync) {
  if (lastSync < 1 || lastSync > kMaxLastSync) return {};
  return Moment::FromUnix(lastSync).UTC().FormatSeconds();
}

std::optional<size_t> legacyProfileMatch(const Settings& s, const BackupProfile& p) {
  if (!s.backupProfiles) return std::nullopt;
  for (size_t i = 0; i < s.backupProfiles->size(); ++i) {
    const auto& q = (*s.backupProfiles)[i];
    if (text::EqualFold(q.serverUrl, p.serverUrl) && text::EqualFold(q.outputDir, p.outputDir)) return i;
  }
  return std::nullopt;
}

Result<std::pair<std::vector<legacyBackupSettings>, sha256::Digest>> readLegacyBackupSettings(
    const std::string& path, const legacyRowDecoder& decode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::FromErrno("lstat", path));
  if (!S_ISREG(st.st_mode)) return Fail("прежний config.vl должен быть обычным файлом");
  // The open is told not to follow links either, since the path may be replaced between lstat and
  // this call.
  auto f = files::OpenRead(path, {.follow = false});
  if (!f) return Fail(f.error());
  // One buffer of the largest size allowed, so no copy is left unwiped.
  std::string data(kMaxLegacyConfigBytes + 1, '\0');
  size_t got = 0;
  ScopeGuard wipeData{[&] { wipe(data); }};
  while (got < data.size()) {
    ssize_t n = ::read(f->fd(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("read", path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // The buffer is one byte longer than the limit, so 4194305 bytes read means the file is too
  // large, while a file of exactly 4194304 bytes passes.
  if (got > kMaxLegacyConfigBytes) return Fail(errLegacyConfigCorrupt);
  std::string_view body(data.data(), got);
  std::vector<legacyBackupRow> rows;
  // Set before the parse, so the secrets in the rows are wiped on the failure returns below as
  // well.
  ScopeGuard wipeRows{[&] {
    for (auto& r : rows) {
      wipe(r.conf);
      wipe(r.pathSecret);
      wipe(r.pathPwd);
    }
  }};
  if (auto ok = json::Unmarshal(body, rows); !ok) return Fail(errLegacyConfigCorrupt);
  if (rows.empty() || rows.size() > kMaxLegacyRows) return Fail(errLegacyConfigCorrupt);
  std::vector<legacyBackupSettings> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    // One row that cannot be decoded fails the whole read; the message counts rows from 1.
    auto p = decode(rows[i]);
    if (!p) return Fail(errors::Wrap(p.error(), fmt::format("прежний профиль {}", i + 1)));
    if (!seen.insert(p->id).second) return Fail(fmt::format("прежний профиль {} повторяет сервер и папку", i + 1));
    out.push_back({std::move(*p), legacyLastSuccess(rows[i].lastSync)});
  }
  // The return value is built before the guards run, so the digest covers the bytes as read and
  // not the zeroes. A change of a single space in the file gives another digest.
  return std::pair{std::move(out), sha256::Sum(body)};
}

Result<uid_t> interactiveUser() { return platform::InteractiveUser(); }

}  // namespace veltrin::storage
