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

#include "platform/interactive_user.hpp"

namespace veltrin::platform {

struct RootEnvironmentOptions {
  // The window's display passes (DISPLAY, the caller's authority file as a
  // private copy, the toolkit's X backend); a headless run gets none.
  bool window = false;
  // The program's own variables that pass as they are (the profile variable,
  // which the program then judges like any folder root is told to use).
  std::vector<std::string> keep;
  // The user the program was started for, whose authority file root may
  // read: InteractiveUserFrom(facts) when not given.
  std::optional<uid_t> caller;
  // Who started the program: this process's facts, with SUDO_UID as the
  // environment being rebuilt holds it, when not given.
  std::optional<CallerFacts> facts;
  // The folder of the system's per-user runtime folders, under which root's
  // own session bus lives.
  std::string runUser = "/run/user";
  // Root's login environment file, read for its proxy variables.
  std::string environmentFile = "/etc/environment";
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
//    and TERM; the names in `keep`; SUDO_UID when the caller is taken from it
//    (SudoCaller), so that the program started over still knows its caller;
//  - root's own proxy settings (http_proxy, https_proxy, no_proxy and their
//    upper-case forms) from its login's environment files, never the
//    caller's (RootProxyVariables);
//  - with `window`: DISPLAY when it names an X display ("[host]:N[.S]"),
//    GDK_BACKEND=x11 (root opens no Wayland connection: the compositor's
//    socket lies in the user's runtime folder), and XAUTHORITY as a sealed
//    in-memory copy of the caller's file (a regular file, no link, owned by
//    the caller, or by root when the caller is root or it lies in root's home
//    folder), read once here so that nobody can swap the file afterwards;
//    the copy stays open in the process and is named by its /proc path;
//    when the display cannot be used as given, why, in VELTRIN_DISPLAY_NOTE
//    (kept as it is when the program starts over), for DisplayOpenFailure.
// Everything else is left out: temporary and runtime folders, XDG folders and
// search paths, module and plug-in paths, proxies, inspector ports, buses.
// Building it again from its own result gives the same entries.
BuiltEnvironment RootEnvironment(std::span<const std::string> current, const RootEnvironmentOptions& options);

// The proxy variables of root's own login environment, "NAME=value"
// (http_proxy, https_proxy, all_proxy, no_proxy, in either case): what a
// login of root's gets from /etc/environment through pam_env (NAME=value
// lines, quotes taken off, "export " allowed, comments skipped). Only a
// regular file that root alone can change is read; `file` is for tests.
std::vector<std::string> RootProxyVariables(const std::string& file = "/etc/environment");

// Why root's window could not open its display, for the window's failure
// text: DISPLAY not set, or set and the reason noted when the environment
// was built (an authority file left out), or the X server's refusal.
std::string DisplayOpenFailure();

// When the effective user is root and the process's environment is not
// already RootEnvironment of itself: executes the running program again
// (/proc/self/exe, the same arguments) on it, and so never returns; should
// that fail, the environment is replaced in place and the call returns.
// Nothing for other users. Call first thing in main, before any thread.
void RestartOnRootEnvironment(char** argv, const RootEnvironmentOptions& options);

}  // namespace veltrin::platform
