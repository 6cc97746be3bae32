#include "platform/network_shares.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "core/context.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"

namespace veltrin::platform {
namespace {

constexpr size_t kMaxMountinfoBytes = 16u << 20;
constexpr auto kMountLimit = std::chrono::minutes(2);
constexpr size_t kMountOutputLimit = 4096;

// Characters that would change the meaning of a mount option or of a line
// of the credentials file.
bool unsafeForOption(std::string_view s) {
  if (s.find_first_of(",=") != std::string_view::npos) return true;
  return text::HasControl(s);
}

// mountinfo writes space, tab, newline and backslash as "\ooo".
std::string decodeOctal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// "//server/share" of a root "\\server\share", to compare with a mount's
// source.
std::string mountSource(const ShareName& n) { return "//" + n.server + "/" + n.share; }

bool sameSource(std::string_view source, std::string_view wanted) {
  while (source.size() > 2 && source.back() == '/') source.remove_suffix(1);
  while (wanted.size() > 2 && wanted.back() == '/') wanted.remove_suffix(1);
  return text::EqualFold(source, wanted);
}

// One line of mountinfo, of any file system type.
struct mountEntry {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string root;
  std::string mountPoint;
  std::string type;
  std::string source;
  std::string superOptions;
};

bool parseID(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

std::vector<mountEntry> parseMountinfo(std::string_view text) {
  std::vector<mountEntry> out;
  for (std::string_view line : splitOn(text, '\n')) {
    std::vector<std::string_view> f = splitOn(line, ' ');
    size_t dash = 0;
    while (dash < f.size() && f[dash] != "-") ++dash;
    // id, parent, device, root, mount point, options, then "-", type,
    // source and the filesystem's options.
    if (dash < 6 || dash + 2 >= f.size()) continue;
    mountEntry e;
    if (!parseID(f[0], e.id) || !parseID(f[1], e.parent)) continue;
    e.root = decodeOctal(f[3]);
    e.mountPoint = decodeOctal(f[4]);
    e.type = std::string(f[dash + 1]);
    e.source = decodeOctal(f[dash + 2]);
    if (dash + 3 < f.size()) e.superOptions = std::string(f[dash + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

CifsMount cifsMountOf(const mountEntry& e) {
  CifsMount m;
  m.id = e.id;
  m.parent = e.parent;
  m.source = e.source;
  m.root = e.root;
  m.mountPoint = e.mountPoint;
  std::string user, domain;
  for (std::string_view opt : splitOn(e.superOptions, ',')) {
    if (opt.starts_with("username=")) user = decodeOctal(opt.substr(9));
    if (opt.starts_with("domain=")) domain = decodeOctal(opt.substr(7));
  }
  m.user = domain.empty() || user.empty() ? user : domain + "\\" + user;
  return m;
}

// What "<mount point>.mount" holds about a mount this layer made.
struct cifsMountRecord {
  int64_t id = 0;
  std::string mountPoint;
  std::string source;
  std::string boot;
};

constexpr size_t kMaxRecordBytes = 64 * 1024;
constexpr std::string_view kRecordTemp = ".veltrin-mount-*";

}  // namespace
}  // namespace veltrin::platform

template <>
struct veltrin::json::Record<veltrin::platform::cifsMountRecord> {
  using T = veltrin::platform::cifsMountRecord;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::id},
      json::Field{"mountPoint", &T::mountPoint},
      json::Field{"source", &T::source},
      json::Field{"boot", &T::boot},
  };
};

namespace veltrin::platform {
namespace {

class cifsShares final : public NetworkShares {
 public:
  explicit cifsShares(CifsOptions o) : o_(std::move(o)) {
    if (!o_.unmount) o_.unmount = [](const std::string& mp) { return ::umount2(mp.c_str(), 0) == 0 ? 0 : errno; };
  }

  ShareUser connectionUser(std::string_view root) override {
    auto mounts = readMounts();
    if (!mounts) return ShareUser{{}, mounts.error().code, mounts.error().text};
    auto m = find(root, *mounts);
    if (!m) return ShareUser{{}, m.error().code, m.error().text};
    ShareUser u{m->user, 0, {}};
    if (provenOurs(*m, *mounts)) {
      // Held by no one when its lock can be taken now; a lock that cannot
      // be judged leaves the mount as it is.
      auto hold = takeHold(m->mountPoint);
      u.leftover = hold && hold->has_value();
    } else if (underBase(m->mountPoint)) {
      u.notOurs = notOursText(m->mountPoint);
    }
    return u;
  }

  ShareOutcome add(std::string_view root, std::string_view login, std::string_view password) override {
    for (const Status& s : {checkShareRoot(root), checkShareLogin(login), checkSharePassword(password)}) {
      if (!s) return {kInvalidParameter, s.error().Text()};
    }
    auto name = parseShareRoot(root);
    if (!name) return {kNoNetOrBadPath, name.error().Text()};
    if (!o_.canMount) return {kAccessDenied, errors::FromErrno(EPERM, "mount", root).Text()};

    const std::string mountPoint = mountPointOf(root);
    if (auto made = makePrivateFolder(mountPoint); !made) return {kExtendedError, made.error().Text()};
    // Held from before the mount, so that it is never without its hold.
    auto hold = takeHold(mountPoint);
    if (!hold) return {kExtendedError, hold.error().Text()};
    if (!hold->has_value()) {
      return {kExtendedError, "сетевая папка " + std::string(root) + " подключается другим запуском"};
    }
    if (auto dropped = dropLeftover(root, mountPoint); !dropped.ok()) return dropped;
    // The mounts there now, so that the one mount.cifs adds is told apart
    // from any other at the same place.
    auto before = readMounts();
    if (!before) return before.error();

    NetworkLogin l = splitNetworkLogin(login);
    std::string credentials = "username=" + l.user + "\npassword=" + std::string(password) + "\n";
    if (!l.domain.empty()) credentials += "domain=" + l.domain + "\n";
    int fd = ::memfd_create("veltrin-smb-credentials", MFD_CLOEXEC);
    if (fd < 0) {
      explicit_bzero(credentials.data(), credentials.size());
      return {kExtendedError, errors::FromErrno("memfd_create").Text()};
    }
    files::File memfd(fd, "credentials");
    Status written = files::WriteAll(fd, credentials, "credentials");
    explicit_bzero(credentials.data(), credentials.size());
    if (!written) return {kExtendedError, written.error().Text()};
    if (::lseek(fd, 0, SEEK_SET) != 0) return {kExtendedError, errors::FromErrno("lseek", "credentials").Text()};

    Command cmd;
    cmd.path = o_.mountProgram;
    cmd.argv = {"mount.cifs", mountSource(*name), mountPoint, "-o", "credentials=/dev/fd/3,nosuid,nodev,noexec"};
    cmd.env = std::vector<std::string>{};
    cmd.out = Stream::kPipe;
    cmd.err = Stream::kMerge;
    cmd.inherit = {fd};
    auto [ctx, cancel] = WithTimeout(Context::Background(), kMountLimit);
    auto run = Run(ctx, cmd, RunOptions{.limit = kMountOutputLimit});
    cancel();
    (void)memfd.Close();
    if (!run) {
      ::rmdir(mountPoint.c_str());
      return {kExtendedError, run.error().Text()};
    }
    if (!run->exit.Success()) {
      ::rmdir(mountPoint.c_str());
      std::string said(text::TrimSpace(run->out));
      if (auto nl = said.find('\n'); nl != std::string::npos) said.resize(nl);
      if (said.empty()) said = run->exit.Check().error().Text();
      // mount error(13) is the server's "access denied" to the session
      // setup: the user name or the password is wrong (or the user may not
      // use the share).
      if (said.starts_with("mount error(13)")) {
        return {kLogonFailure,
                "неверное имя пользователя или пароль, либо у этого пользователя нет доступа к папке (mount.cifs: " +
                    said + ")"};
      }
      return {kExtendedError, "mount.cifs: " + said};
    }
    if (auto recorded = recordMount(*name, mountPoint, *before); !recorded.ok()) return recorded;
    std::lock_guard lock(holdsMu_);
    holds_[mountPoint] = std::move(**hold);
    return {};
  }

  ShareOutcome cancel(std::string_view root) override {
    auto name = parseShareRoot(root);
    if (!name) return {kNoNetOrBadPath, name.error().Text()};
    auto mounts = readMounts();
    if (!mounts) return mounts.error();
    const std::string mountPoint = mountPointOf(root);
    // The mount seen at our mount point for the share: the one on top.
    const mountEntry* top = nullptr;
    for (const mountEntry& e : *mounts) {
      if (e.mountPoint == mountPoint) top = &e;
    }
    if (!top || !isCifs(*top) || !sameSource(top->source, mountSource(*name))) {
      // Nothing of ours left to drop; a connection of the share elsewhere
      // is not ours.
      auto m = find(root, *mounts);
      if (!m) return {m.error().code, m.error().text};
      return {kExtendedError, "сетевая папка " + std::string(root) + " не отключена: " + notOursText(m->mountPoint)};
    }
    bool held = false;
    {
      std::lock_guard lock(holdsMu_);
      held = holds_.contains(mountPoint);
    }
    std::optional<files::File> taken;
    if (!held) {
      // Made by another run: only when no one holds it any more.
      auto hold = takeHold(mountPoint);
      if (hold && hold->has_value()) taken = std::move(*hold);
    }
    if (!provenOurs(cifsMountOf(*top), *mounts) || (!held && !taken)) {
      return {kExtendedError, "сетевая папка " + std::string(root) + " не отключена: " + notOursText(mountPoint)};
    }
    if (int err = o_.unmount(mountPoint); err != 0) {
      return {kExtendedError, errors::FromErrno(err, "umount", mountPoint).Text()};
    }
    forget(mountPoint);
    std::lock_guard lock(holdsMu_);
    holds_.erase(mountPoint);
    return {};
  }

  Result<std::string> localPath(std::string_view root) override {
    auto mounts = readMounts();
    if (!mounts) return Fail(mounts.error().text);
    auto m = find(root, *mounts);
    if (!m) {
      if (m.error().code == kNotConnected) {
        return Fail(errors::Tagged("сетевая папка " + std::string(root) + " не подключена", {errors::ErrNotExist}));
      }
      return Fail(m.error().text);
    }
    return m->mountPoint;
  }

 private:
  static bool isCifs(const mountEntry& e) { return e.type == "cifs" || e.type == "smb3"; }

  std::expected<std::vector<mountEntry>, ShareOutcome> readMounts() const {
    auto text = files::ReadFile(o_.mountinfo, kMaxMountinfoBytes);
    if (!text) return std::unexpected(ShareOutcome{kExtendedError, text.error().Text()});
    return parseMountinfo(*text);
  }

  std::expected<CifsMount, ShareOutcome> find(std::string_view root, const std::vector<mountEntry>& mounts) const {
    auto name = parseShareRoot(root);
    if (!name) return std::unexpected(ShareOutcome{kNoNetOrBadPath, name.error().Text()});
    const std::string wanted = mountSource(*name);
    for (const mountEntry& e : mounts) {
      if (!isCifs(e) || !sameSource(e.source, wanted)) continue;
      CifsMount m = cifsMountOf(e);
      // Only a mount that shows the share's root is the share's connection.
      auto at = cifsFolderOf(m, "/");
      if (!at) continue;
      m.mountPoint = std::move(*at);
      return m;
    }
    return std::unexpected(ShareOutcome{kNotConnected, "сетевая папка " + std::string(root) + " не подключена"});
  }

  // Whether `mountPoint` lies in our folder (its records and holds beside
  // it are ours to read); being there proves nothing about the mount.
  bool underBase(const std::string& mountPoint) const { return mountPoint.starts_with(o_.mountBase + "/"); }

  std::string notOursText(const std::string& mountPoint) const {
    return "подключение в " + text::Quote(mountPoint) +
           " не записано этой программой как сделанное ею, оно оставлено на месте";
  }

  std::string currentBoot() const {
    auto t = files::ReadFile(o_.bootId, 256);
    if (!t) return {};
    return std::string(text::TrimSpace(*t));
  }

  static std::string recordPath(const std::string& mountPoint) { return mountPoint + ".mount"; }

  // The record beside one of our mount points (a name directly in the
  // base): a regular file of this account's, not reached through a link.
  std::optional<cifsMountRecord> readRecord(const std::string& mountPoint) const {
    if (!underBase(mountPoint)) return std::nullopt;
    const std::string_view name = std::string_view(mountPoint).substr(o_.mountBase.size() + 1);
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    auto f = files::OpenRead(recordPath(mountPoint), {.follow = false});
    if (!f) return std::nullopt;
    struct stat st {};
    if (::fstat(f->fd(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
    std::string body;
    auto read = files::ReadChunks(
        *f,
        [&](std::string_view chunk) -> Status {
          body.append(chunk);
          return {};
        },
        kMaxRecordBytes);
    if (!read) return std::nullopt;
    cifsMountRecord r;
    if (!json::Unmarshal(body, r)) return std::nullopt;
    return r;
  }

  // Whether `m` is a mount this layer made: its record names its mount id,
  // its mount point and its source, in this boot, and nothing is mounted
  // over it at that place (an unmount there would take that instead).
  bool provenOurs(const CifsMount& m, const std::vector<mountEntry>& mounts) const {
    auto r = readRecord(m.mountPoint);
    if (!r) return false;
    const std::string boot = currentBoot();
    if (boot.empty() || r->boot != boot) return false;
    if (r->id < 0 || static_cast<uint64_t>(r->id) != m.id || r->mountPoint != m.mountPoint) return false;
    if (!sameSource(m.source, r->source)) return false;
    for (const mountEntry& e : mounts) {
      if (e.parent == m.id && e.mountPoint == m.mountPoint) return false;
    }
    return true;
  }

  // Records the mount of `name` that mount.cifs has just made at
  // `mountPoint` (the one there now that `before` did not list), durably;
  // a mount that cannot be recorded is taken down again.
  ShareOutcome recordMount(const ShareName& name, const std::string& mountPoint,
                           const std::vector<mountEntry>& before) {
    const std::string source = mountSource(name);
    auto now = readMounts();
    if (!now) return now.error();
    const mountEntry* made = nullptr;
    for (const mountEntry& e : *now) {
      if (e.mountPoint != mountPoint || !isCifs(e) || !sameSource(e.source, source)) continue;
      bool seen = false;
      for (const mountEntry& b : before) seen = seen || b.id == e.id;
      if (!seen) made = &e;
    }
    if (!made) {
      return {kExtendedError, "mount.cifs: подключение в " + text::Quote(mountPoint) +
                                  " не найдено в таблице монтирования, оно оставлено на месте"};
    }
    cifsMountRecord r{static_cast<int64_t>(made->id), mountPoint, source, currentBoot()};
    Status written = [&]() -> Status {
      if (r.boot.empty()) return Fail("не удалось прочитать " + text::Quote(o_.bootId));
      auto body = json::Marshal(r);
      if (!body) return Fail(body.error());
      return files::WriteFileAtomic(recordPath(mountPoint), *body, kRecordTemp);
    }();
    if (written) return {};
    // Not recorded: nothing later could prove it ours, so it goes now,
    // while this call knows it made it (it is the one on top there).
    if (int err = o_.unmount(mountPoint); err != 0) {
      return {kExtendedError, written.error().Text() + "; " + errors::FromErrno(err, "umount", mountPoint).Text()};
    }
    forget(mountPoint);
    return {kExtendedError, written.error().Text()};
  }

  // After our mount at `mountPoint` is gone: its record and its folder.
  void forget(const std::string& mountPoint) {
    (void)files::Remove(recordPath(mountPoint));
    ::rmdir(mountPoint.c_str());
  }

  // The lock on "<mountPoint>.lock", taken without waiting: the open file
  // that holds it, nothing when another process (or another hold of this
  // one) has it, or why it could not be judged.
  static Result<std::optional<files::File>> takeHold(const std::string& mountPoint) {
    const std::string path = mountPoint + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(errors::FromErrno("open", path));
    files::File file(fd, path);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      if (errno == EAGAIN || errno == EACCES) return std::optional<files::File>();
      return Fail(errors::FromErrno("fcntl", path));
    }
    return std::optional<files::File>(std::move(file));
  }

  // Takes down the leftover mount of `root`, if any, before `root` is
  // mounted at `mountPoint` (held by the caller). A connection of the share
  // that is not provably a leftover of ours stays, and the share is not
  // mounted beside it.
  ShareOutcome dropLeftover(std::string_view root, const std::string& mountPoint) {
    auto mounts = readMounts();
    if (!mounts) return mounts.error();
    auto m = find(root, *mounts);
    if (!m) return {};
    if (!provenOurs(*m, *mounts)) {
      std::string text = "сетевая папка " + std::string(root) + " уже подключена";
      if (underBase(m->mountPoint)) text += ": " + notOursText(m->mountPoint);
      return {kSessionCredentialConflict, text};
    }
    std::optional<files::File> other;
    if (m->mountPoint != mountPoint) {
      auto hold = takeHold(m->mountPoint);
      if (!hold) return {kExtendedError, hold.error().Text()};
      if (!hold->has_value())
        return {kSessionCredentialConflict, "сетевая папка " + std::string(root) + " уже подключена"};
      other = std::move(*hold);
    }
    if (int err = o_.unmount(m->mountPoint); err != 0) {
      return {kExtendedError, errors::FromErrno(err, "umount", m->mountPoint).Text()};
    }
    (void)files::Remove(recordPath(m->mountPoint));
    if (m->mountPoint != mountPoint) ::rmdir(m->mountPoint.c_str());
    return {};
  }

  std::string mountPointOf(std::string_view root) const {
    return o_.mountBase + "/" + sha256::Hex(text::ToLower(root)).substr(0, 24);
  }

  // The folder and its missing parents, 0700; an existing one must be a
  // real folder.
  static Status makePrivateFolder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(errors::FromErrno(ENOTDIR, "mkdir", path));
      return {};
    }
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto parent = makePrivateFolder(path.substr(0, slash)); !parent) return parent;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errors::FromErrno("mkdir", path));
    return {};
  }

  CifsOptions o_;
  // The holds of the mounts this object made, by mount point.
  std::mutex holdsMu_;
  std::map<std::string, files::File> holds_;
};

}  // namespace

NetworkLogin splitNetworkLogin(std::string_view login) {
  if (auto bs = login.find('\\'); bs != std::string_view::npos) {
    return {std::string(login.substr(0, bs)), std::string(login.substr(bs + 1))};
  }
  if (auto at = login.rfind('@'); at != std::string_view::npos) {
    return {std::string(login.substr(at + 1)), std::string(login.substr(0, at))};
  }
  return {{}, std::string(login)};
}

bool sameNetworkUser(std::string_view a, std::string_view b) {
  NetworkLogin x = splitNetworkLogin(a);
  NetworkLogin y = splitNetworkLogin(b);
  if (!text::EqualFold(x.user, y.user)) return false;
  return x.domain.empty() || y.domain.empty() || text::EqualFold(x.domain, y.domain);
}

Result<ShareName> parseShareRoot(std::string_view root) {
  if (!root.starts_with("\\\\")) return Fail("некорректный адрес сетевой папки");
  std::string_view rest = root.substr(2);
  size_t bs = rest.find('\\');
  if (bs == std::string_view::npos) return Fail("некорректный адрес сетевой папки");
  ShareName n{std::string(rest.substr(0, bs)), std::string(rest.substr(bs + 1))};
  if (n.server.empty() || n.share.empty() || n.share.find('\\') != std::string::npos) {
    return Fail("некорректный адрес сетевой папки");
  }
  return n;
}

Status checkShareRoot(std::string_view root) {
  auto n = parseShareRoot(root);
  if (!n) return Fail(n.error());
  if (unsafeForOption(n->server) || unsafeForOption(n->share)) return Fail("некорректный адрес сетевой папки");
  return {};
}

Status checkShareLogin(std::string_view login) {
  if (unsafeForOption(login)) return Fail("некорректное имя пользователя сетевой папки");
  return {};
}

Status checkSharePassword(std::string_view password) {
  if (password.find_first_of("\r\n") != std::string_view::npos) return Fail("некорректный пароль сетевой папки");
  return {};
}

std::optional<std::string> cifsFolderOf(const CifsMount& m, std::string_view sharePath) {
  auto trimmed = [](std::string_view p) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  const std::string_view root = trimmed(m.root);
  const std::string_view want = trimmed(sharePath);
  if (root.empty()) return want.empty() ? m.mountPoint : m.mountPoint + std::string(want);
  if (want != root && !(want.starts_with(root) && want[root.size()] == '/')) return std::nullopt;
  return m.mountPoint + std::string(want.substr(root.size()));
}

std::vector<CifsMount> parseCifsMounts(std::string_view mountinfo) {
  std::vector<CifsMount> out;
  for (const mountEntry& e : parseMountinfo(mountinfo)) {
    if (e.type == "cifs" || e.type == "smb3") out.push_back(cifsMountOf(e));
  }
  return out;
}

std::shared_ptr<NetworkShares> NewCifsShares(CifsOptions options) {
  return std::make_shared<cifsShares>(std::move(options));
}

std::shared_ptr<NetworkShares> NewCifsSharesForProcess() {
  CifsOptions o;
  o.canMount = ::geteuid() == 0;
  return NewCifsShares(std::move(o));
}

}  // namespace veltrin::platform
