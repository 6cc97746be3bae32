// The folders the program keeps its data in, as the operating system names
// them for the current user, and the machine's folders that stand in for the
// Windows known folders. One value, built once from the process's
// environment and account and handed to whoever needs a folder, so that tests
// can point the program anywhere by building their own.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.hpp"

namespace veltrin::platform {

class KnownFolders {
 public:
  // What the folders are derived from.
  struct Environment {
    std::string xdg_config_home;  // $XDG_CONFIG_HOME
    std::string home;             // $HOME, else the account's home folder
    std::string xdg_runtime_dir;  // $XDG_RUNTIME_DIR
    std::string tmpdir;           // $TMPDIR
    uid_t uid = 0;                // the real user
  };

  // The machine's folders. Fixed when the program is built and never taken
  // from the environment, which a process running as root must not trust.
  struct MachineFolders {
    std::string program_files;      // Program Files ("/opt")
    std::string program_files_x86;  // Program Files (x86): empty, there is none
    std::string program_data;       // ProgramData ("/var/lib")
    std::string windows;            // the Windows folder: the system's own files
    std::string system;             // the system folder: root-owned, the stand-in tools
    std::string config_key_file;    // the backup configuration-key file

    // The build settings' values.
    static MachineFolders BuiltIn();
  };

  explicit KnownFolders(Environment env, MachineFolders machine = MachineFolders::BuiltIn())
      : env_(std::move(env)), machine_(std::move(machine)) {}

  // The folders of the running process's user, over the machine's folders
  // (a test host passes its own).
  static KnownFolders FromProcess(MachineFolders machine = MachineFolders::BuiltIn());

  // The user's configuration folder: $XDG_CONFIG_HOME when set, else
  // ~/.config. A relative $XDG_CONFIG_HOME, or no home folder at all, is an
  // error. The folder need not exist.
  Result<std::string> UserConfig() const;

  // The account's home folder: $HOME, else the password database's. Never
  // an XDG variable, which a scheduled worker may not have. It must be
  // absolute.
  Result<std::string> Home() const;

  // The system's folder for temporary files: $TMPDIR when it is absolute,
  // else "/tmp".
  std::string Temp() const;

  // A folder only this user can reach, for sockets and locks that must not be
  // shared with other accounts: $XDG_RUNTIME_DIR when it is absolute, owned by
  // the user and closed to others; otherwise "veltrin-<uid>" under Temp(),
  // created with mode 0700 and refused when it is a link, is owned by someone
  // else or is open to others.
  Result<std::string> UserRuntime() const;

  const std::string& ProgramFiles() const { return machine_.program_files; }
  // None on this system unless the build names one.
  std::optional<std::string> ProgramFilesX86() const;
  const std::string& ProgramData() const { return machine_.program_data; }
  const std::string& Windows() const { return machine_.windows; }
  const std::string& System() const { return machine_.system; }
  const std::string& ConfigKeyFile() const { return machine_.config_key_file; }

 private:
  Environment env_;
  MachineFolders machine_;
};

// Whether `path` is a folder that belongs to `uid` alone: a real folder (no
// link), owned by `uid`, with no access for group or others.
Status CheckPrivateFolder(const std::string& path, uid_t uid);

}  // namespace veltrin::platform
