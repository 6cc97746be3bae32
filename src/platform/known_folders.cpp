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
  m.program_files = settings::kProgramFilesDir;
  m.program_files_x86 = settings::kProgramFilesX86Dir;
  m.program_data = settings::kProgramDataDir;
  m.windows = settings::kWindowsDir;
  m.system = settings::kSystemDir;
  m.config_key_file = settings::kConfigKeyFile;
  return m;
}

std::optional<std::string> KnownFolders::ProgramFilesX86() const {
  if (machine_.program_files_x86.empty()) return std::nullopt;
  return machine_.program_files_x86;
}

KnownFolders KnownFolders::FromProcess(MachineFolders machine) {
  Environment env;
  env.uid = getuid();
  env.xdg_config_home = EnvOrEmpty("XDG_CONFIG_HOME");
  env.home = EnvOrEmpty("HOME");
  if (env.home.empty()) env.home = AccountHome(env.uid);
  env.xdg_runtime_dir = EnvOrEmpty("XDG_RUNTIME_DIR");
  env.tmpdir = EnvOrEmpty("TMPDIR");
  return KnownFolders(std::move(env), std::move(machine));
}

Result<std::string> KnownFolders::UserConfig() const {
  if (!env_.xdg_config_home.empty()) {
    if (!IsAbsolute(env_.xdg_config_home)) return Fail("путь в $XDG_CONFIG_HOME не абсолютный");
    return env_.xdg_config_home;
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

Result<std::string> KnownFolders::UserRuntime() const {
  if (IsAbsolute(env_.xdg_runtime_dir) && CheckPrivateFolder(env_.xdg_runtime_dir, env_.uid)) {
    return env_.xdg_runtime_dir;
  }
  std::string dir = Temp() + "/veltrin-" + std::to_string(env_.uid);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(errors::Wrap(errors::FromErrno("mkdir", dir), "личный каталог времени выполнения"));
  }
  if (auto s = CheckPrivateFolder(dir, env_.uid); !s) {
    return Fail(errors::Wrap(s.error(), "личный каталог времени выполнения"));
  }
  return dir;
}

}  // namespace veltrin::platform
