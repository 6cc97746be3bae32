// The environment a program running as root works in. A root process
// started from a user's session (sudo -E, a root shell that kept the user's
// variables) would otherwise let that user's variables steer root's libraries:
// which modules GLib, GTK and WebKit load, which folders they write, which
// buses and proxies they reach, where the page inspector listens. As an
// administrator's env_reset does, the environment is built anew from root's
// account and a short list of what the window needs, and the program starts
// over on it before any library has read the old one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace veltrin::platform {

struct RootEnvironmentOptions {
  // The window's display passes (DISPLAY, the caller's authority file as a
  // private copy, the toolkit's X backend); a headless run gets none.
  bool window = false;
  // The program's own variables that pass as they are (the profile variable,
  // which the program then judges like any folder root is told to use).
  std::vector<std::string> keep;
  // The user the program was started for, whose authority file root may
  // read: the login uid (/proc/self/loginuid) when not given; root (0) when
  // root itself logged in or no login is recorded.
  std::optional<uid_t> caller;
  // The folder of the system's per-user runtime folders, under which root's
  // own session bus lives.
  std::string runUser = "/run/user";
};

struct BuiltEnvironment {
  std::vector<std::string> entries;  // "NAME=value", sorted
  std::vector<std::string> notes;    // why something the caller set did not pass
};

// Root's environment, from `current` ("NAME=value" entries):
//  - from root's account: HOME, USER, LOGNAME, SHELL; PATH a fixed safe list;
//  - root's own session bus (DBUS_SESSION_BUS_ADDRESS in root's runtime
//    folder, whether or not one runs there): never the caller's, and never one
//    found through the display;
//  - from `current`, when their values are plain names: LANG, LANGUAGE, LC_*
//    and TERM; the names in `keep`;
//  - with `window`: DISPLAY when it names an X display ("[host]:N[.S]"),
//    GDK_BACKEND=x11 (root opens no Wayland connection: the compositor's
//    socket lies in the user's runtime folder), and XAUTHORITY as a sealed
//    in-memory copy of the caller's file (a regular file, no link, owned by
//    the caller, or by root when the caller is root or it lies in root's home
//    folder), read once here so that nobody can swap the file afterwards;
//    the copy stays open in the process and is named by its /proc path.
// Everything else is left out: temporary and runtime folders, XDG folders and
// search paths, module and plug-in paths, proxies, inspector ports, buses.
// Building it again from its own result gives the same entries.
BuiltEnvironment RootEnvironment(std::span<const std::string> current, const RootEnvironmentOptions& options);

// When the effective user is root and the process's environment is not
// already RootEnvironment of itself: executes the running program again
// (/proc/self/exe, the same arguments) on it, and so never returns; should
// that fail, the environment is replaced in place and the call returns.
// Nothing for other users. Call first thing in main, before any thread.
void RestartOnRootEnvironment(char** argv, const RootEnvironmentOptions& options);

}  // namespace veltrin::platform
