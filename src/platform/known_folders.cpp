#include "platform/known_folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/build_settings.hpp"

namespace veltrin::platform {
namespace {

std::string EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool IsAbsolute(const std::string& p) { return !p.empty() && p.front() == '/'; }

std::string AccountHome(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || found->pw_dir == nullptr) {
    return {};
  }
  return found->pw_dir;
}

}  // namespace

Status CheckPrivateFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Fail(errors::FromErrno("lstat", path));
  if (!S_ISDIR(st.st_mode)) return Fail(path + " не является каталогом");
  if (st.st_uid != uid) return Fail(path + " принадлежит другому пользователю");
  if ((st.st_mode & 077) != 0) return Fail(path + " доступен другим пользователям");
  return {};
}

KnownFolders::MachineFolders KnownFolders::MachineFolders::BuiltIn() {
  MachineFolders m;
  m.programFiles = settings::kProgramFilesDir;
  m.programFilesX86 = settings::kProgramFilesX86Dir;
  m.programData = settings::kProgramDataDir;
  m.windows = settings::kWindowsDir;
  m.system = settings::kSystemDir;
  m.configKeyFile = settings::kConfigKeyFile;
  return m;
}

std::optional<std::string> KnownFolders::ProgramFilesX86() const {
  if (machine_.programFilesX86.empty()) return std::nullopt;
  return machine_.programFilesX86;
}

KnownFolders KnownFolders::FromProcess(MachineFolders machine) {
  Environment env;
  env.uid = getuid();
  if (geteuid() == 0) {
    // Root started from a user's session (sudo -E and the like) keeps that
    // user's variables: its folders are its own account's, never theirs.
    env.uid = 0;
    env.home = AccountHome(0);
  } else {
    env.xdgConfigHome = EnvOrEmpty("XDG_CONFIG_HOME");
    env.home = EnvOrEmpty("HOME");
    if (env.home.empty()) env.home = AccountHome(env.uid);
  }
  env.xdgRuntimeDir = EnvOrEmpty("XDG_RUNTIME_DIR");
  env.tmpdir = EnvOrEmpty("TMPDIR");
  return KnownFolders(std::move(env), std::move(machine));
}

Result<std::string> KnownFolders::UserConfig() const {
  if (!env_.xdgConfigHome.empty()) {
    if (!IsAbsolute(env_.xdgConfigHome)) return Fail("путь в $XDG_CONFIG_HOME не абсолютный");
    return env_.xdgConfigHome;
  }
  if (env_.home.empty()) return Fail("не заданы ни $XDG_CONFIG_HOME, ни $HOME");
  if (!IsAbsolute(env_.home)) return Fail("путь в $HOME не абсолютный");
  return env_.home + "/.config";
}

Result<std::string> KnownFolders::Home() const {
  if (!IsAbsolute(env_.home)) return Fail("не удалось определить домашний каталог пользователя");
  return env_.home;
}

std::string KnownFolders::Temp() const {
  if (IsAbsolute(env_.tmpdir)) return env_.tmpdir;
  return "/tmp";
}

namespace {

// Makes `dir` (mode 0700) unless it exists, then checks that it is `uid`'s
// alone.
Result<std::string> PrivateFolderAt(const std::string& dir, uid_t uid) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(errors::Wrap(errors::FromErrno("mkdir", dir), "личный каталог времени выполнения"));
  }
  if (auto s = CheckPrivateFolder(dir, uid); !s)
    return Fail(errors::Wrap(s.error(), "личный каталог времени выполнения"));
  return dir;
}

// Whether users other than `uid` (and root) can create names in `dir`. A
// link there is judged by the folder it leads to, as long as the link
// itself is `uid`'s or root's (nobody else could have made it point
// elsewhere): ~/.cache may lead to a folder of the user's own on another
// disk.
bool SharedFolder(const std::string& dir, uid_t uid, const KnownFolders::FolderWriters& othersMayWrite) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return true;
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != uid && st.st_uid != 0) return true;
    if (stat(dir.c_str(), &st) != 0) return true;
  }
  if (!S_ISDIR(st.st_mode)) return true;
  if (st.st_uid != uid && st.st_uid != 0) return true;
  return othersMayWrite ? othersMayWrite(dir, st, uid) : (st.st_mode & 022) != 0;
}

}  // namespace

Result<std::string> KnownFolders::UserRuntime(const FolderWriters& othersMayWrite) const {
  if (IsAbsolute(env_.xdgRuntimeDir) && CheckPrivateFolder(env_.xdgRuntimeDir, env_.uid)) {
    return env_.xdgRuntimeDir;
  }
  // pkexec and sudo drop $XDG_RUNTIME_DIR; the folder may still be there.
  if (IsAbsolute(machine_.runUser)) {
    std::string system = machine_.runUser + "/" + std::to_string(env_.uid);
    if (CheckPrivateFolder(system, env_.uid)) return system;
  }
  if (env_.uid == 0) {
    if (!IsAbsolute(machine_.rootRuntime)) return Fail("личный каталог времени выполнения: не задан");
    return PrivateFolderAt(machine_.rootRuntime, 0);
  }
  if (!SharedFolder(Temp(), env_.uid, othersMayWrite))
    return PrivateFolderAt(Temp() + "/veltrin-" + std::to_string(env_.uid), env_.uid);
  auto home = Home();
  if (!home) return Fail(errors::Wrap(home.error(), "личный каталог времени выполнения"));
  const std::string cache = *home + "/.cache";
  if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(errors::Wrap(errors::FromErrno("mkdir", cache), "личный каталог времени выполнения"));
  }
  if (struct stat st{};
      lstat(cache.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != env_.uid && st.st_uid != 0) {
    return Fail("личный каталог времени выполнения: " + cache + " — ссылка, созданная другим пользователем");
  }
  // Another user's folder here means $HOME is that user's, not this one's.
  if (struct stat st{}; stat(cache.c_str(), &st) == 0 && st.st_uid != env_.uid && st.st_uid != 0) {
    return Fail("личный каталог времени выполнения: " + cache +
                " принадлежит другому пользователю: проверьте, что $HOME указывает на ваш домашний каталог");
  }
  if (SharedFolder(cache, env_.uid, othersMayWrite)) {
    return Fail("личный каталог времени выполнения: " + cache + " доступен на запись другим пользователям");
  }
  return PrivateFolderAt(cache + "/veltrin-runtime", env_.uid);
}

}  // namespace veltrin::platform
