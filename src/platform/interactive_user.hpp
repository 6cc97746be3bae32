// The user a process works for.
//
// An ordinary user's process works for that user. A root process started
// from someone's session works for the person at that session: the login uid
// the kernel recorded for the session (/proc/self/loginuid), which no process
// without the audit capability can change. Sessions that record none (no
// pam_loginuid, as some remote-desktop sessions) leave sudo's SUDO_UID, which
// is believed only when the real user is root (so it came through sudo or a
// root shell, never from a user's own environment) and names an existing
// account. A root login, a service, or su from a session without a login uid
// work for root itself.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace veltrin::platform {

// What the answer is made of, read from the process by InteractiveUser();
// given by tests.
struct CallerFacts {
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  std::optional<std::string> loginUid;  // the text of /proc/self/loginuid; none when unreadable
  std::optional<std::string> sudoUid;   // SUDO_UID, when set
  std::function<bool(uid_t)> accountExists;
};

// The uid of the user the process works for, from `facts`.
uid_t InteractiveUserFrom(const CallerFacts& facts);

// The same for this process.
uid_t InteractiveUser();

// This process's facts.
CallerFacts ProcessCallerFacts();

// The caller when InteractiveUserFrom(facts) takes it from SUDO_UID (root,
// no login uid recorded, an existing account); none otherwise.
std::optional<uid_t> SudoCaller(const CallerFacts& facts);

// Whether an account with `uid` exists in the user database.
bool AccountExists(uid_t uid);

}  // namespace veltrin::platform
