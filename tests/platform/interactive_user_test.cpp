#include "platform/interactive_user.hpp"

#include <string>

#include <gtest/gtest.h>

namespace veltrin::platform {
namespace {

constexpr uid_t kAdmin = 1000;
constexpr uid_t kGone = 4242;

// Who a process works for, over the ways a root process is started: a
// login session's record wins; without one, sudo's SUDO_UID names the caller
// only for a real root process and an existing account; anything else is
// root's own run. An ordinary user's process is that user's whatever its
// environment says.
TEST(InteractiveUserTest, EveryWayOfStartingRoot) {
  const std::optional<std::string> none;
  struct Case {
    const char* setup;
    uid_t real, effective;
    std::optional<std::string> login, sudo;
    uid_t want;
  } cases[] = {
      {"sudo from a session with a login record", 0, 0, "1000", "1000", kAdmin},
      {"sudo from a session without one (remote desktop)", 0, 0, "4294967295", "1000", kAdmin},
      {"sudo where /proc tells nothing", 0, 0, none, "1000", kAdmin},
      {"su from a session with a login record", 0, 0, "1000", none, kAdmin},
      {"su from a session without one", 0, 0, "4294967295", none, 0},
      {"root's own login", 0, 0, "0", none, 0},
      {"root's own login, a SUDO_UID left in its shell", 0, 0, "0", "1000", 0},
      {"another user logged in, then sudo as a third", 0, 0, "1000", "2000", kAdmin},
      {"a service", 0, 0, "4294967295", none, 0},
      {"SUDO_UID of a user that does not exist", 0, 0, "4294967295", "4242", 0},
      {"SUDO_UID not a number", 0, 0, "4294967295", "abc", 0},
      {"SUDO_UID empty", 0, 0, "4294967295", "", 0},
      {"SUDO_UID signed", 0, 0, "4294967295", "-1000", 0},
      {"SUDO_UID with a space inside", 0, 0, "4294967295", "10 00", 0},
      {"SUDO_UID the kernel's none", 0, 0, "4294967295", "4294967295", 0},
      {"SUDO_UID too large", 0, 0, "4294967295", "99999999999", 0},
      {"SUDO_UID in a program made root by its file (the real user is not root)", kAdmin, 0, "4294967295", "2000", 0},
      {"an ordinary user's process", kAdmin, kAdmin, "4294967295", "0", kAdmin},
      {"an ordinary user's process naming another", kAdmin, kAdmin, "2000", "2000", kAdmin},
      {"a login record that is not a number", 0, 0, "x", "1000", kAdmin},
  };
  for (const Case& c : cases) {
    CallerFacts f{.realUid = c.real,
                  .effectiveUid = c.effective,
                  .loginUid = c.login,
                  .sudoUid = c.sudo,
                  .accountExists = [](uid_t uid) { return uid != kGone; }};
    EXPECT_EQ(InteractiveUserFrom(f), c.want) << c.setup;
    // Where the answer came from SUDO_UID, the program started over on
    // root's environment keeps it.
    const bool fromSudo = std::string_view(c.setup).starts_with("sudo where") ||
                          std::string_view(c.setup).starts_with("sudo from a session without") ||
                          std::string_view(c.setup).starts_with("a login record that");
    EXPECT_EQ(SudoCaller(f), fromSudo ? std::optional<uid_t>(kAdmin) : std::nullopt) << c.setup;
  }
}

}  // namespace
}  // namespace veltrin::platform
