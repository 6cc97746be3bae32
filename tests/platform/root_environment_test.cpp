#include "platform/root_environment.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"

namespace veltrin::platform {
namespace {

using veltrin::testing::TempDir;

constexpr uid_t kUser = 65534;

std::map<std::string, std::string> AsMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> m;
  for (const auto& e : entries) {
    auto eq = e.find('=');
    EXPECT_NE(eq, std::string::npos) << e;
    EXPECT_TRUE(m.emplace(e.substr(0, eq), e.substr(eq + 1)).second) << "twice: " << e;
  }
  return m;
}

struct RootAccount {
  std::string name, home, shell;
};
RootAccount Root() {
  passwd* pw = getpwuid(0);
  if (pw == nullptr) return {"root", "/", "/bin/sh"};
  return {pw->pw_name, pw->pw_dir, pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh"};
}

RootEnvironmentOptions WindowOptions(uid_t caller = kUser) {
  RootEnvironmentOptions o;
  o.window = true;
  o.keep = {"VELTRIN_STORAGE_PROFILE"};
  o.caller = caller;
  o.runUser = "/run/user";
  o.environmentFile = "/nonexistent/environment";
  return o;
}

// A user's whole session: root keeps its account, its own bus, the display,
// the locale, the terminal and the profile variable, and nothing else.
TEST(RootEnvironmentTest, OnlyRootsAccountAndWhatTheWindowNeedsPass) {
  const std::vector<std::string> session = {
      "HOME=/home/u",
      "USER=u",
      "LOGNAME=u",
      "SHELL=/home/u/bin/sh",
      "PATH=/home/u/bin:/usr/bin",
      "DISPLAY=:0",
      "LANG=ru_RU.UTF-8",
      "LANGUAGE=ru_RU:ru:en",
      "LC_TIME=en_GB.UTF-8",
      "LC_MESSAGES=sr_RS@latin",
      "TERM=xterm-256color",
      "VELTRIN_STORAGE_PROFILE=/srv/profile",
      "XDG_CONFIG_HOME=/home/u/.config",
      "XDG_DATA_HOME=/home/u/.local/share",
      "XDG_CACHE_HOME=/home/u/.cache",
      "XDG_STATE_HOME=/home/u/.local/state",
      "XDG_RUNTIME_DIR=/run/user/1000",
      "XDG_CONFIG_DIRS=/home/u/xdg",
      "XDG_DATA_DIRS=/home/u/share",
      "TMPDIR=/home/u/tmp",
      "WAYLAND_DISPLAY=wayland-0",
      "GDK_BACKEND=wayland",
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
      "AT_SPI_BUS_ADDRESS=unix:path=/run/user/1000/at-spi/bus",
      "GIO_EXTRA_MODULES=/home/u/gio",
      "GTK_PATH=/home/u/gtk",
      "GTK_MODULES=canary",
      "GTK_IM_MODULE_FILE=/home/u/im.cache",
      "GTK_THEME=Evil",
      "GSETTINGS_BACKEND=memory",
      "WEBKIT_INJECTED_BUNDLE_PATH=/home/u/bundle",
      "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9222",
      "WEBKIT_INSPECTOR_SERVER=127.0.0.1:9223",
      "LIBGL_DRIVERS_PATH=/home/u/dri",
      "__EGL_VENDOR_LIBRARY_FILENAMES=/home/u/egl.json",
      "GST_PLUGIN_PATH=/home/u/gst",
      "FONTCONFIG_FILE=/home/u/fonts.conf",
      "LD_LIBRARY_PATH=/home/u/lib",
      "LOCPATH=/home/u/locale",
      "TZ=/home/u/zone",
      "http_proxy=http://127.0.0.1:3128",
      "HTTPS_PROXY=http://127.0.0.1:3128",
      "no_proxy=*",
      "VELTRIN_QUILLON_PROFILE=/home/u/q",
      "XAUTHORITY=",
  };
  const RootAccount root = Root();
  auto built = RootEnvironment(session, WindowOptions());
  EXPECT_TRUE(std::is_sorted(built.entries.begin(), built.entries.end()));
  EXPECT_EQ(AsMap(built.entries), (std::map<std::string, std::string>{
                                      {"HOME", root.home},
                                      {"USER", root.name},
                                      {"LOGNAME", root.name},
                                      {"SHELL", root.shell},
                                      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus"},
                                      {"DISPLAY", ":0"},
                                      {"GDK_BACKEND", "x11"},
                                      {"NO_AT_BRIDGE", "1"},
                                      {"LANG", "ru_RU.UTF-8"},
                                      {"LANGUAGE", "ru_RU:ru:en"},
                                      {"LC_TIME", "en_GB.UTF-8"},
                                      {"LC_MESSAGES", "sr_RS@latin"},
                                      {"TERM", "xterm-256color"},
                                      {"VELTRIN_STORAGE_PROFILE", "/srv/profile"},
                                  }));
  EXPECT_TRUE(built.notes.empty());

  // Built again from itself: the same, so the program started over on it
  // does not start over again.
  EXPECT_EQ(RootEnvironment(built.entries, WindowOptions()).entries, built.entries);

  // A Wayland session without an X display: root's window cannot open, and
  // says how it would.
  EXPECT_EQ(RootEnvironment(std::vector<std::string>{"WAYLAND_DISPLAY=wayland-0"}, WindowOptions()).notes,
            std::vector<std::string>{
                "окно root открывается только на X-сервере: задайте DISPLAY (например, дисплей Xwayland)"});

  // A headless run gets nothing of the display and keeps no variable of the
  // window's.
  auto headless =
      AsMap(RootEnvironment(session, {.caller = kUser, .environmentFile = "/nonexistent/environment"}).entries);
  for (const char* name : {"DISPLAY", "GDK_BACKEND", "NO_AT_BRIDGE", "VELTRIN_STORAGE_PROFILE"}) {
    EXPECT_FALSE(headless.contains(name)) << name;
  }
  EXPECT_EQ(headless["LANG"], "ru_RU.UTF-8");
  const RootEnvironmentOptions bare{.environmentFile = "/nonexistent/environment"};
  EXPECT_EQ(RootEnvironment(RootEnvironment(session, bare).entries, bare).entries,
            RootEnvironment(session, bare).entries);
}

// Locale, terminal and display values pass only as plain names: a path would
// have root's libraries read a file or reach a socket the caller chose.
TEST(RootEnvironmentTest, ValuesPassOnlyAsNames) {
  struct Case {
    std::string entry;
    bool passes;
  } cases[] = {
      {"LANG=C.UTF-8", true},
      {"LANG=/home/u/locale", false},
      {"LANG=../../home/u/locale", false},
      {"LC_ALL=ru_RU.UTF-8/../../x", false},
      {"LC_CTYPE=", false},
      {"LANGUAGE=" + std::string(200, 'a'), false},
      {"TERM=screen.xterm-256color", true},
      {"TERM=../../home/u/terminfo", false},
      {"TERM=xterm:foo", false},
      {"DISPLAY=:0", true},
      {"DISPLAY=:10.1", true},
      {"DISPLAY=localhost:10.0", true},
      {"DISPLAY=unix:1", true},
      {"DISPLAY=[::1]:0", true},
      {"DISPLAY=/home/u/x11.sock:0", false},
      {"DISPLAY=tcp/host:0", false},
      {"DISPLAY=:0.", false},
      {"DISPLAY=:x", false},
      {"DISPLAY=host:", false},
      {"DISPLAY=host", false},
  };
  for (const auto& c : cases) {
    const std::string name = c.entry.substr(0, c.entry.find('='));
    auto built = AsMap(RootEnvironment(std::vector<std::string>{c.entry}, WindowOptions()).entries);
    EXPECT_EQ(built.contains(name), c.passes) << c.entry;
    if (c.passes) {
      EXPECT_EQ(name + "=" + built[name], c.entry);
    }
  }
}

// The caller's authority file is read once and passed as a sealed copy of
// its own; a file that is not the caller's, a link, or no regular file is
// left out, and says why.
TEST(RootEnvironmentTest, AuthorityIsAPrivateCopyOfTheCallersFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string cookie(
      "\x01\x00\x00\x04host\x00\x01"
      "0\x00\x12MIT-MAGIC-COOKIE-1\x00\x10"
      "0123456789abcdef",
      44);
  auto file = [&](const std::string& name, uid_t owner) {
    std::string p = dir.Write(name, cookie);
    EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
    return p;
  };
  const std::string users = file("users", kUser);
  const std::string roots = file("roots", 0);
  const std::string others = file("others", kUser - 1);
  const std::string link = dir / "link";
  ASSERT_EQ(symlink(users.c_str(), link.c_str()), 0);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(chown(fifo.c_str(), kUser, kUser), 0);

  struct Case {
    std::string path;
    uid_t caller;
    bool passes;
  } cases[] = {
      {users, kUser, true},    // the caller's own
      {roots, 0, true},        // root's own run: root's file
      {roots, kUser, false},   // root's file somewhere else: perhaps another session's key
      {others, kUser, false},  // a third user's
      {users, 0, false},       // root's own run: nobody else's file
      {link, kUser, false},    // a link, which could be turned elsewhere
      {fifo, kUser, false},    // no file at all: nothing may block here
      {dir.path(), kUser, false}, {dir / "missing", kUser, false}, {"relative/Xauthority", kUser, false},
  };
  const std::string prefix = "/proc/" + std::to_string(getpid()) + "/fd/";
  for (const auto& c : cases) {
    auto built =
        RootEnvironment(std::vector<std::string>{"DISPLAY=:0", "XAUTHORITY=" + c.path}, WindowOptions(c.caller));
    auto env = AsMap(built.entries);
    if (!c.passes) {
      EXPECT_FALSE(env.contains("XAUTHORITY")) << c.path << " -> " << env["XAUTHORITY"];
      ASSERT_EQ(built.notes.size(), 1u) << c.path;
      EXPECT_TRUE(built.notes[0].starts_with("XAUTHORITY не используется: " + c.path + ": ")) << built.notes[0];
      continue;
    }
    const std::string copy = env["XAUTHORITY"];
    ASSERT_TRUE(copy.starts_with(prefix)) << c.path << " -> " << copy;
    EXPECT_TRUE(built.notes.empty());
    EXPECT_EQ(TempDir::Read(copy), cookie);
    // Sealed: nothing, not even root, changes what the display is shown.
    int fd = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      EXPECT_LT(write(fd, "x", 1), 0);
      close(fd);
    }
    // The copy named in the environment is recognised as this process's own.
    EXPECT_EQ(RootEnvironment(built.entries, WindowOptions(c.caller)).entries, built.entries);
    close(std::stoi(copy.substr(prefix.size())));
  }

  // A descriptor of this process that is not such a copy is not taken for one.
  int plain = open(users.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(plain, 0);
  for (const std::string& forged : {prefix + std::to_string(plain), "/proc/self/fd/" + std::to_string(plain)}) {
    auto env = AsMap(RootEnvironment(std::vector<std::string>{"XAUTHORITY=" + forged}, WindowOptions()).entries);
    EXPECT_FALSE(env.contains("XAUTHORITY")) << forged;
  }
  close(plain);
}

// su and sudo hand the caller's display entries to root in a file of root's
// in root's home folder: that one is read for the caller. Run in a child with
// a private mount namespace over a fresh root home.
TEST(RootEnvironmentTest, AuthorityInRootsHomeIsReadForTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string home = Root().home;
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", home.c_str(), "tmpfs", 0, "mode=0700") != 0) {
      _exit(77);
    }
    const std::string file = home + "/.xauthAbc123";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, "cookie", 6) != 6) _exit(2);
    close(fd);
    auto env = AsMap(RootEnvironment(std::vector<std::string>{"XAUTHORITY=" + file}, WindowOptions()).entries);
    if (TempDir::Read(env["XAUTHORITY"]) != "cookie") _exit(3);
    // Not so once root's home is open to others.
    if (chmod(home.c_str(), 0777) != 0) _exit(4);
    env = AsMap(RootEnvironment(std::vector<std::string>{"XAUTHORITY=" + file}, WindowOptions()).entries);
    _exit(env.contains("XAUTHORITY") ? 5 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The administrator's own authority file passes for root started through
// sudo from a session that records no login uid: the caller is SUDO_UID's
// user, kept across the start over. Where root cannot tell who started it,
// the file is refused and the display's failure says why, also in the run
// started over.
TEST(RootEnvironmentTest, SudoWithoutALoginRecordOpensTheCallersDisplay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own files as another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.Write("Xauthority", "cookie");
  ASSERT_EQ(chown(file.c_str(), kUser, kUser), 0);
  auto facts = [](std::optional<std::string> login, std::optional<std::string> sudo) {
    return CallerFacts{.realUid = 0,
                       .effectiveUid = 0,
                       .loginUid = std::move(login),
                       .sudoUid = std::move(sudo),
                       .accountExists = [](uid_t uid) { return uid == 0 || uid == kUser; }};
  };
  const std::vector<std::string> session = {"DISPLAY=:0", "XAUTHORITY=" + file, "SUDO_UID=65534", "SUDO_USER=u"};
  RootEnvironmentOptions o{.window = true, .environmentFile = "/nonexistent/environment"};

  o.facts = facts("4294967295", "65534");
  auto built = RootEnvironment(session, o);
  auto env = AsMap(built.entries);
  EXPECT_TRUE(built.notes.empty()) << built.notes[0];
  EXPECT_EQ(TempDir::Read(env["XAUTHORITY"]), "cookie");
  EXPECT_EQ(env["SUDO_UID"], "65534");
  EXPECT_FALSE(env.contains("SUDO_USER"));
  EXPECT_FALSE(env.contains("VELTRIN_DISPLAY_NOTE"));
  EXPECT_EQ(RootEnvironment(built.entries, o).entries, built.entries);
  close(std::stoi(env["XAUTHORITY"].substr(env["XAUTHORITY"].rfind('/') + 1)));

  // Root's own login: SUDO_UID left in its shell names nobody, and the
  // user's file is not root's to read.
  o.facts = facts("0", "65534");
  built = RootEnvironment(session, o);
  env = AsMap(built.entries);
  EXPECT_FALSE(env.contains("XAUTHORITY"));
  EXPECT_FALSE(env.contains("SUDO_UID"));
  const std::string userName = getpwuid(kUser)->pw_name;
  const std::string refused = "XAUTHORITY не используется: " + file + ": файл принадлежит пользователю \"" + userName +
                              "\" (uid 65534), а программу запустил \"" + Root().name +
                              "\" (uid 0): root читает файл XAUTHORITY только того пользователя, из сеанса "
                              "которого запущен (запустите программу через sudo из его сеанса)";
  ASSERT_EQ(built.notes, std::vector<std::string>{refused});
  EXPECT_EQ(env["VELTRIN_DISPLAY_NOTE"], refused);
  // Started over on it, the note stays, and says why the display failed.
  EXPECT_EQ(RootEnvironment(built.entries, o).entries, built.entries);
  pid_t pid = fork();
  if (pid == 0) {
    clearenv();
    for (const std::string& e : built.entries) putenv(strdup(e.c_str()));
    _exit(DisplayOpenFailure() == "X-сервер \":0\" не принял подключение или недоступен: " + refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A note from the caller never stands in for a usable authority file.
  o.facts = facts("4294967295", "65534");
  env = AsMap(RootEnvironment(std::vector<std::string>{"DISPLAY=:0", "XAUTHORITY=" + file, "SUDO_UID=65534",
                                                       "VELTRIN_DISPLAY_NOTE=forged"},
                              o)
                  .entries);
  EXPECT_FALSE(env.contains("VELTRIN_DISPLAY_NOTE"));
  close(std::stoi(env["XAUTHORITY"].substr(env["XAUTHORITY"].rfind('/') + 1)));
}

// Why the display could not be opened, for each way it fails.
TEST(RootEnvironmentTest, TheDisplaysFailureSaysItsCause) {
  struct Case {
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {{}, "не задан DISPLAY"},
      {{"VELTRIN_DISPLAY_NOTE=DISPLAY не используется: /x:0 — не имя X-дисплея"},
       "DISPLAY не используется: /x:0 — не имя X-дисплея"},
      {{"DISPLAY=:7", "HOME=/root"},
       "X-сервер \":7\" не принял подключение или недоступен: XAUTHORITY не задан, и ключ доступа к экрану искался "
       "в /root/.Xauthority"},
      {{"DISPLAY=:7", "XAUTHORITY=/proc/1/fd/3"}, "X-сервер \":7\" не принял подключение или недоступен"},
  };
  for (const Case& c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      clearenv();
      for (const std::string& e : c.env) putenv(strdup(e.c_str()));
      _exit(DisplayOpenFailure() == c.want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.want;
  }
}

// Root's storage runs reach their servers through root's own proxy, as its
// login sets it in /etc/environment (here a made-up one, in a private mount
// namespace); never through the caller's. A file that others can change
// sets nothing.
TEST(RootEnvironmentTest, ProxiesComeFromRootsOwnLogin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string made = dir.Write("environment",
                                     "# root's login\n"
                                     "PATH=\"/home/u/bin:/usr/bin\"\n"
                                     "http_proxy=\"http://proxy.lab:3128\"\n"
                                     "export https_proxy='http://proxy.lab:3128'\n"
                                     "  HTTPS_PROXY=http://upper.lab:3128  \n"
                                     "no_proxy=localhost,.lab.local\n"
                                     "NO_PROXY=\n"
                                     "ftp_proxy=http://ftp.lab:21\n"
                                     "all_proxy\n");
  ASSERT_EQ(chmod(made.c_str(), 0644), 0);
  const std::vector<std::string> caller = {"http_proxy=http://127.0.0.1:9", "https_proxy=http://127.0.0.1:9",
                                           "no_proxy=*", "ALL_PROXY=socks5://127.0.0.1:9"};
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(made.c_str(), "/etc/environment", nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    for (bool window : {false, true}) {
      RootEnvironmentOptions o{.window = window, .caller = 0};
      auto env = AsMap(RootEnvironment(caller, o).entries);
      const std::map<std::string, std::string> want = {{"http_proxy", "http://proxy.lab:3128"},
                                                       {"https_proxy", "http://proxy.lab:3128"},
                                                       {"HTTPS_PROXY", "http://upper.lab:3128"},
                                                       {"no_proxy", "localhost,.lab.local"},
                                                       {"NO_PROXY", ""}};
      std::map<std::string, std::string> got;
      for (const char* n : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                            "ALL_PROXY", "NO_PROXY", "ftp_proxy"}) {
        if (env.contains(n)) got[n] = env[n];
      }
      if (got != want) _exit(2);
      if (env["PATH"] != "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin") _exit(3);
      if (RootEnvironment(RootEnvironment(caller, o).entries, o).entries != RootEnvironment(caller, o).entries)
        _exit(4);
    }
    // Not root's own (another user's, or writable by a group or everyone):
    // nothing of it is taken, and the log says why.
    const std::string log = dir.path() + "/log";
    const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0 || dup2(logFd, 2) < 0) _exit(5);
    struct {
      uid_t owner;
      mode_t mode;
      const char* why;
    } refused[] = {{0, 0666, "файл может изменить не только root (права 0666)"},
                   {0, 0664, "файл может изменить не только root (права 0664)"},
                   {65534, 0644, "файл принадлежит не root (uid 65534)"}};
    int row = 10;
    for (const auto& r : refused) {
      if (chown(made.c_str(), r.owner, 0) != 0 || chmod(made.c_str(), r.mode) != 0) _exit(5);
      if (ftruncate(2, 0) != 0 || lseek(2, 0, SEEK_SET) != 0) _exit(5);
      if (!RootProxyVariables().empty()) _exit(row);
      std::ifstream in(log);
      const std::string said((std::istreambuf_iterator<char>(in)), {});
      if (said.find("/etc/environment: прокси root из файла не взят: " + std::string(r.why)) == std::string::npos)
        _exit(row + 1);
      row += 2;
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veltrin::platform
