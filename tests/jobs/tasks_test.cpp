#include "jobs/tasks.hpp"

#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/root_place.hpp"
#include "core/temp_dir.hpp"
#include "jobs/as_nobody.hpp"
#include "fakes/eventually.hpp"
#include "jobs/system_profile.hpp"
#include "jobs/task_runner.hpp"
#include "storage/private_users.hpp"

namespace veltrin::jobs {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr uid_t kNobody = 65534;

// The stand-in in a system folder of the test's own, logging every call.
struct StandIn {
  TempDir tmp;
  std::string system = tmp / "system";
  std::string log = tmp / "calls.log";
  std::string temp = tmp / "temp";
  std::string exe = tmp / "app";
  std::string profile = tmp / "profile";

  StandIn() {
    chmod(tmp.path().c_str(), 0755);
    for (auto d : {system, tmp / "store", tmp / "users", temp, profile}) fs::create_directory(d);
    chmod((tmp / "users").c_str(), 0755);
    chmod(temp.c_str(), 01777);
    fs::copy_file(VELTRIN_SCHTASKS, system + "/schtasks.exe");
    std::ofstream(system + "/schtasks.conf") << "system=" << tmp / "store"
                                             << "\nusers=" << tmp / "users"
                                             << "\nlog=" << log << "\n";
    chmod((system + "/schtasks.conf").c_str(), 0644);
    std::ofstream(log).flush();
    chmod(log.c_str(), 0666);
    std::ofstream(exe) << "#!/bin/sh\n";
    chmod(exe.c_str(), 0755);
    fs::create_directory(tmp / "users/65534");
    chown((tmp / "users/65534").c_str(), kNobody, kNobody);
    chmod((tmp / "users/65534").c_str(), 0700);
    chmod((tmp / "store").c_str(), 0700);
  }

  TaskScheduler scheduler(bool systemBackup = false) const {
    TaskEnvironment env;
    env.run = schtasksRunner(system);
    env.validateBackupWorker = [systemBackup](const std::string&, const std::string&) -> Result<bool> {
      return systemBackup;
    };
    env.currentUserSID = []() -> Result<std::string> { return userSID(geteuid()); };
    env.tempFolder = temp;
    // The program lives in the test's temporary folder, which others could
    // write to; the rule itself is tested on its own.
    env.checkRootExecutable = [](const std::string&) { return Status{}; };
    env.checkRootProfile = [](const std::string&) { return Status{}; };
    return TaskScheduler(env);
  }

  // The verbs of the logged calls, in order ("/query", "/create", ...).
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    std::istringstream in(TempDir::Read(log));
    for (std::string line; std::getline(in, line);) {
      auto t = line.find('\t');
      out.push_back(line.substr(t + 1, line.find('\t', t + 1) - t - 1));
    }
    return out;
  }
  void clearLog() const { std::ofstream(log, std::ios::trunc).flush(); }
};

int count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<int>(std::count(v.begin(), v.end(), s));
}

// A user's store cannot be taken by another user: in a users folder that
// anyone may write to (an older layout), another user's "users/<uid>" is not
// taken for the store, which then lives in the user's own home.
TEST(Tasks, NoUserCanBlockAnothersStore) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kVictim = 65533;
  StandIn s;
  chmod((s.tmp / "users").c_str(), 01733);
  const std::string home = s.tmp / "home";
  fs::create_directory(home);
  chown(home.c_str(), kVictim, kVictim);
  chmod(home.c_str(), 0755);
  // The other user takes the victim's name first.
  ASSERT_EQ(asNobody([&] { return mkdir((s.tmp / "users/65533").c_str(), 0700) == 0 ? 0 : 1; }), 0);

  auto ctx = Context::Background();
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kVictim) != 0 || setuid(kVictim) != 0) _exit(100);
    setenv("HOME", home.c_str(), 1);
    auto t = s.scheduler();
    auto r = t.SetEnabled(ctx, "archive", s.profile, s.exe, true);
    if (!r) std::fprintf(stderr, "as 65533: %s\n", r.error().Text().c_str());
    auto on = t.Enabled(ctx, "archive", s.profile);
    _exit(r && on && *on ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string store = home + "/.local/share/veltrin-tasks";
  EXPECT_TRUE(fs::exists(store + "/" + jobSpec("archive", s.profile)->name + ".xml"));
  struct stat st {};
  ASSERT_EQ(lstat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kVictim);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(s.tmp / "users/65533"));

  // A store that root made for the user in a users folder of root's own is
  // the user's store.
  chmod((s.tmp / "users").c_str(), 0755);
  auto conf = std::map<std::string, std::string>{{"system", s.tmp / "store"}, {"users", s.tmp / "users"}};
  EXPECT_EQ(taskStoreFor(conf, kNobody, false).value(), s.tmp / "users/65534");
  EXPECT_EQ(taskStoreFor(conf, 0, false).value(), s.tmp / "store");

  // Run with another user's HOME, the tool names that cause; a home others
  // may write to is said as such.
  const std::string othersHome = s.tmp / "others-home", openHome = s.tmp / "open-home";
  fs::create_directories(othersHome);
  fs::create_directories(openHome);
  ASSERT_EQ(chown(othersHome.c_str(), 65533, 65533), 0);
  ASSERT_EQ(chown(openHome.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(openHome.c_str(), 0777), 0);
  const auto homeOnly = std::map<std::string, std::string>{{"system", s.tmp / "store"}};
  for (const auto& [home, said] :
       {std::pair{
            othersHome,
            othersHome + " принадлежит другому пользователю: проверьте, что $HOME указывает на ваш домашний каталог"},
        std::pair{openHome, openHome +
                                " доступен на запись другим пользователям: запись разрешена всем пользователям "
                                "компьютера. В этой папке хранятся ваши фоновые задания: закройте её для "
                                "записи группе и остальным (в свойствах папки оставьте им только чтение или "
                                "выполните chmod go-w \"" +
                                openHome + "\") и повторите"}}) {
    EXPECT_EQ(asNobody([&, home = home, said = said] {
                setenv("HOME", home.c_str(), 1);
                auto store = taskStoreFor(homeOnly, kNobody, true);
                return !store && store.error().Text() == said ? 0 : 1;
              }),
              0)
        << said;
  }
}

// A desktop session's umask 002 leaves ~/.local and ~/.local/share open to
// the clerk's private group: the task store is the clerk's all the same, and
// the task is registered through the real tool. A folder another user can
// write into is refused, and the tool's own reason reaches the message shown.
TEST(Tasks, TheStoreUnderUmask002IsTheClerks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the test's users";
  constexpr uid_t kClerk = 51101, kColleague = 51102;
  constexpr gid_t kLab = 51110;
  StandIn s;
  const std::string accounts = s.tmp / "accounts";
  fs::create_directories(accounts);
  const testing::PrivateUsers users(
      accounts, {{"clerk", kClerk, kClerk}, {"colleague", kColleague, kColleague}},
      {{"clerk", kClerk, {}}, {"colleague", kColleague, {}}, {"lab", kLab, {"clerk", "colleague"}}});
  struct Case {
    const char* name;
    gid_t group;  // of ~/.local and ~/.local/share
    mode_t mode;
    const char* acl;     // an extra access entry on ~/.local, or nullptr
    std::string reason;  // "" when the task is registered
  } cases[] = {
      {"umask 022", kClerk, 0755, nullptr, ""},
      {"umask 002, the clerk's private group", kClerk, 0775, nullptr, ""},
      {"the private group through the access list", kClerk, 0755, "group:clerk:rwx", ""},
      {"a laboratory group", kLab, 0775, nullptr,
       "запись разрешена группе \"lab\", в которой есть и другие пользователи: \"colleague\""},
      {"everyone", kClerk, 0777, nullptr, "запись разрешена всем пользователям компьютера"},
      {"everyone with the sticky bit", kClerk, 01777, nullptr, "запись разрешена всем пользователям компьютера"},
      {"a colleague by the access list", kClerk, 0755, "user:colleague:rwx",
       "запись разрешена пользователю \"colleague\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = s.tmp / "home", local = home + "/.local";
    fs::remove_all(home);
    const std::string report = users.Run(
        &users.user("clerk"), 002,
        [&]() -> std::string {
          fs::create_directories(local + "/share");
          for (const std::string& d : {home, local, local + "/share"}) {
            if (::chown(d.c_str(), kClerk, d == home ? kClerk : c.group) != 0) return "cannot chown " + d;
          }
          ::chmod(home.c_str(), 0755);
          ::chmod(local.c_str(), c.mode);
          ::chmod((local + "/share").c_str(), c.mode);
          if (c.acl) {
            const std::string text = std::string("u::rwx,g::r-x,o::r-x,m::rwx,") + c.acl;
            acl_t acl = acl_from_text(text.c_str());
            const bool set = acl && acl_set_file(local.c_str(), ACL_TYPE_ACCESS, acl) == 0;
            if (acl) acl_free(acl);
            if (!set) return "skip: no access lists here";
          }
          return "";
        },
        [&]() -> std::string {
          ::setenv("HOME", home.c_str(), 1);
          auto ctx = Context::Background();
          auto t = s.scheduler();
          auto r = t.SetEnabled(ctx, "archive", s.profile, s.exe, true);
          if (c.reason.empty()) {
            if (!r) return "refused: " + errors::UserText(r.error());
            auto on = t.Enabled(ctx, "archive", s.profile);
            return on && *on ? "" : "not enabled";
          }
          if (r) return "registered in a folder others can change";
          const std::string shown = errors::UserText(r.error());
          // Both open folders at once (the access list opens ~/.local
          // alone), why and how to close them; no exit code, system name or
          // tool.
          const std::string want =
              c.acl ? local + " доступен на запись другим пользователям: " + c.reason
                    : local + " и " + local + "/share доступны на запись другим пользователям: " + c.reason;
          const size_t chmod = shown.find("chmod go-w ");
          if (shown.find(want) == std::string::npos || chmod == std::string::npos) return "shown: " + shown;
          for (const char* mark : {"0x", "Windows", "scripts/", "taskd", "код завершения"}) {
            if (shown.find(mark) != std::string::npos) return "shown: " + shown;
          }
          // One pass of the command given is enough.
          const std::string command = shown.substr(chmod, shown.find(')', chmod) - chmod);
          if (std::system(command.c_str()) != 0) return "the remedy failed: " + command;
          if (auto again = t.SetEnabled(ctx, "archive", s.profile, s.exe, true); !again) {
            return "after " + command + ": " + errors::UserText(again.error());
          }
          return "";
        });
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
  }
}

TEST(Tasks, EnablingTwiceRegistersOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StandIn s;
  auto ctx = Context::Background();
  auto t = s.scheduler();
  ASSERT_TRUE(t.SetEnabled(ctx, "archive", s.profile, s.exe, true));
  ASSERT_TRUE(t.SetEnabled(ctx, "archive", s.profile + "/", s.exe, true));
  EXPECT_EQ(count(s.verbs(), "/create"), 1);
  EXPECT_TRUE(t.Enabled(ctx, "archive", s.profile).value());
  // Root's own user task carries SYSTEM's id.
  auto st = t.query(ctx, jobSpec("archive", s.profile).value()).value().value();
  EXPECT_EQ(st.UserID, "S-1-5-18");
  EXPECT_EQ(st.Args, workerArguments("archive", s.profile));
  // No temporary definition is left behind.
  EXPECT_TRUE(fs::is_empty(s.temp));

  // The same as uid 65534, in that user's own store.
  s.clearLog();
  int failed = asNobody([&] {
    auto t2 = s.scheduler();
    int bad = 0;
    for (int i = 0; i < 2; ++i) {
      auto r = t2.SetEnabled(ctx, "archive", s.profile, s.exe, true);
      if (!r) std::fprintf(stderr, "as 65534: %s\n", r.error().Text().c_str());
      bad += !r;
    }
    auto st2 = t2.query(ctx, jobSpec("archive", s.profile).value());
    bad += !(st2 && *st2 && (*st2)->UserID == "S-1-22-1-65534");
    // SYSTEM's tasks are root's alone.
    std::string xml = s.temp + "/def.xml";
    std::ofstream(xml) << "<Task/>";
    auto sys = schtasksRunner(s.system)(ctx, {"/create", "/tn", "\\x", "/xml", xml, "/f", "/ru", "SYSTEM"});
    bad += !(!sys && sys.error().Text() == "код завершения 0x00000001: Access is denied.");
    return bad;
  });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(count(s.verbs(), "/create"), 2);  // one archive task, one refused SYSTEM task
  EXPECT_TRUE(fs::exists(s.tmp / ("users/65534/" + jobSpec("archive", s.profile)->name + ".xml")));
}

TEST(Tasks, AbsentDisabledAndRebind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StandIn s;
  auto ctx = Context::Background();
  auto t = s.scheduler(true);
  EXPECT_FALSE(t.Enabled(ctx, "backup", s.profile).value());
  ASSERT_TRUE(t.SetEnabled(ctx, "backup", s.profile, "/nonexistent", false));  // executable not examined
  EXPECT_EQ(count(s.verbs(), "/delete"), 0);
  EXPECT_FALSE(t.RebindEnabledBackup(ctx, "backup", s.profile, s.exe, "03:00").value());
  EXPECT_EQ(count(s.verbs(), "/create"), 0);

  // A missing time is 03:00.
  ASSERT_TRUE(t.SetEnabledAt(ctx, "backup", s.profile, s.exe, "", true, false));
  ASSERT_TRUE(t.SetEnabledAt(ctx, "backup", s.profile, s.exe, "03:00", true, false));
  EXPECT_EQ(count(s.verbs(), "/create"), 1);
  auto j = jobSpec("backup", s.profile).value();
  EXPECT_TRUE(t.query(ctx, j).value()->isSystem());
  EXPECT_TRUE(t.RebindEnabledBackup(ctx, "backup", s.profile, s.exe, "03:00").value());
  EXPECT_EQ(count(s.verbs(), "/create"), 1);
  EXPECT_TRUE(t.RebindEnabledBackup(ctx, "backup", s.profile, s.exe, "04:15").value());
  EXPECT_EQ(count(s.verbs(), "/create"), 2);
  auto st = t.query(ctx, j).value().value();
  EXPECT_EQ(st.Daily.substr(11, 5), "04:15");

  // Switched off by hand: enabling registers again, re-pointing leaves it.
  auto run = schtasksRunner(s.system);
  ASSERT_TRUE(run(ctx, {"/change", "/tn", "\\" + j.name, "/disable"}));
  EXPECT_FALSE(t.Enabled(ctx, "backup", s.profile).value());
  EXPECT_FALSE(t.RebindEnabledBackup(ctx, "backup", s.profile, s.exe, "04:15").value());
  EXPECT_EQ(count(s.verbs(), "/create"), 2);
  ASSERT_TRUE(t.SetEnabledAt(ctx, "backup", s.profile, s.exe, "04:15", true, true));
  EXPECT_EQ(count(s.verbs(), "/create"), 3);
  EXPECT_TRUE(t.Enabled(ctx, "backup", s.profile).value());

  ASSERT_TRUE(t.SetEnabled(ctx, "backup", s.profile, "", false));
  EXPECT_EQ(count(s.verbs(), "/delete"), 1);
  EXPECT_FALSE(t.Enabled(ctx, "backup", s.profile).value());
  EXPECT_TRUE(fs::is_empty(s.profile));
}

TEST(Tasks, ArgumentErrorsComeFirst) {
  StandIn s;
  auto ctx = Context::Background();
  auto t = s.scheduler();
  EXPECT_EQ(t.SetEnabledAt(ctx, "archive", s.profile, s.exe, "03:00", true, false).error().Text(),
            "укажите время резервного копирования в формате ЧЧ:ММ");
  EXPECT_EQ(t.SetEnabledAt(ctx, "backup", s.profile, s.exe, "3:00", true, false).error().Text(),
            "укажите время резервного копирования в формате ЧЧ:ММ");
  EXPECT_EQ(t.SetEnabled(ctx, "archive", s.profile, "relative", true).error().Text(),
            "путь к приложению: требуется абсолютный путь");
  EXPECT_EQ(t.SetEnabled(ctx, "archive", s.profile, s.tmp / "missing", true).error().Text(),
            "исполняемый файл приложения недоступен");
  EXPECT_EQ(t.RebindEnabledBackup(ctx, "archive", s.profile, s.exe, "03:00").error().Text(),
            "некорректное расписание резервного копирования");
  EXPECT_TRUE(s.verbs().empty());
  // A failing query is wrapped; the context's own end is returned as it is.
  TaskEnvironment broken;
  broken.run = [](const Context&, const std::vector<std::string>&) -> Result<std::string> {
    return Fail(exitCodeError(1));
  };
  EXPECT_EQ(TaskScheduler(broken).Enabled(ctx, "archive", s.profile).error().Text(),
            "проверка задания Windows: код завершения 0x00000001");
  auto [cctx, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(errors::Is(s.scheduler().SetEnabled(cctx, "archive", s.profile, s.exe, true).error(), ErrCanceled));
}

TEST(Tasks, CancelEndsTheProcessGroup) {
  TempDir tmp;
  std::string pidFile = tmp / "pid";
  std::ofstream(tmp / "schtasks.exe") << "#!/bin/sh\nsleep 1000 &\necho $! > " << pidFile << ".tmp\nmv " << pidFile
                                      << ".tmp " << pidFile << "\nwait\n";
  chmod((tmp / "schtasks.exe").c_str(), 0755);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(testing::Eventually([&] { return fs::exists(pidFile); }, "the tool's background child"));
    cancel();
  });
  auto out = schtasksRunner(tmp.path())(ctx, {"/query"});
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrCanceled));
  pid_t sleeper = std::stoi(TempDir::Read(pidFile));
  // The grandchild got SIGKILL with the group: gone, or a zombie awaiting its reaper.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
        std::string line;
        return !std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z";
      },
      "the tool's background child to die"));
}

TEST(Tasks, ChangesRunOneAtATime) {
  std::atomic<int> running{0}, most{0};
  TempDir tmp;
  std::string exe = tmp.Write("app", "x");
  TaskEnvironment env;
  env.run = [&](const Context&, const std::vector<std::string>& args) -> Result<std::string> {
    int now = ++running;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    if (args[0] == "/query") return Fail(exitCodeError(2));
    return std::string();
  };
  env.currentUserSID = []() -> Result<std::string> { return std::string("S-1-22-1-1"); };
  env.tempFolder = tmp.path();
  TaskScheduler t(env);
  auto ctx = Context::Background();
  std::jthread a([&] { EXPECT_TRUE(t.SetEnabled(ctx, "archive", "/p1", exe, true)); });
  std::jthread b([&] { EXPECT_TRUE(t.SetEnabled(ctx, "archive", "/p2", exe, true)); });
  a.join();
  b.join();
  EXPECT_EQ(most.load(), 1);
}

// What a task run as root starts must be root's alone, the whole path up;
// otherwise nothing is registered, and re-pointing an enabled task fails too.
TEST(Tasks, RootRunsOnlyProgramsNobodyElseCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StandIn s;
  auto ctx = Context::Background();
  TaskEnvironment env;
  env.run = schtasksRunner(s.system);
  env.validateBackupWorker = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  env.currentUserSID = []() -> Result<std::string> { return userSID(geteuid()); };
  env.tempFolder = s.temp;
  env.checkRootProfile = [](const std::string&) { return Status{}; };  // its own test below
  TaskScheduler t(env);

  // The test's folder hangs under a folder every user can write to.
  auto refused = t.SetEnabled(ctx, "archive", s.profile, s.exe, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with(
      "задание от имени администратора может запускать только приложение, которое не могут изменить другие "
      "пользователи: "))
      << refused.error().Text();
  EXPECT_EQ(count(s.verbs(), "/create"), 0);
  EXPECT_FALSE(t.Enabled(ctx, "archive", s.profile).value());

  // A program of the system's own is accepted; re-pointing the enabled task
  // at the user-writable one is refused and leaves it as it was.
  const std::string trusted = "/usr/bin/true";
  ASSERT_TRUE(trustedExecutablePath(trusted)) << trustedExecutablePath(trusted).error().Text();
  ASSERT_TRUE(t.SetEnabled(ctx, "archive", s.profile, trusted, true));
  EXPECT_FALSE(t.RebindEnabledArchive(ctx, s.profile, s.exe));
  EXPECT_EQ(count(s.verbs(), "/create"), 1);
  EXPECT_EQ(t.query(ctx, jobSpec("archive", s.profile).value()).value()->Command, trusted);

  // The rule over each step of the path: a folder others can write to, a
  // program others can write to, a link on the way.
  TempDir own;
  chmod(own.path().c_str(), 0755);
  std::string link = own / "link";
  fs::create_symlink("/usr/bin", link);
  std::string open = own.Write("open", "#!/bin/sh\n");
  chmod(open.c_str(), 0757);
  for (const auto& bad : {s.exe, open, link + "/true"}) {
    EXPECT_FALSE(trustedExecutablePath(bad)) << bad;
  }

  // A user task's definition waits in a private folder: in the temporary
  // folder when it is out of others' reach, never in one another user owns.
  TempDir foreign;
  chmod(foreign.path().c_str(), 0755);
  chown(foreign.path().c_str(), kNobody, kNobody);
  std::string seen;
  TaskEnvironment watch = env;
  watch.checkRootExecutable = [](const std::string&) { return Status{}; };
  watch.run = [&](const Context& c, const std::vector<std::string>& args) -> Result<std::string> {
    if (args[0] == "/create") {
      struct stat st {};
      std::string dir = args[4].substr(0, args[4].rfind('/'));
      if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 077) == 0) {
        seen = dir;
      }
    }
    return env.run(c, args);
  };
  for (const auto& [temp, wantUnder] : {std::pair{s.temp, s.temp}, std::pair{foreign.path(), std::string("/tmp")}}) {
    seen.clear();
    watch.tempFolder = temp;
    ASSERT_TRUE(TaskScheduler(watch).SetEnabled(ctx, "archive", s.profile + "/" + temp.substr(temp.rfind('/') + 1),
                                                s.exe, true));
    EXPECT_EQ(seen.substr(0, seen.rfind('/')), wantUnder) << "temporary folder " << temp;
    EXPECT_FALSE(fs::exists(seen)) << seen << " is left behind";
  }
  EXPECT_TRUE(fs::is_empty(foreign.path()));
}

// Root's archive task runs only over a profile that is root's alone, the
// whole path up: a profile a user owns or can write to, or reached through
// a link, is refused, nothing is registered, and an enabled task is not
// re-pointed.
TEST(Tasks, RootsArchiveTaskNeedsAProfileNobodyElseCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  StandIn s;
  auto ctx = Context::Background();
  TaskEnvironment env;
  env.run = schtasksRunner(s.system);
  env.validateBackupWorker = [](const std::string&, const std::string&) -> Result<bool> { return false; };
  env.currentUserSID = []() -> Result<std::string> { return userSID(geteuid()); };
  env.tempFolder = s.temp;
  env.checkRootExecutable = [](const std::string&) { return Status{}; };  // the program is in the test's folder
  TaskScheduler t(env);
  const std::string refusal = "Администратор (root) может использовать только защищённый профиль архива: ";

  TempDir own;
  chmod(own.path().c_str(), 0755);
  const std::string userOwned = own / "user", rootInUsers = own / "user/root", link = own / "link";
  fs::create_directories(rootInUsers);
  chown(userOwned.c_str(), kNobody, kNobody);
  chmod(rootInUsers.c_str(), 0700);
  fs::create_symlink("/usr/share", link);
  // Under a folder every user writes to, as the temporary folder is.
  const std::string inOpen = own / "open/profile";
  fs::create_directories(inOpen);
  chmod((own / "open").c_str(), 01777);
  for (const std::string& bad : {inOpen, userOwned, rootInUsers, link}) {
    auto refused = t.SetEnabled(ctx, "archive", bad, s.exe, true);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Text().starts_with(refusal)) << refused.error().Text();
  }
  EXPECT_EQ(count(s.verbs(), "/create"), 0);
  // Root's backup tasks keep their own rule (the protected system profile).
  EXPECT_TRUE(t.SetEnabledAt(ctx, "backup", userOwned, s.exe, "03:00", true, false));

  // A folder root's alone up to "/" passes (in a private mount namespace;
  // the temporary folder is open to everyone); the same task re-pointed once
  // its profile is taken to be another user's is refused and left as it was.
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  const std::string trusted = place / "profile";
  fs::create_directory(trusted);
  chmod(trusted.c_str(), 0755);
  ASSERT_TRUE(trustedArchiveProfile(trusted));
  std::ofstream(trusted + "/settings.json") << "{}";
  chmod((trusted + "/settings.json").c_str(), 0600);
  ASSERT_TRUE(t.SetEnabled(ctx, "archive", trusted, s.exe, true));
  EXPECT_EQ(count(s.verbs(), "/create"), 2);
  TaskEnvironment moved = env;
  moved.checkRootProfile = [](const std::string&) -> Status { return Fail("другой владелец"); };
  auto rebound = TaskScheduler(moved).RebindEnabledArchive(ctx, trusted, s.exe);
  ASSERT_FALSE(rebound);
  EXPECT_EQ(rebound.error().Text(), "другой владелец");
  EXPECT_TRUE(t.Enabled(ctx, "archive", trusted).value());

  // Root's own profile folder with another user's settings inside is theirs
  // to steer: refused as well.
  const std::string inner = trusted + "/inner";
  fs::create_directory(inner);
  std::ofstream(inner + "/settings.json") << "{}";
  chown((inner + "/settings.json").c_str(), kNobody, kNobody);
  auto inside = t.SetEnabled(ctx, "archive", inner, s.exe, true);
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().Text().starts_with(refusal + inner + "/settings.json: ")) << inside.error().Text();
  EXPECT_EQ(count(s.verbs(), "/create"), 2);

  // A user's own archive task is the user's business.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(t.SetEnabled(ctx, "archive", userOwned, s.exe, true) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace veltrin::jobs

namespace veltrin::jobs {
namespace {

// The stores come from the file beside the stand-in, and only while nobody
// but its owner can change it.
TEST(StandIn, RefusesAnOpenConfiguration) {
  StandIn s;
  auto ctx = Context::Background();
  auto run = schtasksRunner(s.system);
  // A failing tool's own reason comes with its exit code.
  EXPECT_EQ(run(ctx, {"/query", "/tn", "\\missing", "/xml", "/hresult"}).error().Text(),
            "код завершения 0x00000002: The system cannot find the file specified.");
  chmod((s.system + "/schtasks.conf").c_str(), 0664);
  const std::string why = "код завершения 0x00000001: " + s.system +
                          "/schtasks.conf: must be owned by root or the user and writable by nobody else";
  EXPECT_EQ(run(ctx, {"/query", "/tn", "\\missing", "/xml", "/hresult"}).error().Text(), why);
  auto broken = s.scheduler().Enabled(ctx, "archive", s.profile);
  EXPECT_EQ(broken.error().Text(), "проверка задания Windows: " + why);
  // People read what to do about it.
  EXPECT_EQ(errors::UserText(broken.error()),
            "проверка фонового задания: планировщик заданий не выполнил запрос. Попросите администратора проверить, "
            "что планировщик заданий установлен и его служба запущена, затем повторите.");
}

}  // namespace
}  // namespace veltrin::jobs
