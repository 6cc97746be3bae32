// The folders the program keeps its data in, as the operating system names
// them for the current user, and the machine's folders that stand in for the
// Windows known folders. One value, built once from the process's
// environment and account and handed to whoever needs a folder, so that tests
// can point the program anywhere by building their own.
#pragma once

#include <sys/stat.h>

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace veltrin::platform {

class KnownFolders {
 public:
  // What the folders are derived from.
  struct Environment {
    std::string xdgConfigHome;  // $XDG_CONFIG_HOME
    std::string home;           // $HOME, else the account's home folder
    std::string xdgRuntimeDir;  // $XDG_RUNTIME_DIR
    std::string tmpdir;         // $TMPDIR
    uid_t uid = 0;              // the real user
  };

  // The machine's folders. Fixed when the program is built and never taken
  // from the environment, which a process running as root must not trust.
  struct MachineFolders {
    std::string programFiles;     // Program Files ("/opt")
    std::string programFilesX86;  // Program Files (x86): empty, there is none
    std::string programData;      // ProgramData ("/var/lib")
    std::string windows;          // the Windows folder: the system's own files
    std::string system;           // the system folder: root-owned, the stand-in tools
    std::string configKeyFile;    // the backup configuration-key file
    // The system's per-user runtime folders (<runUser>/<uid>), and root's
    // own when it has none there; both out of other users' reach.
    std::string runUser = "/run/user";
    std::string rootRuntime = "/run/veltrin";

    // The build settings' values.
    static MachineFolders BuiltIn();
  };

  explicit KnownFolders(Environment env, MachineFolders machine = MachineFolders::BuiltIn())
      : env_(std::move(env)), machine_(std::move(machine)) {}

  // The folders of the running process's user, over the machine's folders
  // (a test host passes its own). A process whose effective user is root
  // takes its home and configuration folders from root's account alone: the
  // variables of the session it was started from name another user's.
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
  // the user and closed to others; else the system's runtime folder of the
  // uid when it is so; else, for root, its own folder under /run; for anyone
  // else "veltrin-<uid>" under Temp() when no other user can create names
  // there, or ".cache/veltrin-runtime" in the home folder. A folder made
  // here gets mode 0700 and is refused when it is a link, is owned by
  // someone else or is open to others. Never a predictable name in a folder
  // that every user can write to, where another user could take it first.
  //
  // `othersMayWrite`, when given, decides whether users other than `uid`
  // (and root) may create names in a folder `uid` or root owns (the folder
  // judge of the layers above: a folder only the user's own private group may
  // write into is the user's); without it any group or other write bit does.
  using FolderWriters = std::function<bool(const std::string& dir, const struct stat& st, uid_t uid)>;
  Result<std::string> UserRuntime(const FolderWriters& othersMayWrite = {}) const;

  const std::string& ProgramFiles() const { return machine_.programFiles; }
  // None on this system unless the build names one.
  std::optional<std::string> ProgramFilesX86() const;
  const std::string& ProgramData() const { return machine_.programData; }
  const std::string& Windows() const { return machine_.windows; }
  const std::string& System() const { return machine_.system; }
  const std::string& ConfigKeyFile() const { return machine_.configKeyFile; }

 private:
  Environment env_;
  MachineFolders machine_;
};

// Whether `path` is a folder that belongs to `uid` alone: a real folder (no
// link), owned by `uid`, with no access for group or others.
Status CheckPrivateFolder(const std::string& path, uid_t uid);

}  // namespace veltrin::platform
