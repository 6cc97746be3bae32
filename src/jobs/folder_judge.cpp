#include "jobs/folder_judge.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <acl/libacl.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/quote.hpp"
#include "core/sentence.hpp"
#include "jobs/system_profile.hpp"
#include "jobs/tasks.hpp"

namespace veltrin::jobs {

bool ChangeTrust::trusts(uid_t uid) const {
  return uid == 0 || std::find(users.begin(), users.end(), uid) != users.end();
}

std::string accountName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

namespace {

// mountinfo, utab and fstab escape a space, a tab, a newline and a backslash
// in a path as \ and three octal digits.
std::string unescapeMountField(std::string_view field) {
  auto octal = [&](size_t k) { return k < field.size() && field[k] >= '0' && field[k] <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(field[i]);
  }
  return out;
}

constexpr unsigned long kFuseMagic = 0x65735546ul;

// Write and search together: what renaming or creating an entry needs.
constexpr mode_t kOthersChange = S_IWOTH | S_IXOTH;
constexpr mode_t kGroupChange = S_IWGRP | S_IXGRP;

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The value of `name` among the comma-separated `options`: "" for the name
// alone, none when absent.
std::optional<std::string_view> optionOf(std::string_view options, std::string_view name) {
  size_t start = 0;
  while (start <= options.size()) {
    size_t comma = options.find(',', start);
    if (comma == std::string_view::npos) comma = options.size();
    std::string_view item = options.substr(start, comma - start);
    if (item == name) return std::string_view();
    if (item.size() > name.size() && item.starts_with(name) && item[name.size()] == '=') {
      return item.substr(name.size() + 1);
    }
    start = comma + 1;
  }
  return std::nullopt;
}

std::string readSmallFile(const std::string& path) {
  auto text = files::ReadFile(path, 1 << 22);
  return text ? *text : std::string();
}

std::optional<uid_t> uidOfName(std::string_view name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const std::string n(name);
  if (::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_uid;
  return std::nullopt;
}

std::optional<uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// What a disk or an image file holds, by its boot sector: "exfat", "ntfs",
// "vfat" or "" when it cannot be read or is none of them.
std::string bootSectorFormat(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  char boot[512] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) n = ::pread(fd, boot, sizeof boot, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof boot)) return {};
  const std::string_view sector(boot, sizeof boot);
  if (sector.substr(3, 8) == "EXFAT   ") return "exfat";
  if (sector.substr(3, 8) == "NTFS    ") return "ntfs";
  if (sector.substr(0x36, 3) == "FAT" || sector.substr(0x52, 5) == "FAT32") return "vfat";
  return {};
}

// The image file a loop device shows, "" for none.
std::string loopBackingFile(const std::string& device) {
  if (!device.starts_with("/dev/loop")) return {};
  std::string backing = readSmallFile("/sys/block/" + device.substr(5) + "/loop/backing_file");
  while (!backing.empty() && backing.back() == '\n') backing.pop_back();
  return !backing.empty() && backing.front() == '/' ? backing : std::string();
}

// The format a FUSE program of `owner`'s that shows `source` on
// `mountPoint` serves, by the program's name ("exfat" for exfat-fuse,
// "ntfs" for ntfs-3g); "" when no such program is seen. For a user who may
// not read the disk (a clerk and root's USB disk): the program's command
// line is readable where its disk is not.
std::string programFormat(const std::string& source, const std::string& mountPoint, uid_t owner) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    if (number(e->d_name) == std::nullopt) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != owner) continue;
    const std::string cmdline = readSmallFile(dir + "/cmdline");
    std::vector<std::string_view> args;
    for (size_t start = 0; start < cmdline.size();) {
      size_t end = cmdline.find('\0', start);
      if (end == std::string::npos) end = cmdline.size();
      args.emplace_back(cmdline.data() + start, end - start);
      start = end + 1;
    }
    if (args.empty() || std::find(args.begin(), args.end(), source) == args.end() ||
        std::find(args.begin(), args.end(), mountPoint) == args.end()) {
      continue;
    }
    std::string_view program = args.front().substr(args.front().rfind('/') + 1);
    if (program.find("exfat") != std::string_view::npos) {
      found = "exfat";
    } else if (program.find("ntfs") != std::string_view::npos) {
      found = "ntfs";
    } else if (program.find("fat") != std::string_view::npos) {
      found = "vfat";
    } else {
      continue;
    }
    break;
  }
  ::closedir(proc);
  return found;
}

// What the disk or image a FUSE file system shows from `source` holds: read
// from it, from a loop device's image, or told by the program that serves
// it; "" when none tells, or `source` is no disk nor image (a folder).
std::string diskFormatOf(const std::string& source, const std::string& mountPoint, uid_t programOwner) {
  if (source.empty() || source.front() != '/') return {};
  std::string format = bootSectorFormat(source);
  if (format.empty()) {
    if (std::string backing = loopBackingFile(source); !backing.empty()) format = bootSectorFormat(backing);
  }
  if (format.empty()) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
      format = programFormat(source, mountPoint, programOwner);
    }
  }
  return format;
}

// Who of the trusted users a mount helper's note or a desktop mount point
// names, or none.
bool trustedName(std::string_view name, const ChangeTrust& trust) {
  auto uid = uidOfName(name);
  return uid && trust.trusts(*uid);
}

// The user a desktop disk service mounted `point` for: the <user> of
// /media/<user>/<name> or /run/media/<user>/<name>; "" when the point says
// none.
std::string desktopMountUser(const std::string& point) {
  for (std::string_view base : {"/media/", "/run/media/"}) {
    if (!point.starts_with(base)) continue;
    std::string_view rest = std::string_view(point).substr(base.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos || slash == 0) return {};
    return std::string(rest.substr(0, slash));
  }
  return {};
}

}  // namespace

// The mount table as the judge reads it (mountinfo) and the notes on its
// mounts: the mount helper's (utab) and, under the strict rule, the file
// system table's.
struct MountTable {
  struct Facts {
    std::string mountPoint, fsType, source, superOptions;
  };
  // A mount point and its options as a note gives them.
  struct Note {
    std::string mountPoint, options;
  };
  std::map<uint64_t, Facts> mounts;  // by mount id
  std::vector<Note> helperNotes;     // utab
  std::vector<Note> tableNotes;      // fstab, read only under the strict rule

  static MountTable read(bool strict) {
    MountTable out;
    const std::string text = readSmallFile("/proc/thread-self/mountinfo");
    for (std::string_view line : splitLines(text)) {
      auto f = splitFields(line);
      // id parent major:minor root mount-point options [optional...] - type source super-options
      size_t dash = 6;
      while (dash < f.size() && f[dash] != "-") ++dash;
      if (f.size() < 5 || dash + 2 >= f.size()) continue;
      auto id = number(f[0]);
      if (!id) continue;
      out.mounts[*id] = Facts{unescapeMountField(f[4]), std::string(f[dash + 1]), unescapeMountField(f[dash + 2]),
                              dash + 3 < f.size() ? std::string(f[dash + 3]) : std::string()};
    }
    const std::string utab = readSmallFile("/run/mount/utab");
    for (std::string_view line : splitLines(utab)) {
      Note note;
      for (std::string_view field : splitFields(line)) {
        if (field.starts_with("TARGET=")) note.mountPoint = unescapeMountField(field.substr(7));
        if (field.starts_with("OPTS=")) note.options = field.substr(5);
      }
      out.helperNotes.push_back(std::move(note));
    }
    if (strict) {
      const std::string fstab = readSmallFile("/etc/fstab");
      for (std::string_view line : splitLines(fstab)) {
        auto f = splitFields(line);
        if (f.size() < 4 || f[0].starts_with("#")) continue;
        out.tableNotes.push_back(Note{unescapeMountField(f[1]), std::string(f[3])});
      }
    }
    return out;
  }
};

namespace {

// Why an untrusted user can have put the file system `m` where it is, or can
// change what it holds: null when none can.
const char* controlledBy(const MountTable::Facts& m, const MountTable& table, const ChangeTrust& trust) {
  for (const MountTable::Note& note : table.helperNotes) {
    if (note.mountPoint != m.mountPoint) continue;
    const std::string_view options = note.options;
    // A user's own mount (the mount helper notes who).
    if (auto user = optionOf(options, "user"); user && (user->empty() || !trustedName(*user, trust))) return kUserMount;
    // A desktop disk service mounts a disk for the user who asked, under
    // that user's folder; that user can unmount and rewrite it.
    if (auto helper = optionOf(options, "uhelper"); helper && *helper == "udisks2") {
      const std::string user = desktopMountUser(m.mountPoint);
      if (user.empty() || !trustedName(user, trust)) return kUserMount;
    }
  }
  for (const MountTable::Note& note : table.tableNotes) {
    if (note.mountPoint != m.mountPoint) continue;
    for (const char* name : {"user", "users", "owner", "group"}) {
      if (optionOf(note.options, name)) return kUserMount;
    }
  }
  // A disk image, behind a loop device or read by a FUSE program itself
  // (ntfs-3g over an image file): whoever can write the image changes the
  // disk.
  std::string image = loopBackingFile(m.source);
  struct stat source {};
  if (image.empty() && m.source.starts_with("/") && !m.source.starts_with("/dev/") &&
      ::stat(m.source.c_str(), &source) == 0 && S_ISREG(source.st_mode)) {
    image = m.source;
  }
  if (!image.empty()) {
    struct stat st {};
    if (::lstat(image.c_str(), &st) == 0) {
      if (!trust.trusts(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return kUserMount;
      if (trust.strict) {
        auto judged = trustedBackupObject(image, false, false);
        if (!judged && !errors::Is(judged.error(), errors::ErrNotExist)) return kUserMount;
      }
    }
  } else if (m.source.starts_with("/dev/")) {
    struct stat st {};
    if (::stat(m.source.c_str(), &st) == 0 && (!trust.trusts(st.st_uid) || (st.st_mode & S_IWOTH) != 0)) {
      return kUserMount;
    }
  }
  return nullptr;
}

}  // namespace

Status ChangeJudge::mount(const files::File& handle, const std::string& p) {
  auto found = refusal(handle, p);
  if (!found) return Fail(found.error());
  if (!*found) return {};
  Error err = errors::Wrap(Error((*found)->why), (*found)->where);
  // A FUSE file system refused for what it is gets the way out that works
  // on it (mount options, the folder it shows, another disk).
  if ((*found)->why == kFuseFolder) {
    const std::optional<uid_t> clerk = trust_.users.empty() ? std::nullopt : std::optional<uid_t>(trust_.users.front());
    if (auto facts = MountFactsOf(handle)) {
      if (std::string remedy = FileSystemRemedy(*facts, p, clerk); !remedy.empty()) {
        err = errors::WithUserText(err, {}, text::Sentence(remedy) + ".");
      }
    }
  }
  return Fail(err);
}

Result<std::optional<ChangeJudge::Refusal>> ChangeJudge::refusal(const files::File& handle, const std::string& p) {
  struct statfs fs {};
  if (::fstatfs(handle.fd(), &fs) != 0) return Fail(errors::FromErrno("statfs", p));
  const bool fuse = static_cast<unsigned long>(fs.f_type) == kFuseMagic;
  struct statx stx {};
  if (::statx(handle.fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) {
    return Fail(errors::FromErrno("statx", p));
  }
  // Without the mount's facts a FUSE file system cannot be told apart.
  if ((stx.stx_mask & STATX_MNT_ID) == 0) {
    if (fuse && trust_.strict) return Refusal{p, kFuseFolder};
    return std::nullopt;
  }
  if (!judged_.insert(stx.stx_mnt_id).second) return std::nullopt;
  if (!mounts_) mounts_ = std::make_shared<const MountTable>(MountTable::read(trust_.strict));
  auto it = mounts_->mounts.find(stx.stx_mnt_id);
  if (it == mounts_->mounts.end()) {
    if (fuse && trust_.strict) return Refusal{p, kFuseFolder};
    return std::nullopt;
  }
  const MountTable::Facts& m = it->second;
  // Every FUSE file system (fuse, fuseblk, fuse.<program>) reports the FUSE
  // magic number.
  if (fuse) {
    // The program runs for the user the kernel notes; another user's program
    // shows and stores whatever it likes.
    auto owner = optionOf(m.superOptions, "user_id");
    auto uid = owner ? number(*owner) : std::nullopt;
    if (!uid || *uid > UINT32_MAX || !trust_.trusts(static_cast<uid_t>(*uid))) return Refusal{m.mountPoint, kUserMount};
    // Without the kernel's checks the program alone decides who may write,
    // whatever rights it shows, once other users may reach it at all.
    if (optionOf(m.superOptions, "allow_other") && !optionOf(m.superOptions, "default_permissions")) {
      return Refusal{m.mountPoint, kFuseFolder};
    }
    // Root writes only onto a disk: any other FUSE file system's data lies
    // wherever its program takes it from (a user's folder, another computer).
    // An image file holding a disk counts as a loop device over it would.
    if (trust_.strict && m.fsType != "fuseblk" &&
        (m.source.starts_with("/dev/") || bootSectorFormat(m.source).empty())) {
      return Refusal{m.mountPoint, kFuseFolder};
    }
  }
  if (const char* why = controlledBy(m, *mounts_, trust_)) return Refusal{m.mountPoint, why};
  return std::nullopt;
}

namespace {

// One reading of the user database's local file, kept while it stays the
// same (a status is polled), with the verdicts given over it.
struct userList {
  std::string text;      // /etc/passwd as read
  bool fromFile = true;  // false: the file could not be read; the database is walked
  // Whether the database can list all its users: only the local files (and
  // the system's own dynamic users) can; a directory service may not.
  bool complete = true;
  // The system's dynamic and home-directory users come from systemd: each
  // has a group of its own with its uid's number.
  bool systemd = false;
  std::mutex mu;
  std::unordered_map<std::string, std::string> verdicts;  // by group, trusted users and members
};

// Which sources the user database has: whether every one of them lists its
// users, and whether the system's own dynamic and home-directory users are
// among them.
struct userSources {
  bool complete = true;
  bool systemd = false;
};
userSources sourcesOfUsers() {
  userSources out;
  const std::string conf = readSmallFile("/etc/nsswitch.conf");
  for (std::string_view line : splitLines(conf)) {
    // "passwd:" and its sources, with or without a blank after the colon
    // ("passwd:files sss" is read the same by the C library).
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = splitFields(line.substr(0, colon));
    if (key.size() != 1 || key[0] != "passwd") continue;
    auto f = splitFields(line.substr(colon + 1));
    for (size_t i = 0; i < f.size(); ++i) {
      std::string_view source = f[i];
      if (source.starts_with("#")) break;
      if (source.starts_with("[")) continue;
      if (source == "systemd") {
        out.systemd = true;
      } else if (source != "files" && source != "compat") {
        out.complete = false;
      }
    }
  }
  return out;
}

std::mutex userListMu;

struct userListCache {
  std::shared_ptr<userList> list;
  struct stat passwd {};
  struct stat nsswitch {};
  std::chrono::steady_clock::time_point readAt;
};
userListCache& cache() {
  static userListCache c;
  return c;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::shared_ptr<userList> currentUsers() {
  std::lock_guard lock(userListMu);
  userListCache& c = cache();
  struct stat passwdFile {
  }, nsswitchFile{};
  ::stat("/etc/passwd", &passwdFile);
  ::stat("/etc/nsswitch.conf", &nsswitchFile);
  const auto now = std::chrono::steady_clock::now();
  if (c.list && sameFile(passwdFile, c.passwd) && sameFile(nsswitchFile, c.nsswitch) &&
      now - c.readAt < std::chrono::seconds(10)) {
    return c.list;
  }
  auto list = std::make_shared<userList>();
  const userSources sources = sourcesOfUsers();
  list->complete = sources.complete;
  list->systemd = sources.systemd;
  // The local file read as it is (the files source lists exactly its
  // lines): far cheaper than walking every source of a large database.
  if (auto text = files::ReadFile("/etc/passwd", 1 << 28)) {
    list->text = std::move(*text);
  } else {
    list->fromFile = false;
    list->systemd = false;
  }
  c.list = std::move(list);
  c.passwd = passwdFile;
  c.nsswitch = nsswitchFile;
  c.readAt = now;
  return c.list;
}

// The account of one passwd line as (name, uid, gid); false when the line
// is not one.
bool accountOf(std::string_view line, std::string_view& name, uint32_t& uid, uint32_t& gid) {
  auto num = [](std::string_view t, uint32_t& out) {
    auto v = t.size() <= 10 ? number(t) : std::nullopt;
    if (!v || *v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(*v);
    return true;
  };
  if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') return false;
  const size_t c1 = line.find(':');
  const size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
  const size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
  const size_t c4 = c3 == std::string_view::npos ? c3 : line.find(':', c3 + 1);
  if (c4 == std::string_view::npos || c1 == 0) return false;
  if (!num(line.substr(c2 + 1, c3 - c2 - 1), uid) || !num(line.substr(c3 + 1, c4 - c3 - 1), gid)) return false;
  name = line.substr(0, c1);
  return true;
}

// Calls `f` with the account of every line of `text` in whose first field
// `needle` starts.
template <typename F>
void linesOf(std::string_view text, const std::string& needle, F&& f) {
  size_t from = 0;
  while (from < text.size()) {
    const void* at = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    if (!at) return;
    const size_t hit = static_cast<size_t>(static_cast<const char*>(at) - text.data());
    from = hit + 1;
    const size_t lineStart = hit == 0                                              ? 0
                             : text.rfind('\n', hit - 1) == std::string_view::npos ? 0
                                                                                   : text.rfind('\n', hit - 1) + 1;
    if (text.substr(lineStart, hit - lineStart).find(':') != std::string_view::npos) continue;
    size_t lineEnd = text.find('\n', hit);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view name;
    uint32_t uid = 0, gid = 0;
    if (accountOf(text.substr(lineStart, lineEnd - lineStart), name, uid, gid)) f(name, uid, gid);
  }
}

// Every account of the list as (name, uid, gid); "+" and "-" lines (compat's
// other services) give `foreign`.
template <typename F>
void eachAccount(const userList& list, F&& f, bool& foreign) {
  if (!list.fromFile) {
    std::lock_guard lock(userListMu);  // getpwent walks one list per process
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* next = nullptr;
    ::setpwent();
    while (::getpwent_r(&pw, buf.data(), buf.size(), &next) == 0 && next) f(next->pw_name, next->pw_uid, next->pw_gid);
    ::endpwent();
    return;
  }
  std::string_view text = list.text;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    if (!line.empty() && (line.front() == '+' || line.front() == '-')) foreign = true;
    std::string_view name;
    uint32_t uid = 0, gid = 0;
    if (accountOf(line, name, uid, gid)) f(name, uid, gid);
  }
}

}  // namespace

void ForgetUserList() {
  std::lock_guard lock(userListMu);
  cache().list.reset();
}

namespace {

std::string quotedList(const std::vector<std::string>& names, size_t more) {
  constexpr size_t kShown = 3;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i) out += ", ";
    out += text::Quote(names[i]);
  }
  const size_t rest = names.size() + more > kShown ? names.size() + more - kShown : 0;
  if (rest > 0) out += fmt::format(" и ещё {}", rest);
  return out;
}

// Why the group `gid` that may write counts, or "" when it holds nobody
// untrusted.
std::string groupWriters(gid_t gid, const std::vector<uid_t>& trusted) {
  auto isTrusted = [&](uid_t u) { return std::find(trusted.begin(), trusted.end(), u) != trusted.end(); };
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  int rc = 0;
  while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found) return fmt::format("{} с номером {}, состав которой неизвестен", kGroupWritersPhrase, gid);
  const auto users = currentUsers();
  // The same group, members and trusted users give the same verdict while
  // the user list stays the same.
  std::string key = fmt::format("{}:{}", gid, found->gr_name);
  for (uid_t u : trusted) key += fmt::format(",{}", u);
  key += ':';
  for (char** p = found->gr_mem; p && *p; ++p) (key += *p) += ',';
  {
    std::lock_guard lock(users->mu);
    if (auto it = users->verdicts.find(key); it != users->verdicts.end()) return it->second;
  }
  // One pass over the accounts: those whose primary group this is, and the
  // listed members' numbers.
  std::unordered_map<std::string_view, bool> members;  // name -> seen in the list
  for (char** p = found->gr_mem; p && *p; ++p) members.emplace(*p, false);
  std::vector<std::string> others;
  bool foreign = false;
  constexpr size_t kSoughtByName = 16;
  if (users->fromFile && members.size() <= kSoughtByName) {
    // Few names to find: the lines that name this group as primary and the
    // members' own lines are sought in the text rather than every line
    // parsed.
    const std::string& t = users->text;
    // The fourth field of each line compared as text: no line is parsed
    // unless it names this group.
    const std::string wanted = std::to_string(gid);
    const char* p = t.data();
    const char* const end = t.data() + t.size();
    while (p < end) {
      const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!eol) eol = end;
      if (*p == '+' || *p == '-') foreign = true;  // compat's lines of another service
      const char* field = p;
      for (int k = 0; k < 3 && field; ++k) {
        field = static_cast<const char*>(std::memchr(field, ':', static_cast<size_t>(eol - field)));
        if (field) ++field;
      }
      if (field && static_cast<size_t>(eol - field) > wanted.size() && field[wanted.size()] == ':' &&
          std::memcmp(field, wanted.data(), wanted.size()) == 0) {
        std::string_view name;
        uint32_t uid = 0, primary = 0;
        if (accountOf(std::string_view(p, static_cast<size_t>(eol - p)), name, uid, primary) && primary == gid &&
            !isTrusted(uid)) {
          others.emplace_back(name);
        }
      }
      p = eol + 1;
    }
    for (auto& [name, seen] : members) {
      linesOf(users->text, fmt::format("{}:", name), [&](std::string_view n, uid_t uid, gid_t) {
        if (n != name) return;
        seen = true;
        if (!isTrusted(uid)) others.emplace_back(n);
      });
    }
  } else {
    eachAccount(
        *users,
        [&](std::string_view name, uid_t uid, gid_t primary) {
          const bool member = !members.empty() && [&] {
            auto it = members.find(name);
            if (it == members.end()) return false;
            it->second = true;
            return true;
          }();
          if ((member || primary == gid) && !isTrusted(uid)) others.emplace_back(name);
        },
        foreign);
  }
  bool complete = users->complete && !foreign;
  // Members the list never named: a directory service that does not
  // enumerate, or an account that is gone. Either way none is trusted unless
  // the database names a trusted uid for it; a few are looked up.
  size_t unnamed = 0;
  constexpr size_t kLookedUp = 3;
  size_t lookedUp = 0;
  for (char** p = found->gr_mem; p && *p; ++p) {
    if (members[*p]) continue;
    if (lookedUp >= kLookedUp) {
      ++unnamed;
      continue;
    }
    ++lookedUp;
    auto uid = uidOfName(*p);
    if (uid && !users->systemd) complete = false;
    if (!uid || !isTrusted(*uid)) others.emplace_back(*p);
  }
  // systemd's own users (dynamic ones, home-directory ones) each have a group
  // of their own with their uid's number, in the ranges systemd keeps.
  const bool systemdRange = (gid >= 60001 && gid <= 60513) || (gid >= 61184 && gid <= 65519);
  if (users->systemd && systemdRange) {
    // A user of systemd's whose primary group this is has its number.
    std::vector<char> pbuf(16384);
    passwd pw{};
    passwd* same = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(gid), &pw, pbuf.data(), pbuf.size(), &same) == 0 && same &&
        same->pw_gid == gid && !isTrusted(same->pw_uid)) {
      others.emplace_back(same->pw_name);
    }
  }
  std::string verdict;
  if (!others.empty() || unnamed > 0) {
    std::sort(others.begin(), others.end());
    others.erase(std::unique(others.begin(), others.end()), others.end());
    verdict = fmt::format("{} {}, в которой есть и другие пользователи: {}", kGroupWritersPhrase,
                          text::Quote(found->gr_name), quotedList(others, unnamed));
  } else if (!complete) {
    // Users whose primary group this is may exist unlisted: only a trusted
    // user's own private group (its name and number that user's) is known
    // to hold nobody else.
    std::vector<char> pbuf(16384);
    passwd pw{};
    passwd* own = nullptr;
    if (!(::getpwnam_r(found->gr_name, &pw, pbuf.data(), pbuf.size(), &own) == 0 && own && own->pw_gid == gid &&
          isTrusted(own->pw_uid))) {
      verdict = fmt::format("{} {}, всех участников которой система не перечисляет", kGroupWritersPhrase,
                            text::Quote(found->gr_name));
    }
  }
  std::lock_guard lock(users->mu);
  if (users->verdicts.size() > 256) users->verdicts.clear();
  users->verdicts.emplace(std::move(key), verdict);
  return verdict;
}

struct AccessList {
  acl_t acl = nullptr;
  ~AccessList() {
    if (acl) acl_free(acl);
  }
};

// Whether an entry grants what is asked: write and search (changing
// entries), or search alone (reaching them).
bool grants(acl_permset_t perms, bool searchOnly) {
  if (searchOnly) return acl_get_perm(perms, ACL_EXECUTE) == 1;
  return acl_get_perm(perms, ACL_WRITE) == 1 && acl_get_perm(perms, ACL_EXECUTE) == 1;
}

// Who may change entries by the access list: the owning group's, the named
// users' and groups' (each cut by the mask) and everyone's write and search.
struct writerSet {
  bool others = false;
  bool owningGroup = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

// With `searchOnly`, who may search the folder (reach its entries) instead.
Result<writerSet> writersOf(const std::string& object, const std::string& path, const struct stat& st,
                            bool searchOnly = false) {
  writerSet w;
  AccessList acl{acl_get_file(object.c_str(), ACL_TYPE_ACCESS)};
  if (!acl.acl) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) {
      return Fail(errors::FromErrno("acl_get_file", path));
    }
    // No access lists here: the mode bits are the whole story.
    const mode_t others = searchOnly ? S_IXOTH : kOthersChange, group = searchOnly ? S_IXGRP : kGroupChange;
    w.others = (st.st_mode & others) == others;
    w.owningGroup = (st.st_mode & group) == group;
    return w;
  }
  bool maskChanges = true;
  struct named {
    acl_tag_t tag;
    id_t id;
  };
  std::vector<named> entries;
  bool groupObj = false;
  acl_entry_t entry;
  for (int r = acl_get_entry(acl.acl, ACL_FIRST_ENTRY, &entry); r == 1;
       r = acl_get_entry(acl.acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) {
      return Fail(errors::FromErrno("acl_get_entry", path));
    }
    switch (tag) {
      case ACL_MASK: maskChanges = grants(perms, searchOnly); break;
      case ACL_OTHER: w.others = grants(perms, searchOnly); break;
      case ACL_GROUP_OBJ: groupObj = grants(perms, searchOnly); break;
      case ACL_USER:
      case ACL_GROUP:
        if (grants(perms, searchOnly)) {
          void* q = acl_get_qualifier(entry);
          if (!q) return Fail(errors::FromErrno("acl_get_qualifier", path));
          entries.push_back({tag, tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q)});
          acl_free(q);
        }
        break;
      default: break;
    }
  }
  w.owningGroup = groupObj && maskChanges;
  if (maskChanges) {
    for (const named& n : entries) {
      if (n.tag == ACL_USER)
        w.users.push_back(static_cast<uid_t>(n.id));
      else
        w.groups.push_back(static_cast<gid_t>(n.id));
    }
  }
  return w;
}

Result<std::string> judgeWriters(const std::string& object, const std::string& path, const struct stat& st,
                                 bool stickyGuards, const ChangeTrust& trust) {
  if (stickyGuards && (st.st_mode & S_ISVTX) != 0) return std::string();
  auto w = writersOf(object, path, st);
  if (!w) return Fail(w.error());
  if (w->others) return std::string("запись разрешена всем пользователям компьютера");
  std::vector<uid_t> trusted = trust.users;
  trusted.push_back(0);
  trusted.push_back(st.st_uid);
  for (uid_t u : w->users) {
    if (std::find(trusted.begin(), trusted.end(), u) == trusted.end()) {
      return fmt::format("запись разрешена пользователю {}", text::Quote(accountName(u)));
    }
  }
  std::vector<gid_t> groups = w->groups;
  if (w->owningGroup) groups.insert(groups.begin(), st.st_gid);
  for (gid_t g : groups) {
    if (std::string why = groupWriters(g, trusted); !why.empty()) return why;
  }
  return std::string();
}

// Whether a user besides the trusted ones (root, `trust`'s users) may
// search the folder: its owner when untrusted, everyone, a named user, or a
// group holding another user.
Result<bool> admitsOthers(const std::string& object, const std::string& path, const struct stat& st,
                          const ChangeTrust& trust) {
  if (!trust.trusts(st.st_uid)) return true;
  auto w = writersOf(object, path, st, true);
  if (!w) return Fail(w.error());
  if (w->others) return true;
  std::vector<uid_t> trusted = trust.users;
  trusted.push_back(0);
  for (uid_t u : w->users) {
    if (std::find(trusted.begin(), trusted.end(), u) == trusted.end()) return true;
  }
  std::vector<gid_t> groups = w->groups;
  if (w->owningGroup) groups.insert(groups.begin(), st.st_gid);
  for (gid_t g : groups) {
    if (!groupWriters(g, trusted).empty()) return true;
  }
  return false;
}

}  // namespace

Result<std::string> ChangeJudge::writers(const files::File& handle, const std::string& path, const struct stat& st,
                                         bool stickyGuards) {
  return judgeWriters(fmt::format("/proc/self/fd/{}", handle.fd()), path, st, stickyGuards, trust_);
}

bool othersMayWrite(const std::string& path, const struct stat& st, uid_t uid) {
  auto who = ChangeJudge({.users = {uid}, .strict = false}).writersAt(path, st, false);
  return !who || !who->empty();
}

Result<std::string> ChangeJudge::writersAt(const std::string& path, const struct stat& st, bool stickyGuards) {
  return judgeWriters(path, path, st, stickyGuards, trust_);
}

Result<AboveVerdict> judgeFoldersAbove(const std::string& path, const ChangeTrust& trust) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(errors::FromErrno("realpath", path));
  const std::string clean = real.get();
  ChangeJudge judge(trust);
  int rootFd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Fail(errors::FromErrno("open", "/"));
  files::File cur(rootFd, "/");
  std::string at = "/";
  std::string closedBy;  // the folder above that no other user may search
  size_t start = 1;
  for (;;) {
    auto refused = judge.refusal(cur, at);
    if (!refused) return Fail(refused.error());
    if (*refused) return AboveVerdict{(*refused)->where, (*refused)->why, AboveVerdict::Kind::mount};
    if (start >= clean.size()) break;
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    const std::string name = clean.substr(start, slash - start);
    start = slash + 1;
    const std::string child = at == "/" ? "/" + name : at + "/" + name;
    int fd = ::openat(cur.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(errors::FromErrno("open", child));
    files::File next(fd, child);
    auto above = cur.Stat();
    auto below = next.Stat();
    if (!above) return Fail(above.error());
    if (!below) return Fail(below.error());
    // A folder no other user may search keeps them from everything below
    // it (a desktop disk's /media/<user>, 0750 for that user alone): only
    // the file systems below are judged from here on.
    if (closedBy.empty()) {
      auto admits = admitsOthers(fmt::format("/proc/self/fd/{}", cur.fd()), at, *above, trust);
      if (!admits) return Fail(admits.error());
      if (!*admits) closedBy = at;
    }
    if (!closedBy.empty()) {
      if (!S_ISDIR(below->st_mode)) return Fail(errors::FromErrno(ENOTDIR, "open", child));
      cur = std::move(next);
      at = child;
      continue;
    }
    // Who can rename or replace `child` in `at`: its owner, and its writers
    // unless the sticky bit keeps them to entries of their own.
    if (!trust.trusts(above->st_uid)) {
      return AboveVerdict{at, fmt::format("папка принадлежит пользователю {}", text::Quote(accountName(above->st_uid))),
                          AboveVerdict::Kind::owner, above->st_uid};
    }
    const bool sticky = (above->st_mode & S_ISVTX) != 0;
    const bool guarded = sticky && trust.trusts(below->st_uid);
    if (!guarded) {
      auto who = judge.writers(cur, at, *above, false);
      if (!who) return Fail(who.error());
      if (!who->empty()) {
        // Under the sticky bit only the entry's owner may rename it: the
        // folder at fault is the entry another user owns, not the shared
        // folder (/tmp) that holds it.
        if (sticky) {
          return AboveVerdict{child,
                              fmt::format("папка принадлежит пользователю {}", text::Quote(accountName(below->st_uid))),
                              AboveVerdict::Kind::owner, below->st_uid};
        }
        return AboveVerdict{at, *who, AboveVerdict::Kind::writers, above->st_uid};
      }
    }
    if (!S_ISDIR(below->st_mode)) return Fail(errors::FromErrno(ENOTDIR, "open", child));
    cur = std::move(next);
    at = child;
  }
  AboveVerdict none;
  // The folder itself, too, when no other user may search it.
  if (closedBy.empty()) {
    auto st = cur.Stat();
    if (!st) return Fail(st.error());
    auto admits = admitsOthers(fmt::format("/proc/self/fd/{}", cur.fd()), at, *st, trust);
    if (!admits) return Fail(admits.error());
    if (!*admits) closedBy = at;
  }
  none.closedBy = std::move(closedBy);
  return none;
}

namespace {

std::optional<MountFacts> factsOfMount(uint64_t id) {
  const MountTable table = MountTable::read(false);
  auto it = table.mounts.find(id);
  if (it == table.mounts.end()) return std::nullopt;
  MountFacts out{.mountPoint = it->second.mountPoint,
                 .fsType = it->second.fsType,
                 .source = it->second.source,
                 .superOptions = it->second.superOptions};
  if (out.fsType == "fuseblk" || out.fsType == "fuse" || out.fsType.starts_with("fuse.")) {
    auto owner = optionOf(out.superOptions, "user_id");
    auto uid = owner ? number(*owner) : std::nullopt;
    out.diskFormat = diskFormatOf(out.source, out.mountPoint, uid && *uid <= UINT32_MAX ? static_cast<uid_t>(*uid) : 0);
  }
  return out;
}

// The name people know a disk's format by, "" for one that keeps rights.
std::string modelessFormat(const MountFacts& m) {
  if (m.fsType == "exfat" || m.diskFormat == "exfat") return "exFAT";
  if (m.fsType == "vfat" || m.fsType == "msdos" || m.diskFormat == "vfat") return "FAT";
  if (m.fsType == "ntfs3" || m.fsType == "ntfs") return "NTFS";
  return {};
}

}  // namespace

std::optional<MountFacts> MountFactsOf(const files::File& handle) {
  struct statx stx {};
  if (::statx(handle.fd(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0) {
    return std::nullopt;
  }
  return factsOfMount(stx.stx_mnt_id);
}

std::optional<MountFacts> MountFactsAt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  files::File handle(fd, path);
  return MountFactsOf(handle);
}

namespace {

// How a file system keeps who may change its folders.
enum class rightsKeeping {
  disk,          // owners and rights on the disk: chmod works
  ntfsNoRights,  // ntfs-3g without "permissions": its options and its own checks
  mountOptions,  // exFAT, FAT, the kernel's NTFS: the mount options alone
  view,          // a FUSE view of something else (bindfs, a network file system)
};

rightsKeeping keepingOf(const MountFacts& m) {
  const bool kernelChecks = optionOf(m.superOptions, "default_permissions").has_value();
  // A FUSE program over a disk or its image (ntfs-3g, exfat-fuse): without
  // the kernel's checks rights are the program's own (ntfs-3g without
  // "permissions").
  if (m.fsType == "fuseblk" || !m.diskFormat.empty()) {
    if (m.diskFormat == "exfat" || m.diskFormat == "vfat") return rightsKeeping::mountOptions;
    return kernelChecks ? rightsKeeping::disk : rightsKeeping::ntfsNoRights;
  }
  if (!modelessFormat(m).empty()) return rightsKeeping::mountOptions;
  if (m.fsType == "fuse" || m.fsType.starts_with("fuse.")) return rightsKeeping::view;
  return rightsKeeping::disk;
}

}  // namespace

bool KeepsRights(const MountFacts& m) { return keepingOf(m) == rightsKeeping::disk; }

std::string FileSystemRemedy(const MountFacts& m, const std::string& folder, std::optional<uid_t> clerk,
                             bool anotherFolder) {
  const rightsKeeping keeping = keepingOf(m);
  if (keeping == rightsKeeping::disk) {
    if (clerk) return {};
    return fmt::format("выполните chmod 755 {}, чтобы писать в неё мог только администратор", text::Quote(folder));
  }
  // A FUSE view of another folder shows that folder's files with rights of
  // its own making.
  if (keeping == rightsKeeping::view) {
    if (!anotherFolder) return {};
    struct stat shown {};
    if (!m.source.empty() && m.source.front() == '/' && ::stat(m.source.c_str(), &shown) == 0 &&
        S_ISDIR(shown.st_mode)) {
      return fmt::format(
          "папку показывает программа FUSE из папки {}: выберите саму папку {} или папку на обычном "
          "диске",
          text::Quote(m.source), text::Quote(m.source));
    }
    return "папку показывает программа FUSE, а не диск: выберите папку на обычном диске";
  }
  // Whose the disk's files become by the mount options: root's, or the
  // clerk's with the clerk's own group.
  std::string owner = "uid=0,gid=0";
  if (clerk) {
    gid_t gid = *clerk;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(*clerk, &pw, buf.data(), buf.size(), &found) == 0 && found) gid = found->pw_gid;
    owner = fmt::format("uid={},gid={}", *clerk, gid);
  }
  const std::string mountAs = fmt::format("с параметрами {},umask=022", owner);
  const std::string who = clerk ? "попросите администратора подключить" : "подключите";
  if (keeping == rightsKeeping::ntfsNoRights) {
    return fmt::format(
        "диск NTFS подключён без хранения прав, и chmod на нём ничего не меняет: {} его с параметром permissions "
        "(права папок тогда хранятся на диске) или {}{}",
        who, mountAs, anotherFolder ? ", либо выберите папку на другом диске" : "");
  }
  return fmt::format(
      "на диске {} нет прав и владельцев папок, их задают параметры подключения, и chmod на нём ничего не меняет: "
      "{} диск {}{}",
      modelessFormat(m), who, mountAs, anotherFolder ? " или выберите папку на другом диске" : "");
}

}  // namespace veltrin::jobs
