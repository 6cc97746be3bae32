// Runs the real edition executables and reads their exit status and the
// dated line they write on the standard error stream.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/profile_claim.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_record.hpp"
#include "core/sha256.hpp"
#include "filelock/filelock.hpp"
#include "fakes/archive_package.hpp"
#include "storage/private_users.hpp"
#include "core/root_place.hpp"

namespace {

namespace fs = std::filesystem;

// The head of root's refusal of a profile that is not a protected one.
const std::string kRootProfileOnly = "Администратор (root) может использовать только защищённый профиль архива: ";

struct Outcome {
  int status = -1;
  std::string err;
};

class ExecutablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "veltrin-exe-XXXXXX").string();
    home_ = mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(home_); }

  // Starts build/bin/veltrin-<edition> with `args` in a small environment of
  // its own (no display: a start-up that got as far as the window fails
  // instead of opening one).
  // With `unprivileged` (only as root) the program runs as the user nobody
  // through setpriv.
  Outcome Start(const std::string& edition, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env = {}, bool unprivileged = false) {
    std::string exe = std::string(VELTRIN_BIN_DIR) + "/veltrin-" + edition;
    std::vector<std::string> argv_s{exe};
    if (unprivileged) {
      argv_s = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", exe};
      exe = "/usr/bin/setpriv";
    }
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::map<std::string, std::string> env_m{{"PATH", "/usr/bin:/bin"},
                                             {"HOME", home_},
                                             {"TMPDIR", home_},
                                             {"XDG_CONFIG_HOME", home_ + "/config"},
                                             // A runtime folder per test: root's own place is shared by every test.
                                             {"XDG_RUNTIME_DIR", home_}};
    for (const auto& [k, v] : extra_env) env_m[k] = v;
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env_m) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    Outcome out;
    if (rc != 0) {
      close(pipe_fds[0]);
      ADD_FAILURE() << "spawn " << exe << ": " << rc;
      return out;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        ADD_FAILURE() << exe << " did not end";
        break;
      }
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.err.append(buf, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
  }

  // One line: the local date and time, a blank and `text`.
  static void ExpectDatedLine(const Outcome& o, const std::string& text) {
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.err, m, kStamp)) << o.err;
    EXPECT_EQ(o.err.substr(m.length()), text + "\n");
  }

  std::string home_;
};

TEST_F(ExecutablesTest, CombinedIsRefusedAtStartUp) {
  auto o = Start("combined", {});
  EXPECT_EQ(o.status, 1);
  ExpectDatedLine(o, "неизвестный режим приложения \"combined\"");
}

TEST_F(ExecutablesTest, RelativeProfileVariableStopsStartUp) {
  auto o = Start("quillon", {}, {{"VELTRIN_QUILLON_PROFILE", "relative/profile"}});
  EXPECT_EQ(o.status, 1);
  ExpectDatedLine(o, "VELTRIN_QUILLON_PROFILE должен содержать абсолютный путь");
  for (const char* edition : {"archive", "backup"}) {
    o = Start(edition, {}, {{"VELTRIN_STORAGE_PROFILE", "p"}});
    EXPECT_EQ(o.status, 1) << edition;
    ExpectDatedLine(o, "VELTRIN_STORAGE_PROFILE должен содержать абсолютный путь");
  }
}

TEST_F(ExecutablesTest, UnusableConfigurationFolderStopsStartUp) {
  // Root takes its folders from its account, never from the variables: an
  // ordinary user meets the variable.
  const bool unprivileged = geteuid() == 0;
  if (unprivileged) {
    ASSERT_EQ(chmod(home_.c_str(), 0711), 0);
  }
  auto o = Start("archive", {}, {{"XDG_CONFIG_HOME", "relative"}}, unprivileged);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(" определение каталога данных: "), std::string::npos) << o.err;
}

// The quillon service cannot read its settings: start-up ends before any
// window with the service's own text.
TEST_F(ExecutablesTest, QuillonStopsOnAnUnusableFormerProxy) {
  const std::string profile = home_ + "/profile";
  fs::create_directories(profile + "/VeltrinQuillon");
  std::ofstream(profile + "/VeltrinQuillon/settings.json") << R"({"proxy":"http://h/?"})";
  auto o = Start("quillon", {}, {{"VELTRIN_QUILLON_PROFILE", profile}});
  EXPECT_EQ(o.status, 1);
  ExpectDatedLine(o, "чтение настроек Quillon: Некорректный адрес прокси в прежних настройках");
}

TEST_F(ExecutablesTest, WorkerArgumentsAreCheckedInEveryEdition) {
  using Args = std::vector<std::string>;
  const std::vector<Args> bad = {
      {"--worker"},
      {"--worker", "archive", "--profile", "relative/p"},
      {"--worker", "archive", "--profile", home_, "extra"},
  };
  for (const char* edition : {"quillon", "archive", "backup", "combined"}) {
    for (const auto& args : bad) {
      auto o = Start(edition, args);
      EXPECT_EQ(o.status, 1) << edition << " " << args.size();
      ExpectDatedLine(o, "укажите модуль и абсолютный каталог профиля");
    }
  }
}

TEST_F(ExecutablesTest, WorkerRunsTheStorageService) {
  const std::string profile = home_ + "/profile";
  fs::create_directory(profile);
  // Backup modules meet the protected-profile rules first; as root these
  // refuse every profile but the machine's, so an ordinary user runs them.
  // Root's archive worker refuses a profile that another user could change
  // (here: under the temporary folder every user writes to).
  bool unprivileged = false;
  if (geteuid() == 0) {
    auto o = Start("backup", {"--worker", "nonsense", "--profile", profile});
    EXPECT_EQ(o.status, 1);
    ExpectDatedLine(o, "Администратор (root) может использовать только защищённый системный профиль Harbrix");
    o = Start("archive", {"--worker", "archive", "--profile", profile});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(" " + kRootProfileOnly + "/"), std::string::npos) << o.err;
    ASSERT_EQ(chmod(home_.c_str(), 0711), 0);
    ASSERT_EQ(chown(profile.c_str(), 65534, 65534), 0);
    unprivileged = true;
  }
  // The archive switched off: nothing to do, nothing written.
  auto o = Start("archive", {"--worker", "archive", "--profile", profile}, {}, unprivileged);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_empty(profile));

  for (const char* module : {"nonsense", "backup-Bad"}) {
    o = Start("backup", {"--worker", module, "--profile", profile}, {}, unprivileged);
    EXPECT_EQ(o.status, 1) << module << o.err;
    ExpectDatedLine(o, "неизвестный модуль");
  }
  EXPECT_TRUE(fs::is_empty(profile));
}

// Root started with a user's profile variable (sudo -E) or told to run a
// worker over a profile whose settings another user owns: refused before
// anything is read or written there, whatever that user's settings name.
TEST_F(ExecutablesTest, RootRefusesAProfileAnotherUserCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ASSERT_EQ(chmod(home_.c_str(), 0711), 0);
  const std::string users = home_ + "/nobody";
  const std::string profile = users + "/profile";
  fs::create_directories(profile);
  std::ofstream(profile + "/settings.json")
      << R"({"archiveEnabled":true,"archiveServer":"https://127.0.0.1:9","archiveAccessCode":"x"})";
  for (const std::string& p : {users, profile, profile + "/settings.json"}) {
    ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  }
  const std::map<std::string, std::string> sudoE{{"VELTRIN_STORAGE_PROFILE", profile},
                                                 {"HOME", users},
                                                 {"XDG_CONFIG_HOME", users + "/.config"},
                                                 {"XDG_CACHE_HOME", users + "/.cache"}};
  for (const char* edition : {"archive", "backup"}) {
    auto o = Start(edition, {}, sudoE);
    EXPECT_EQ(o.status, 1) << edition;
    EXPECT_NE(o.err.find(" " + kRootProfileOnly), std::string::npos) << edition << ": " << o.err;
  }
  auto o = Start("archive", {"--worker", "archive", "--profile", profile}, sudoE);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(" " + kRootProfileOnly), std::string::npos) << o.err;
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(users)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{profile, profile + "/settings.json"}));

  // Root's own profile folder (root's alone up to "/") with the user's
  // settings file inside is refused the same way; with root's own file it
  // runs (the archive switched off: nothing to do).
  veltrin::testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  const std::string base = place / "root-profile";
  fs::create_directory(base);
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const std::string own = base + "/profile";
  fs::create_directory(own);
  ASSERT_EQ(chmod(own.c_str(), 0755), 0);
  std::ofstream(own + "/settings.json") << R"({"archiveEnabled":false})";
  ASSERT_EQ(chmod((own + "/settings.json").c_str(), 0600), 0);
  ASSERT_EQ(chown((own + "/settings.json").c_str(), 65534, 65534), 0);
  o = Start("archive", {"--worker", "archive", "--profile", own});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(" " + kRootProfileOnly + own + "/settings.json: "), std::string::npos) << o.err;
  ASSERT_EQ(chown((own + "/settings.json").c_str(), 0, 0), 0);
  o = Start("archive", {"--worker", "archive", "--profile", own});
  EXPECT_EQ(o.status, 0) << o.err;

  // An archive folder in which another user could rename the server folder
  // away or swap another in: the worker stops before it connects.
  const std::string shared = base + "/shared";
  fs::create_directory(shared);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  {
    std::ofstream settings(own + "/settings.json");
    settings << R"({"archiveEnabled":true,"archiveServer":"https://127.0.0.1:9","archiveAccessCode":"x",)"
             << R"("archiveFolder":")" << shared << R"("})";
  }
  o = Start("archive", {"--worker", "archive", "--profile", own});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("в папке архива \"" + shared + "\" другие пользователи могут переименовывать и заменять папки"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(fs::is_empty(shared));
}

// The archive worker as a clerk of a desktop whose users have private groups
// (umask 002), over accounts of the test's own: the folder the clerk's file
// chooser makes (0775) is used; a laboratory group's folder (02775) is
// refused with who can change it; once the profile holds sets, a server
// folder moved away stops the worker, and no empty one takes its place.
TEST_F(ExecutablesTest, ArchiveWorkerAsAClerk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make the test's users";
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  fs::create_directories(home_ + "/accounts");
  const veltrin::testing::PrivateUsers users(
      home_ + "/accounts", {{"clerk", 51001, 51001}, {"colleague", 51002, 51002}},
      {{"clerk", 51001, {}}, {"colleague", 51002, {}}, {"lab", 51010, {"clerk", "colleague"}}});
  const std::string clerk = home_ + "/clerk", profile = clerk + "/profile";
  const std::string server = "https://127.0.0.1:9";
  const std::string serverName = veltrin::sha256::Hex(server);
  const std::string exe = std::string(VELTRIN_BIN_DIR) + "/veltrin-archive";
  auto prepare = [&]() -> std::string {
    fs::create_directories(clerk);
    return chown(clerk.c_str(), 51001, 51001) == 0 ? "" : "cannot prepare the clerk's home";
  };
  auto body = [&]() -> std::string {
    std::string out;
    const std::string id = "\"AAAAAAAAAAAAAAAAAAAAAAAAAA\"";
    fs::create_directories(profile);
    std::ofstream(profile + "/archive-profile-id.json") << id;
    // The folder chosen and claimed in the window (the same owner id).
    auto choose = [&](const std::string& folder) {
      std::ofstream(folder + "/.veltrin-archive-owner") << id;
      std::ofstream(profile + "/settings.json")
          << R"({"archiveEnabled":true,"archiveServer":")" << server << R"(","archiveAccessCode":"x","archiveFolder":")"
          << folder << R"("})";
    };
    auto work = [&]() -> std::string {
      const std::string log = clerk + "/worker.log";
      pid_t pid = fork();
      if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        std::string h = "HOME=" + clerk, t = "TMPDIR=" + clerk, x = "XDG_CONFIG_HOME=" + clerk + "/config",
                    r = "XDG_RUNTIME_DIR=" + clerk, path = "PATH=/usr/bin:/bin";
        char* envp[] = {h.data(), t.data(), x.data(), r.data(), path.data(), nullptr};
        std::string a0 = exe, a1 = "--worker", a2 = "archive", a3 = "--profile", a4 = profile;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        execve(exe.c_str(), argv, envp);
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      std::ifstream in(log);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    };

    const std::string made = clerk + "/archive";
    mkdir(made.c_str(), 0777);
    choose(made);
    std::string err = work();
    // Past the folder's checks the run begins (and fails to connect).
    if (err.find("переименовывать") != std::string::npos || !fs::exists(profile + "/jobs/archive.json")) {
      out += "the chooser's folder: " + err + "\n";
    }

    const std::string lab = clerk + "/lab-archive";
    mkdir(lab.c_str(), 0700);
    if (chown(lab.c_str(), 51001, 51010) != 0 || chmod(lab.c_str(), 02775) != 0) return "cannot share with lab";
    choose(lab);
    err = work();
    if (err.find("в папке архива \"" + lab +
                 "\" другие пользователи могут переименовывать и заменять папки: запись разрешена группе \"lab\", в "
                 "которой есть и другие пользователи: \"colleague\".") == std::string::npos) {
      out += "the laboratory's folder: " + err + "\n";
    }

    // A set in the archive: the next run notes that the profile holds it.
    choose(made);
    veltrin::fakes::writePackage(clerk + "/set.zip", {});
    if (!veltrin::archive::Store{made + "/" + serverName, made}.Import(clerk + "/set.zip")) return "import failed";
    err = work();
    if (!fs::exists(profile + "/archive-history/" + serverName + ".json")) out += "not recorded: " + err + "\n";
    fs::rename(made + "/" + serverName, clerk + "/moved");
    err = work();
    if (err.find(" в \"" + made + "\" не найдена: архив перемещён или удалён.") == std::string::npos ||
        err.find(serverName) != std::string::npos) {
      out += "the moved archive: " + err + "\n";
    }
    if (fs::exists(made + "/" + serverName)) out += "an empty server folder took the archive's place\n";
    return out;
  };
  const std::string report = users.Run(&users.user("clerk"), 002, prepare, body);
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// Root's worker told to use a profile that does not exist yet makes it where
// no other user can change it, and otherwise says what to do.
TEST_F(ExecutablesTest, RootMakesAMissingProfileOnlyWhereTheRuleAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  veltrin::testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  const std::string made = place / "lab/profile";
  auto o = Start("archive", {"--worker", "archive", "--profile", made});
  EXPECT_EQ(o.status, 0) << o.err;
  struct stat st {};
  ASSERT_EQ(::lstat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Below a folder every user writes to: nothing made, the remedy said.
  const std::string open = place / "open";
  fs::create_directory(open);
  ASSERT_EQ(chmod(open.c_str(), 01777), 0);
  o = Start("archive", {"--worker", "archive", "--profile", open + "/profile"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find(kRootProfileOnly + open + "/profile: " + open +
                       ": путь доступен для записи или открыт посторонним пользователям. Укажите папку профиля, "
                       "которую могут изменять только администраторы"),
            std::string::npos)
      << o.err;
  EXPECT_FALSE(fs::exists(open + "/profile"));
}

// A scheduled backup of a profile without its key fails, and the failure
// stays on the backup screen as the profile's state.
TEST_F(ExecutablesTest, ScheduledBackupRecordsItsStartFailure) {
  const std::string profile = home_ + "/profile";
  fs::create_directory(profile);
  std::ofstream(profile + "/settings.json")
      << R"({"backupEnabled":true,"backupProfiles":[{"id":"lab","serverUrl":"https://lab.example","outputDir":")"
      << home_ << R"(/out"}]})";
  bool unprivileged = false;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(home_.c_str(), 0711), 0);
    for (const std::string& p : {profile, profile + "/settings.json"}) ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
    unprivileged = true;
  }
  auto o = Start("backup", {"--worker", "backup-lab", "--profile", profile}, {}, unprivileged);
  EXPECT_EQ(o.status, 1) << o.err;
  ExpectDatedLine(o, "сохраните ключ установки Harbrix в настройках сервера");
  std::ifstream state(profile + "/jobs/backup-lab.json");
  std::string text((std::istreambuf_iterator<char>(state)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(R"("state": "error")"), std::string::npos) << text;
  EXPECT_NE(text.find("сохраните ключ установки Harbrix в настройках сервера"), std::string::npos) << text;
}

// A first start holds the instance lock while the socket of a killed run is
// still in the runtime folder: every attempt to reach it is refused. The
// second start keeps trying for its patience and then says why, with its
// exit status; it never ends on a signal.
TEST_F(ExecutablesTest, SecondStartBesideAStaleSocketWaitsAndSaysWhy) {
  const std::string folder = home_ + "/profile/VeltrinQuillon";
  fs::create_directories(folder);
  struct stat folder_st {};
  ASSERT_EQ(::stat(folder.c_str(), &folder_st), 0);
  const std::string identity = veltrin::app::FolderIdentity("ru.veltrin.quillon", folder_st.st_dev, folder_st.st_ino);
  const std::string lock = home_ + "/" + identity + ".lock";
  const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  const std::string sock = home_ + "/" + identity + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  sock.copy(addr.sun_path, sock.size());
  const int stale = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stale, 0);
  ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  close(stale);  // bound, never listening: what a killed run leaves

  auto o = Start("quillon", {}, {{"VELTRIN_QUILLON_PROFILE", home_ + "/profile"}});
  close(held);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.err.find("terminate"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("единственный экземпляр: передача запуска уже работающему экземпляру: "), std::string::npos)
      << o.err;
}

// Every file and folder below `root` with what a write would change.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                             std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  return out;
}

// A running copy holds the lock file in the folder its edition owns. A
// second start that reaches that folder by any other path, in a runtime
// folder of its own (so that no hand-over can reach the first), says that
// the profile is in use and ends with status 1 before it reads or writes a
// file of the profile. Holders of the other editions' locks stop nobody,
// and the scheduled worker, which meets the window through the profile's
// own locks, still runs beside it.
TEST_F(ExecutablesTest, SecondStartOnAHeldProfileFolderIsRefusedWhateverPathReachesIt) {
  // Root's storage editions only use a profile no other user can change,
  // and start over on root's own folders: root's rows run in a root-only
  // place in a private mount namespace (where the bind mount goes, too).
  std::optional<veltrin::testing::RootPlace> place;
  std::string base = home_ + "/place";
  if (geteuid() == 0) {
    place.emplace();
    if (!place->skip.empty()) GTEST_SKIP() << place->skip;
    base = *place / "second-start";
  }
  fs::create_directories(base);
  const std::string profile = base + "/p";
  fs::create_directories(profile + "/VeltrinQuillon");
  fs::create_directories(profile + "/VeltrinStorage");
  std::ofstream(profile + "/VeltrinQuillon/settings.json") << "{}\n";
  std::ofstream(profile + "/VeltrinQuillon/journal.json") << "[]\n";
  std::ofstream(profile + "/VeltrinStorage/settings.json") << R"({"archiveEnabled":false})"
                                                           << "\n";
  fs::create_directory_symlink(profile, base + "/link");
  fs::create_directory_symlink(base, base + "/up");
  fs::create_directories(base + "/home");
  fs::create_directory_symlink(profile, base + "/home/.config");
  const bool bound = geteuid() == 0 && fs::create_directory(base + "/bound") &&
                     ::mount(profile.c_str(), (base + "/bound").c_str(), nullptr, MS_BIND, nullptr) == 0;

  struct Route {
    const char* name;
    std::map<std::string, std::string> env;  // beside the fixture's own
    std::string shown;                       // the data folder as the start names it
    bool link = false;                       // a link on the way (root's storage editions refuse those anyway)
    bool ownFolders = false;                 // the user's own folders (root's are always its account's)
  };
  const std::string var = "PROFILE";  // the edition's variable
  std::vector<Route> routes = {
      {"the same path", {{var, profile}}, profile},
      {"a trailing separator and dot", {{var, profile + "/./"}}, profile},
      {"a link to the folder", {{var, base + "/link"}}, base + "/link", true},
      {"a link above it", {{var, base + "/up/p"}}, base + "/up/p", true},
      {"the configuration folder", {{"XDG_CONFIG_HOME", profile}}, profile, false, true},
      {"HOME whose .config is a link",
       {{"HOME", base + "/home"}, {"XDG_CONFIG_HOME", ""}},
       base + "/home/.config",
       true,
       true},
  };
  if (bound) routes.push_back({"a bind mount", {{var, base + "/bound"}}, base + "/bound"});
  const bool root = geteuid() == 0;

  for (const std::string edition : {"quillon", "archive", "backup"}) {
    const bool quillon = edition == "quillon";
    const std::string sub = quillon ? "/VeltrinQuillon" : "/VeltrinStorage";
    const std::string variable = quillon ? "VELTRIN_QUILLON_PROFILE" : "VELTRIN_STORAGE_PROFILE";
    auto held = veltrin::filelock::Open(profile + sub + "/instance-" + edition + ".lock");
    ASSERT_TRUE(held) << held.error().Text();
    const auto before = Snapshot(profile);
    for (const auto& route : routes) {
      if (route.ownFolders && root) continue;
      SCOPED_TRACE(edition + " through " + route.name);
      std::map<std::string, std::string> env;
      for (const auto& [k, v] : route.env) env[k == var ? variable : k] = v;
      auto o = Start(edition, {}, env);
      EXPECT_EQ(o.status, 1);
      if (root && !quillon && route.link) {
        EXPECT_NE(o.err.find(" " + kRootProfileOnly + route.shown), std::string::npos) << o.err;
      } else {
        ExpectDatedLine(o, "папка профиля \"" + route.shown + sub +
                               "\" уже используется другой запущенной копией программы (возможно, в другом "
                               "сеансе): закройте её и запустите программу снова");
      }
      EXPECT_EQ(Snapshot(profile), before);
    }
    if (!quillon) {
      // The worker beside the window: the archive is off, nothing to do.
      auto o = Start(edition, {"--worker", "archive", "--profile", profile + sub});
      EXPECT_EQ(o.status, 0) << edition << ": " << o.err;
    }
    // Another edition on the same data folder is not this one.
    const std::string other = quillon ? "archive" : (edition == "archive" ? "backup" : "quillon");
    auto o = Start(other, {}, {{other == "quillon" ? "VELTRIN_QUILLON_PROFILE" : "VELTRIN_STORAGE_PROFILE", profile}});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.find("уже используется"), std::string::npos) << other << " beside " << edition << ": " << o.err;
  }
  if (bound) ::umount2((base + "/bound").c_str(), MNT_DETACH);
}

// Root started on a user's quillon profile (sudo -E keeps the user's
// variables) makes nothing there and says whose folder it is; root's own
// folder takes it (the start then ends at the missing display).
TEST_F(ExecutablesTest, RootLeavesAUsersQuillonProfileAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string users = home_ + "/users-profile", fresh = home_ + "/users-home";
  fs::create_directories(users + "/VeltrinQuillon");
  fs::create_directories(fresh);
  for (const std::string& d : {users, users + "/VeltrinQuillon", fresh}) ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  struct Row {
    const char* name;
    std::string profile, owned;  // the variable, and the folder named as the user's
  } rows[] = {
      {"the user's profile", users, users + "/VeltrinQuillon"},
      {"a profile not made yet in the user's folder", fresh + "/new", fresh},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = Snapshot(home_);
    auto o = Start("quillon", {}, {{"VELTRIN_QUILLON_PROFILE", row.profile}});
    EXPECT_EQ(o.status, 1);
    ExpectDatedLine(o, "Администратор (root) не может использовать папку профиля \"" + row.profile +
                           "/VeltrinQuillon\": \"" + row.owned +
                           "\" принадлежит пользователю \"nobody\", и файлы root в ней закрыли бы её для этого "
                           "пользователя. Запустите программу от имени пользователя \"nobody\" без sudo или укажите "
                           "папку профиля, принадлежащую root");
    EXPECT_EQ(Snapshot(home_), before);
  }
  // Root's own profile passes this rule.
  auto o = Start("quillon", {}, {{"VELTRIN_QUILLON_PROFILE", home_ + "/roots"}});
  EXPECT_EQ(o.err.find("Администратор (root) не может"), std::string::npos) << o.err;
}

// A lock file another user left in the profile folder is named with its
// owner and what to do, not as "permission denied".
TEST_F(ExecutablesTest, AnotherUsersLockFileIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  const std::string runtime = home_ + "/runtime", profile = home_ + "/profile", folder = profile + "/VeltrinQuillon";
  fs::create_directories(runtime);
  fs::create_directories(folder);
  ASSERT_EQ(chmod(runtime.c_str(), 0700), 0);
  for (const std::string& d : {runtime, profile, folder}) ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
  const std::string lock = folder + "/instance-quillon.lock";
  const int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);  // root's
  ASSERT_GE(fd, 0);
  close(fd);
  auto o = Start("quillon", {}, {{"VELTRIN_QUILLON_PROFILE", profile}, {"XDG_RUNTIME_DIR", runtime}}, true);
  EXPECT_EQ(o.status, 1);
  ExpectDatedLine(o, "файл блокировки \"" + lock +
                         "\" принадлежит пользователю \"root\": этой папкой профиля пользовался он. Укажите свою "
                         "папку профиля или попросите пользователя \"root\" либо администратора удалить этот файл");
}

// What `command` writes on its standard output ("" when it fails).
std::string OutputOf(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

// Started from a desktop menu (its standard error goes to the journal or
// nowhere, here a file), a refused start shows its reason in a message
// window and logs it still; the program ends once the window is closed.
TEST_F(ExecutablesTest, ARefusedDesktopStartIsShownInAWindow) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0) {
    GTEST_SKIP() << "Xvfb or xdotool is not installed";
  }
  // A display of the test's own: Xvfb says which number it took.
  int shown[2];
  ASSERT_EQ(pipe2(shown, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, shown[1], 3);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> xargs_s{"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten",
                                   "tcp",           "-screen",    "0", "800x600x24"};
  std::vector<char*> xargs;
  for (auto& a : xargs_s) xargs.push_back(a.data());
  xargs.push_back(nullptr);
  char* noEnv[] = {nullptr};
  pid_t xvfb = 0;
  const int rc = posix_spawn(&xvfb, xargs[0], &actions, nullptr, xargs.data(), noEnv);
  posix_spawn_file_actions_destroy(&actions);
  close(shown[1]);
  ASSERT_EQ(rc, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stopXvfb{xvfb};
  std::string number;
  pollfd p{shown[0], POLLIN, 0};
  char c = 0;
  while (poll(&p, 1, 30000) > 0 && read(shown[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(shown[0]);
  if (number.empty()) GTEST_SKIP() << "Xvfb cannot start here";
  const std::string display = ":" + number;

  // The profile is held by a running copy.
  const std::string profile = home_ + "/profile";
  fs::create_directories(profile + "/VeltrinQuillon");
  auto held = veltrin::filelock::Open(profile + "/VeltrinQuillon/instance-quillon.lock");
  ASSERT_TRUE(held) << held.error().Text();

  const std::string exe = std::string(VELTRIN_BIN_DIR) + "/veltrin-quillon", log = home_ + "/stderr";
  std::vector<std::string> env_s{"PATH=/usr/bin:/bin",
                                 "HOME=" + home_,
                                 "TMPDIR=" + home_,
                                 "XDG_CONFIG_HOME=" + home_ + "/config",
                                 "XDG_RUNTIME_DIR=" + home_,
                                 "DISPLAY=" + display,
                                 "VELTRIN_QUILLON_PROFILE=" + profile};
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_s = exe;
  char* argv[] = {exe_s.data(), nullptr};
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  struct Reap {
    pid_t pid;
    int status = -1;
    bool done = false;
    ~Reap() {
      if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } program{pid};

  // The message window of that process appears, titled with the refusal.
  const std::string x = "DISPLAY=" + display + " /usr/bin/xdotool ";
  std::string window;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (window.empty() && std::chrono::steady_clock::now() < deadline) {
    window = OutputOf(x + "search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    if (!window.empty()) break;
    if (::waitpid(pid, &program.status, WNOHANG) == pid) {
      program.done = true;
      break;
    }
    ::usleep(200 * 1000);
  }
  ASSERT_FALSE(window.empty()) << "no message window; the log: " << std::ifstream(log).rdbuf();
  window = window.substr(0, window.find('\n'));
  EXPECT_EQ(OutputOf(x + "getwindowname " + window), "Veltrin Quillon Legacy: программа не запущена\n");
  // Closed by its button, it lets the program end with the failure.
  OutputOf(x + "windowfocus " + window + " key Return");
  for (int i = 0; i < 300 && !program.done; ++i) {
    if (::waitpid(pid, &program.status, WNOHANG) == pid)
      program.done = true;
    else
      ::usleep(100 * 1000);
  }
  ASSERT_TRUE(program.done) << "the program did not end once its window was closed";
  EXPECT_TRUE(WIFEXITED(program.status) && WEXITSTATUS(program.status) == 1) << program.status;
  Outcome o;
  std::ifstream in(log);
  o.err.assign(std::istreambuf_iterator<char>(in), {});
  ExpectDatedLine(o, "папка профиля \"" + profile +
                         "/VeltrinQuillon\" уже используется другой запущенной копией программы (возможно, в другом "
                         "сеансе): закройте её и запустите программу снова");
}

TEST_F(ExecutablesTest, QuillonRunsAsUpdateHelperFirst) {
  // A second argument: refused before any helper work.
  auto o = Start("quillon", {"--veltrin-install-update", "--worker"});
  EXPECT_EQ(o.status, 1);
  ExpectDatedLine(o, "Некорректный запуск помощника обновления");
  // No job on standard input.
  o = Start("quillon", {"--veltrin-install-update"});
  EXPECT_EQ(o.status, 1);
  ExpectDatedLine(o, "Некорректные данные для помощника обновления");
  // Other editions do not know the helper's command line (a profile of the
  // test's own: root's folders are its account's whatever the environment).
  o = Start("archive", {"--veltrin-install-update", "--worker"}, {{"VELTRIN_STORAGE_PROFILE", home_ + "/profile"}});
  EXPECT_EQ(o.err.find("помощник"), std::string::npos) << o.err;
}

}  // namespace
