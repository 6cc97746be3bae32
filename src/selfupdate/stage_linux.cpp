#include <acl/libacl.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "core/files_fault.hpp"
#include "platform/child_process.hpp"
#include "selfupdate/stage.hpp"

namespace veltrin::selfupdate::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMarker = 128;

std::string Join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// openat2 beneath `dir` with no link followed anywhere on the way.
int OpenBeneath(int dir, std::string_view name, uint64_t flags, mode_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC | O_NOFOLLOW;
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string n(name);
  return static_cast<int>(::syscall(SYS_openat2, dir, n.c_str(), &how, sizeof how));
}

Result<files::File> OpenStageHandle(const std::string& stage) {
  int fd = ::open(stage.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", stage));
  return files::File(fd, stage);
}

// A folder's or file's ACL reduced to what its mode bits say.
Status SetMinimalAcl(int fd, mode_t mode) {
  acl_t acl = acl_from_mode(mode);
  if (acl == nullptr) return Fail(errors::FromErrno("acl_from_mode"));
  int rc = acl_set_fd(fd, acl);
  int saved = errno;
  acl_free(acl);
  if (rc != 0 && saved != ENOTSUP && saved != EOPNOTSUPP) return Fail(errors::FromErrno(saved, "acl_set_fd"));
  return {};
}

struct ElfInfo {
  unsigned char cls = 0;
  unsigned char data = 0;
  uint16_t type = 0;
  uint16_t machine = 0;
  bool interp = false;
};

bool ReadAt(int fd, void* buf, std::size_t n, uint64_t at) {
  return files::ReadAt(fd, buf, n, at, "package").has_value();
}

template <typename Ehdr, typename Phdr>
bool ReadElf(int fd, ElfInfo& info) {
  Ehdr h{};
  if (!ReadAt(fd, &h, sizeof h, 0)) return false;
  info.type = h.e_type;
  info.machine = h.e_machine;
  if (h.e_phnum == 0) return true;
  if (h.e_phentsize != sizeof(Phdr) || h.e_phnum > 4096) return false;
  for (uint16_t i = 0; i < h.e_phnum; ++i) {
    Phdr ph{};
    if (!ReadAt(fd, &ph, sizeof ph, h.e_phoff + uint64_t{i} * sizeof ph)) return false;
    if (ph.p_type == PT_INTERP) info.interp = true;
  }
  return true;
}

std::optional<ElfInfo> ParseElf(int fd) {
  unsigned char ident[EI_NIDENT];
  if (!ReadAt(fd, ident, sizeof ident, 0)) return std::nullopt;
  if (std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  ElfInfo info;
  info.cls = ident[EI_CLASS];
  info.data = ident[EI_DATA];
  // Every architecture of the table is little-endian; the fields below are
  // read in the host's order, which is little-endian on each of them.
  if (info.data != ELFDATA2LSB) return info;
  if (info.cls == ELFCLASS64) {
    if (!ReadElf<Elf64_Ehdr, Elf64_Phdr>(fd, info)) return std::nullopt;
  } else if (info.cls == ELFCLASS32) {
    if (!ReadElf<Elf32_Ehdr, Elf32_Phdr>(fd, info)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return info;
}

}  // namespace

std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// ---------------------------------------------------------------------------
// Stage folder

namespace {

Status ProtectStage(const std::string& path) {
  files::File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path);
  if (!dir.IsOpen()) return Fail(errors::FromErrno("open", path));
  // Exactly owner-only: neither the umask nor a default ACL of the install
  // folder decides who may enter.
  if (::fchmod(dir.fd(), 0700) != 0) return Fail(errors::FromErrno("chmod", path));
  if (auto s = SetMinimalAcl(dir.fd(), 0700); !s) return s;
  std::string self = "/proc/self/fd/" + std::to_string(dir.fd());
  if (acl_delete_def_file(self.c_str()) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return Fail(errors::FromErrno("acl_delete_def_file", path));
  }
  return {};
}

}  // namespace

Status MakeInstallerStage(const std::string& path) {
  if (auto s = files::MakeDir(path, 0700); !s) return s;
  if (auto s = ProtectStage(path); !s) {
    (void)files::Remove(path);  // the error reported is the protection's
    return s;
  }
  return {};
}

Status CheckInstallerStage(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Fail(errors::FromErrno("lstat", path));
  if (!S_ISDIR(before.st_mode)) return Fail("Ожидался каталог подготовки обновления");
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr || path != resolved) {
    return Fail("Путь к каталогу подготовки изменён");
  }
  files::File dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), path);
  if (!dir.IsOpen()) return Fail(errors::FromErrno("open", path));
  auto statted = dir.Stat();
  if (!statted) return Fail(statted.error());
  const struct stat& st = *statted;
  if (!SameFile(before, st)) return Fail("Путь к каталогу подготовки изменён");
  int extended = acl_extended_fd(dir.fd());
  if (extended < 0 && errno != ENOTSUP && errno != EOPNOTSUPP) return Fail(errors::FromErrno("acl", path));
  std::string self = "/proc/self/fd/" + std::to_string(dir.fd());
  acl_t def = acl_get_file(self.c_str(), ACL_TYPE_DEFAULT);
  int defaultEntries = 0;
  if (def != nullptr) {
    acl_entry_t e;
    for (int r = acl_get_entry(def, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(def, ACL_NEXT_ENTRY, &e)) {
      ++defaultEntries;
    }
    acl_free(def);
  }
  if ((st.st_mode & 077) != 0 || extended == 1 || defaultEntries > 0) {
    return Fail("Каталог подготовки Linux использует небезопасные разрешения");
  }
  if (st.st_uid != ::geteuid()) return Fail("Каталог подготовки обновления не принадлежит текущему пользователю");
  return {};
}

Result<InstallerLayout> InstallationAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return Fail("Ожидался установленный исполняемый файл Linux");
  }
  return InstallerLayout{path, path};
}

Result<InstallerLayout> CurrentInstallerLayout() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(errors::FromErrno(ec.value(), "readlink", "/proc/self/exe"));
  // The running file gone from its name: another update (or a person)
  // replaced or removed the program since this process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (const std::string text = self.string(); text.ends_with(kDeleted)) {
    const std::string dir = fs::path(text.substr(0, text.size() - kDeleted.size())).parent_path().string();
    return Fail(errors::WithCause(
        "Программа в папке «" + dir +
            "» тем временем обновлена или заменена другим пользователем. Ничего не изменено: перезапустите программу",
        errors::FromErrno(ENOENT, "realpath", text)));
  }
  fs::path resolved = fs::canonical(self, ec);
  if (ec) return Fail(errors::FromErrno(ec.value(), "realpath", self.string()));
  return InstallationAt(resolved.string());
}

// ---------------------------------------------------------------------------
// Files

Result<files::File> OpenInstallerFile(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 ||
      before.st_size > kMaxInstallerFile) {
    return Fail("Ожидался обычный файл допустимого размера");
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(errors::FromErrno("open", path));
  files::File file(fd, path);
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !SameFile(before, after)) return Fail("Файл изменился при открытии");
  return file;
}

Result<sha256::Digest> CopyInstallerFile(const std::string& dst, const std::string& src, mode_t mode) {
  auto source = OpenInstallerFile(src);
  if (!source) return Fail(source.error());
  auto dest = files::CreateExclusive(dst, mode);
  if (!dest) return Fail(dest.error());
  sha256::Hasher hasher;
  std::vector<Error> errs;
  auto copied =
      files::CopyFile(*source, *dest, kMaxInstallerFile, [&](std::string_view piece) { hasher.Update(piece); });
  if (!copied && errors::Is(copied.error(), files::ErrTooLarge)) {
    errs.emplace_back("Недопустимый размер файла обновления");
  } else if (!copied) {
    errs.push_back(copied.error());
  } else if (*copied == 0) {
    errs.emplace_back("Недопустимый размер файла обновления");
  }
  if (auto s = dest->Sync(); !s) errs.push_back(s.error());
  if (auto s = dest->Close(); !s) errs.push_back(s.error());
  if (auto s = source->Close(); !s) errs.push_back(s.error());
  if (!errs.empty()) return Fail(errors::Join(std::move(errs)));
  return hasher.Finish();
}

Result<files::File> VerifiedInstallerPackage(const std::string& stage, const sha256::Digest& digest) {
  const Error mismatch("Контрольная сумма подготовленного пакета обновления не совпадает");
  auto file = OpenInstallerFile(Join(stage, "download"));
  if (!file) return Fail(file.error());
  sha256::Hasher hasher;
  auto read = files::ReadChunks(
      *file,
      [&](std::string_view piece) -> Status {
        hasher.Update(piece);
        return {};
      },
      kMaxInstallerFile);
  if (!read || *read < 1 || hasher.Finish() != digest) return Fail(mismatch);
  return file;
}

namespace {

// The SHA-256 of an open installer file read to its end (at most 512 MiB),
// and the count of bytes read.
Result<std::pair<sha256::Digest, int64_t>> HashOpen(const files::File& file) {
  sha256::Hasher hasher;
  auto read = files::ReadChunks(
      file,
      [&](std::string_view piece) -> Status {
        hasher.Update(piece);
        return {};
      },
      kMaxInstallerFile);
  if (!read) return Fail(read.error());
  return std::pair{hasher.Finish(), static_cast<int64_t>(*read)};
}

}  // namespace

Result<InstalledRecord> RecordOf(const std::string& path) {
  auto file = OpenInstallerFile(path);
  if (!file) return Fail(file.error());
  auto st = file->Stat();
  if (!st) return Fail(st.error());
  auto hashed = HashOpen(*file);
  if (!hashed) return Fail(hashed.error());
  if (hashed->second != st->st_size) return Fail("Файл изменился при открытии");
  return InstalledRecord{st->st_dev, st->st_ino, hashed->second, hashed->first};
}

std::string FormatRecord(const InstalledRecord& r) {
  return std::to_string(static_cast<uint64_t>(r.dev)) + ":" + std::to_string(static_cast<uint64_t>(r.ino)) + ":" +
         std::to_string(r.size) + ":" + sha256::ToHex(r.digest);
}

std::optional<InstalledRecord> ParseRecord(std::string_view text) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (fields.size() != 4 || fields[3].size() != 64) return std::nullopt;
  uint64_t numbers[3]{};
  for (int i = 0; i < 3; ++i) {
    const std::string_view f = fields[static_cast<std::size_t>(i)];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), numbers[i]);
    if (f.empty() || ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  }
  InstalledRecord r;
  r.dev = static_cast<dev_t>(numbers[0]);
  r.ino = static_cast<ino_t>(numbers[1]);
  if (numbers[2] < 1 || numbers[2] > static_cast<uint64_t>(kMaxInstallerFile)) return std::nullopt;
  r.size = static_cast<int64_t>(numbers[2]);
  for (std::size_t i = 0; i < r.digest.size(); ++i) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(fields[3].data() + 2 * i, fields[3].data() + 2 * i + 2, value, 16);
    if (ec != std::errc() || end != fields[3].data() + 2 * i + 2) return std::nullopt;
    r.digest[i] = static_cast<unsigned char>(value);
  }
  return r;
}

bool HoldsRecorded(const std::string& path, const InstalledRecord& r) {
  auto file = OpenInstallerFile(path);
  if (!file) return false;
  auto st = file->Stat();
  if (!st || st->st_size != r.size) return false;
  auto hashed = HashOpen(*file);
  return hashed && hashed->second == r.size && hashed->first == r.digest;
}

Status CheckInstallerExecutable(int fd, std::string_view arch) {
  struct Row {
    std::string_view arch;
    uint16_t machine;
    unsigned char cls;
    std::string_view name;
  };
  static constexpr Row kRows[] = {
      {"386", EM_386, ELFCLASS32, "x86"},
      {"amd64", EM_X86_64, ELFCLASS64, "x64"},
      {"arm64", EM_AARCH64, ELFCLASS64, "ARM64"},
  };
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (r.arch == arch) row = &r;
  }
  if (row == nullptr) return Fail("Архитектура установленной сборки Linux не поддерживает обновление");
  auto elf = ParseElf(fd);
  if (!elf) return Fail("Пакет обновления Linux не является исполняемым файлом ELF");
  // A program, not a shared library: a fixed-address executable, or a
  // position-independent one that names its program interpreter.
  bool program = elf->type == ET_EXEC || (elf->type == ET_DYN && elf->interp);
  if (elf->data != ELFDATA2LSB || elf->cls != row->cls || elf->machine != row->machine || !program) {
    return Fail("Для обновления Linux ожидается исполняемый файл " + std::string(row->name));
  }
  return {};
}

Status PrepareInstallerPackage(const std::string& stage, const sha256::Digest& digest) {
  auto file = VerifiedInstallerPackage(stage, digest);
  if (!file) return Fail(file.error());
  return CheckInstallerExecutable(file->fd(), BuildArchitecture());
}

// ---------------------------------------------------------------------------
// Parent watch

Status InstallerParent::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_.fd(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::FromErrno("poll"));
    if (left.count() <= 0) return Fail("Истекло время ожидания завершения установленной версии");
  }
}

Result<InstallerParent> WatchInstallerParent(pid_t pid, const std::string& installed) {
  auto pidfd = platform::OpenPidfd(pid);
  if (!pidfd) return Fail("Не удалось открыть задачу ожидания прежней версии");
  InstallerParent parent(*pidfd);
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char image[PATH_MAX];
  ssize_t n = ::readlink(exe.c_str(), image, sizeof image);
  struct stat running {};
  bool statted = n > 0 && ::stat(exe.c_str(), &running) == 0;
  // The process behind the handle still lives, so /proc/<pid> was its own.
  if (n <= 0 || ::syscall(SYS_pidfd_send_signal, *pidfd, 0, nullptr, 0) != 0) {
    return Fail("Не удалось проверить путь установленной версии");
  }
  struct stat target {};
  if (!statted || ::stat(installed.c_str(), &target) != 0 || !SameFile(running, target)) {
    return Fail("Помощник получил путь к другому приложению");
  }
  return parent;
}

// ---------------------------------------------------------------------------
// Permissions

Result<ApplyPermissions> InstallerPermissions(const std::string& path) {
  files::File fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), path);
  if (!fd.IsOpen()) return Fail(errors::FromErrno("open", path));
  auto statted = fd.Stat();
  if (!statted) return Fail(statted.error());
  const struct stat& st = *statted;
  // The permission bits only: set-user-id and set-group-id are never carried
  // over to a file this process just wrote.
  const mode_t mode = st.st_mode & 0777;
  const gid_t group = st.st_gid;
  std::shared_ptr<void> acl;
  int extended = acl_extended_fd(fd.fd());
  if (extended < 0 && errno != ENOTSUP && errno != EOPNOTSUPP) return Fail(errors::FromErrno("acl", path));
  if (extended == 1) {
    acl_t a = acl_get_fd(fd.fd());
    if (a == nullptr) return Fail(errors::FromErrno("acl_get_fd", path));
    acl = std::shared_ptr<void>(a, [](void* p) { acl_free(p); });
  }
  return ApplyPermissions([mode, group, acl](const std::string& other) -> Status {
    if (int err = files::fault::Point(files::fault::Step::kWrite, other)) {
      return Fail(errors::FromErrno(err, "chmod", other));
    }
    files::File f(::open(other.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK), other);
    if (!f.IsOpen()) return Fail(errors::FromErrno("open", other));
    // The group of a shared install (root:lab) stays the file's group. A
    // user outside that group cannot give it; the file then has the user's
    // own group, which the mode below treats as the old group was treated.
    if (::fchown(f.fd(), static_cast<uid_t>(-1), group) != 0 && errno != EPERM) {
      return Fail(errors::FromErrno("chown", other));
    }
    if (acl) {
      if (acl_set_fd(f.fd(), static_cast<acl_t>(acl.get())) != 0) return Fail(errors::FromErrno("acl_set_fd", other));
    } else if (auto s = SetMinimalAcl(f.fd(), mode); !s) {
      return s;
    }
    if (::fchmod(f.fd(), mode) != 0) return Fail(errors::FromErrno("chmod", other));
    return {};
  });
}

// ---------------------------------------------------------------------------
// Markers

Status WriteInstallerMarker(const std::string& stage, std::string_view name, std::string_view content) {
  auto dir = OpenStageHandle(stage);
  if (!dir) return Fail(dir.error());
  const std::string path = Join(stage, name);
  if (int err = files::fault::Point(files::fault::Step::kCreate, path)) {
    return Fail(errors::FromErrno(err, "open", path));
  }
  files::File f(OpenBeneath(dir->fd(), name, O_WRONLY | O_CREAT | O_EXCL, 0600), path);
  if (!f.IsOpen()) return Fail(errors::FromErrno("open", path));
  if (::fchmod(f.fd(), 0600) != 0) return Fail(errors::FromErrno("chmod", path));
  if (auto s = f.Write(content); !s) return s;
  if (auto s = f.Sync(); !s) return s;
  if (auto s = f.Close(); !s) return s;
  // The marker's name is durable too: a power cut after a confirmation
  // must not take it back.
  return files::SyncDir(stage);
}

Result<std::string> ReadInstallerMarker(const std::string& stage, std::string_view name) {
  auto dir = OpenStageHandle(stage);
  if (!dir) return Fail(dir.error());
  const std::string path = Join(stage, name);
  files::File f(OpenBeneath(dir->fd(), name, O_RDONLY | O_NONBLOCK, 0), path);
  if (!f.IsOpen()) return Fail(errors::FromErrno("open", path));
  auto st = f.Stat();
  if (!st) return Fail(st.error());
  const Error notSmall("marker " + path + " is not a small regular file");
  if (!S_ISREG(st->st_mode) || st->st_size > static_cast<off_t>(kMaxMarker)) return Fail(notSmall);
  std::string out;
  auto read = files::ReadChunks(
      f,
      [&](std::string_view piece) -> Status {
        out.append(piece);
        return {};
      },
      kMaxMarker);
  if (!read) {
    if (errors::Is(read.error(), files::ErrTooLarge)) return Fail(notSmall);
    return Fail(read.error());
  }
  return out;
}

// ---------------------------------------------------------------------------
// Clearing and removal

namespace {

// The record of the installed file goes first (and durably): a stage cut
// off while it is removed is then one of copies only, which a later start
// removes without touching the program, whatever else was still in it.
Status ForgetRecord(const std::string& stage) {
  auto removed = files::Remove(Join(stage, "installed"));
  if (!removed) return errors::Is(removed.error(), errors::ErrNotExist) ? Status{} : removed;
  return files::SyncDir(stage);
}

}  // namespace

Status RemoveStageFolder(const std::string& stage) {
  if (auto s = ForgetRecord(stage); !s) return s;
  return files::RemoveAll(stage);
}

Status FinishInstallerStage(const std::string& stage, const std::string& token) {
  // Best effort: the helper is finishing and has no one left to report to.
  // Without the "cleanup" marker the application leaves the stage in place.
  // Everything but the helper copy goes (the helper still runs from it),
  // a backup copy cut off under its temporary name included.
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != kHelperName) names.push_back(name);
  }
  const std::string dir = fs::path(stage).parent_path().string();
  auto failed = [&](const Error& err) -> Status {
    return Fail(errors::WithCause(
        "Не удалось удалить каталог подготовки обновления «" + stage + "»: " + FolderTrouble(err, dir), err));
  };
  // The rest stays as the record describes it.
  if (auto s = ForgetRecord(stage); !s) return failed(s.error());
  std::vector<Error> errs;
  for (const std::string& name : names) {
    if (auto s = files::RemoveAll(Join(stage, name)); !s) errs.push_back(s.error());
  }
  if (auto s = WriteInstallerMarker(stage, "cleanup", token); !s) errs.push_back(s.error());
  if (!errs.empty()) return failed(errs.front());
  return {};
}

Settled SettleStage(const std::string& stage, const std::string& token, const std::string& target) {
  if (auto s = CheckInstallerStage(stage); !s) return {Settled::kForeign, {}, s};
  const std::string previous = Join(stage, "previous");
  const std::string dir = fs::path(target).parent_path().string();
  auto trouble = [&](const std::string& head, const Error& err) -> Status {
    return Fail(errors::WithCause(head + ": " + FolderTrouble(err, dir), err));
  };
  // A stage that could not go after a rollback does not undo the rollback:
  // the previous version is in place and is told with the failure.
  auto removed = [&](Settled::Kind kind, std::string version, Status note = {}) -> Settled {
    if (auto s = RemoveStageFolder(stage); !s) {
      Status why = trouble("Не удалось удалить каталог подготовки обновления «" + stage + "»", s.error());
      return {kind == Settled::kRolledBack ? kind : Settled::kKept, std::move(version), note ? why : note};
    }
    return {kind, std::move(version), std::move(note)};
  };
  struct stat now {};
  const bool installed = ::lstat(target.c_str(), &now) == 0;
  if (!installed && errno != ENOENT) {
    return {Settled::kKept,
            {},
            trouble("Не удалось проверить файл программы «" + target + "»", errors::FromErrno("lstat", target))};
  }

  auto recordText = ReadInstallerMarker(stage, "installed");
  const std::optional<InstalledRecord> record = recordText ? ParseRecord(*recordText) : std::nullopt;
  if (!record) {
    // The swap records the installed file before it makes the backup and
    // before it touches the install path: without a record the stage holds
    // copies only.
    if (installed) return removed(Settled::kRemoved, {});
    return {Settled::kKept, {}, Fail("Резервная копия обновления не подтверждена: " + stage)};
  }
  // The installed program is still (or again) in place: the swap never
  // happened, or was undone.
  if (installed && S_ISREG(now.st_mode) && HoldsRecorded(target, *record)) {
    return removed(Settled::kRemoved, {});
  }
  auto job = ReadInstallerMarker(stage, "installing");
  std::string version;
  if (job && job->starts_with(token + ":")) version = job->substr(token.size() + 1);
  auto confirmed = ReadInstallerMarker(stage, "confirmed");
  if (installed && job && confirmed && *confirmed == *job) return removed(Settled::kRemoved, {});
  // Is the file at the install path the one this stage put there?
  auto replacementText = ReadInstallerMarker(stage, "replacement");
  const std::optional<InstalledRecord> replacement = replacementText ? ParseRecord(*replacementText) : std::nullopt;
  const bool ours = installed && replacement && now.st_dev == replacement->dev && now.st_ino == replacement->ino &&
                    HoldsRecorded(target, *replacement);
  if (installed && !ours) {
    // Another program was installed there since; this stage's backup is of
    // no use to it.
    return removed(Settled::kRemoved, {});
  }
  // The unconfirmed new version (or nothing) is at the install path: the
  // previous version goes back, but only a backup proven whole.
  if (!HoldsRecorded(previous, *record)) {
    // No whole backup: the new version, complete, stays; a cut-off copy is
    // of no use to anyone.
    if (installed) return removed(Settled::kRemoved, {});
    return {Settled::kKept, {}, Fail("Резервная копия обновления не подтверждена: " + previous)};
  }
  Status back = installed ? files::MoveReplace(previous, target) : files::MoveNoReplace(previous, target);
  if (!back) {
    // What the install path holds decides what is told: a rename done and
    // its folder flush failed is a rollback, whose flush is in doubt.
    if (HoldsRecorded(target, *record)) {
      return removed(
          Settled::kRolledBack, version,
          trouble("Предыдущая версия восстановлена, но папку программы не удалось записать на диск", back.error()));
    }
    return {Settled::kKept,
            {},
            trouble("Не удалось вернуть предыдущую версию. Резервная копия сохранена: " + previous, back.error()),
            true};
  }
  return removed(Settled::kRolledBack, version);
}

void CleanupFromApplication(const std::string& stage, const std::string& token, std::function<bool()> settleIfFree,
                            std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  std::thread([stage, token, settleIfFree = std::move(settleIfFree), limit, every] {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool cleared = false;
    while (std::chrono::steady_clock::now() < until && CheckInstallerStage(stage)) {
      if (!cleared) {
        auto marker = ReadInstallerMarker(stage, "cleanup");
        cleared = marker && *marker == token;
      }
      if (cleared && RemoveStageFolder(stage)) return;
      // The helper holds the update lock until it ends: a free lock with an
      // uncleared stage is a helper that died on the way.
      if (!cleared && settleIfFree && settleIfFree()) return;
      std::this_thread::sleep_for(every);
    }
  }).detach();
}

}  // namespace veltrin::selfupdate::detail
