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
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/child_process.hpp"
#include "selfupdate/stage.hpp"

namespace veltrin::selfupdate::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMarker = 128;

std::string Join(const std::string& dir, std::string_view name) { return (fs::path(dir) / name).string(); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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

Result<Fd> OpenStageHandle(const std::string& stage) {
  int fd = ::open(stage.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(errors::FromErrno("open", stage));
  return Fd(fd);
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

bool ReadAt(int fd, void* buf, std::size_t n, off_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    at += r;
  }
  return true;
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
    if (!ReadAt(fd, &ph, sizeof ph, static_cast<off_t>(h.e_phoff + uint64_t{i} * sizeof ph))) return false;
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
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Fail(errors::FromErrno("open", path));
  // Exactly owner-only: neither the umask nor a default ACL of the install
  // folder decides who may enter.
  if (::fchmod(dir.get(), 0700) != 0) return Fail(errors::FromErrno("chmod", path));
  if (auto s = SetMinimalAcl(dir.get(), 0700); !s) return s;
  std::string self = "/proc/self/fd/" + std::to_string(dir.get());
  if (acl_delete_def_file(self.c_str()) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return Fail(errors::FromErrno("acl_delete_def_file", path));
  }
  return {};
}

}  // namespace

Status MakeInstallerStage(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return Fail(errors::FromErrno("mkdir", path));
  if (auto s = ProtectStage(path); !s) {
    ::rmdir(path.c_str());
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
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return Fail(errors::FromErrno("open", path));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(errors::FromErrno("stat", path));
  if (!SameFile(before, st)) return Fail("Путь к каталогу подготовки изменён");
  int extended = acl_extended_fd(dir.get());
  if (extended < 0 && errno != ENOTSUP && errno != EOPNOTSUPP) return Fail(errors::FromErrno("acl", path));
  std::string self = "/proc/self/fd/" + std::to_string(dir.get());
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

namespace {

// Reads at most kMaxInstallerFile + 1 bytes of `fd`, giving each piece to `sink`.
Result<int64_t> ReadBounded(int fd, const std::string& path, const std::function<Status(std::string_view)>& sink) {
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  while (total <= kMaxInstallerFile) {
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(buf.size(), kMaxInstallerFile + 1 - total));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::FromErrno("read", path));
    if (n == 0) break;
    if (auto s = sink(std::string_view(buf.data(), static_cast<std::size_t>(n))); !s) return Fail(s.error());
    total += n;
  }
  return total;
}

}  // namespace

Result<sha256::Digest> CopyInstallerFile(const std::string& dst, const std::string& src, mode_t mode) {
  auto source = OpenInstallerFile(src);
  if (!source) return Fail(source.error());
  auto dest = files::CreateExclusive(dst, mode);
  if (!dest) return Fail(dest.error());
  sha256::Hasher hasher;
  std::vector<Error> errs;
  auto copied = ReadBounded(source->fd(), src, [&](std::string_view piece) -> Status {
    hasher.Update(piece);
    return dest->Write(piece);
  });
  if (!copied) {
    errs.push_back(copied.error());
  } else if (*copied == 0 || *copied > kMaxInstallerFile) {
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
  auto read = ReadBounded(file->fd(), file->path(), [&](std::string_view piece) -> Status {
    hasher.Update(piece);
    return {};
  });
  if (!read || *read < 1 || *read > kMaxInstallerFile || hasher.Finish() != digest) return Fail(mismatch);
  return file;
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

InstallerParent& InstallerParent::operator=(InstallerParent&& o) noexcept {
  if (this != &o) {
    Close();
    pidfd_ = o.pidfd_;
    o.pidfd_ = -1;
  }
  return *this;
}

Status InstallerParent::Wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::FromErrno("poll"));
    if (left.count() <= 0) return Fail("Истекло время ожидания завершения установленной версии");
  }
}

void InstallerParent::Close() {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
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
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return Fail(errors::FromErrno("open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(errors::FromErrno("stat", path));
  // The permission bits only: set-user-id and set-group-id are never carried
  // over to a file this process just wrote.
  const mode_t mode = st.st_mode & 0777;
  std::shared_ptr<void> acl;
  int extended = acl_extended_fd(fd.get());
  if (extended < 0 && errno != ENOTSUP && errno != EOPNOTSUPP) return Fail(errors::FromErrno("acl", path));
  if (extended == 1) {
    acl_t a = acl_get_fd(fd.get());
    if (a == nullptr) return Fail(errors::FromErrno("acl_get_fd", path));
    acl = std::shared_ptr<void>(a, [](void* p) { acl_free(p); });
  }
  return ApplyPermissions([mode, acl](const std::string& other) -> Status {
    Fd f(::open(other.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (f.get() < 0) return Fail(errors::FromErrno("open", other));
    if (acl) {
      if (acl_set_fd(f.get(), static_cast<acl_t>(acl.get())) != 0) return Fail(errors::FromErrno("acl_set_fd", other));
    } else if (auto s = SetMinimalAcl(f.get(), mode); !s) {
      return s;
    }
    if (::fchmod(f.get(), mode) != 0) return Fail(errors::FromErrno("chmod", other));
    return {};
  });
}

// ---------------------------------------------------------------------------
// Markers

Status WriteInstallerMarker(const std::string& stage, std::string_view name, std::string_view content) {
  auto dir = OpenStageHandle(stage);
  if (!dir) return Fail(dir.error());
  Fd f(OpenBeneath(dir->get(), name, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (f.get() < 0) return Fail(errors::FromErrno("open", Join(stage, name)));
  if (::fchmod(f.get(), 0600) != 0) return Fail(errors::FromErrno("chmod", Join(stage, name)));
  ssize_t n = ::write(f.get(), content.data(), content.size());
  if (n != static_cast<ssize_t>(content.size())) {
    if (n < 0) return Fail(errors::FromErrno("write", Join(stage, name)));
    return Fail(Error("write " + Join(stage, name) + ": short write"));
  }
  if (::fsync(f.get()) != 0) return Fail(errors::FromErrno("fsync", Join(stage, name)));
  return {};
}

Result<std::string> ReadInstallerMarker(const std::string& stage, std::string_view name) {
  auto dir = OpenStageHandle(stage);
  if (!dir) return Fail(dir.error());
  Fd f(OpenBeneath(dir->get(), name, O_RDONLY | O_NONBLOCK, 0));
  if (f.get() < 0) return Fail(errors::FromErrno("open", Join(stage, name)));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Fail(errors::FromErrno("stat", Join(stage, name)));
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxMarker)) {
    return Fail(Error("marker " + Join(stage, name) + " is not a small regular file"));
  }
  std::string out(kMaxMarker, '\0');
  std::size_t got = 0;
  while (got < kMaxMarker) {
    ssize_t n = ::read(f.get(), out.data() + got, kMaxMarker - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errors::FromErrno("read", Join(stage, name)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// ---------------------------------------------------------------------------
// Clearing and removal

void FinishInstallerStage(const std::string& stage, const std::string& token) {
  for (std::string_view name : {"download", "previous", "rejected", "confirmed"}) {
    std::error_code ec;
    fs::remove_all(Join(stage, name), ec);
  }
  (void)WriteInstallerMarker(stage, "cleanup", token);
}

void CleanupFromApplication(const std::string& stage, const std::string& token, std::chrono::milliseconds limit,
                            std::chrono::milliseconds every) {
  std::thread([stage, token, limit, every] {
    const auto until = std::chrono::steady_clock::now() + limit;
    bool cleared = false;
    while (std::chrono::steady_clock::now() < until && CheckInstallerStage(stage)) {
      if (!cleared) {
        auto marker = ReadInstallerMarker(stage, "cleanup");
        cleared = marker && *marker == token;
      }
      if (cleared) {
        std::error_code ec;
        fs::remove_all(stage, ec);
        if (!ec) return;
      }
      std::this_thread::sleep_for(every);
    }
  }).detach();
}

}  // namespace veltrin::selfupdate::detail
