// The update helper end to end: two builds of a stand-in program play the
// installed and the new version in a temporary install folder, and run the
// real installer code (see fake_app_main.cpp).
#include "selfupdate/installer.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "fakes/eventually.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"
#include "version_cases.hpp"

extern char** environ;

namespace veltrin::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool SameBytes(const fs::path& a, const fs::path& b) { return ReadAll(a) == ReadAll(b); }

std::vector<std::string> Environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// Runs `path` with `args`, `stdinText` on its standard input; its exit
// status and standard output.
std::pair<int, std::string> RunProgram(const std::string& path, const std::vector<std::string>& args,
                                       const std::string& stdinText, const std::vector<std::string>& env) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::Run(
      WithTimeout(Context::Background(), 120s).first,
      {.path = path, .argv = argv, .env = env, .in = platform::Stream::kPipe, .out = platform::Stream::kPipe},
      {.input = stdinText});
  EXPECT_TRUE(run) << run.error().Text();
  if (!run) return {-1, ""};
  return {run->exit.code, run->out};
}

// Orphans of the processes started here (the helper, the versions it
// starts) come back to this process, which reaps them.
class ReapOrphans {
 public:
  ReapOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ReapOrphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }
};

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installed_ = install_.path() / "veltrin-quillon";
    fs::copy_file(FAKE_OLD_APP, installed_);
    fs::permissions(installed_, static_cast<fs::perms>(0751));
    // The package as a download leaves it: owner-only, not executable.
    package_ = downloads_.path() / "VeltrinQuillon-Legacy.exe";
    fs::copy_file(FAKE_NEW_APP, package_);
    fs::permissions(package_, static_cast<fs::perms>(0600));
    digest_ = *sha256::File(package_.string());
    log_ = logs_.path() / "events.log";
  }

  // Starts the installed version with a package to install and waits until
  // `done` holds for the event log.
  std::string Install(const std::string& mode, const std::function<bool(const std::string&)>& done,
                      const std::string& tickMs = "", const std::string& version = "3.0.6") {
    auto env = Environment({{"FAKE_TICK_MS", tickMs},
                            {"FAKE_LOG", log_.string()},
                            {"FAKE_PACKAGE", package_.string()},
                            {"FAKE_SHA256", sha256::ToHex(digest_)},
                            {"FAKE_TARGET_VERSION", version},
                            {"FAKE_NEW_AS", version == "3.0.6" ? "" : version},
                            {"FAKE_NEW_MODE", mode}});
    auto old = platform::Start({.path = installed_.string(), .argv = {installed_.string()}, .env = env});
    EXPECT_TRUE(old) << old.error().Text();
    if (!old) return "";
    EXPECT_TRUE(old->WaitFor(60s));
    std::string log;
    EXPECT_TRUE(veltrin::testing::Eventually(
        [&] {
          log = ReadAll(log_);
          return done(log);
        },
        "the event log's closing lines", 60s, 50ms));
    return log;
  }

  std::vector<std::string> InstallFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(install_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  mode_t ModeOf(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  ReapOrphans reaper_;
  fakes::TempDir install_;
  fakes::TempDir downloads_;
  fakes::TempDir logs_;
  fs::path installed_;
  fs::path package_;
  fs::path log_;
  sha256::Digest digest_{};
};

bool Has(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

TEST_F(InstallerTest, ConfirmedUpdateReplacesTheExecutable) {
  std::string log = Install("confirm", [](const std::string& l) {
    return Has(l, "3.0.6 stage gone") && l.find("3.0.5 helper:") != std::string::npos;
  });
  SCOPED_TRACE(log);
  EXPECT_TRUE(Has(log, "3.0.5 launch: ok"));
  // The new version saw the result the helper handed it, and confirmed.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex("3\\.0\\.6 started result=confirm:([A-Z2-7]{26}):3\\.0\\.6:(\\d+) pending=1\n")));
  EXPECT_TRUE(Has(log, "3.0.6 confirm: ok"));
  EXPECT_TRUE(Has(log, "3.0.5 helper: ok"));
  EXPECT_EQ(log.find("3.0.5 started result=rollback"), std::string::npos);

  EXPECT_TRUE(SameBytes(installed_, FAKE_NEW_APP)) << "installed is not " << FAKE_NEW_APP;
  EXPECT_EQ(ModeOf(installed_), 0751u);  // the old executable's, never the download's 0600
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
}

// Any version the signed feed may name installs: a date as the build
// number, the largest part there is.
TEST_F(InstallerTest, AVersionWithLongPartsInstallsAndConfirms) {
  for (const std::string version : {"3.0.20261218", "18446744073709551615.0.0"}) {
    SCOPED_TRACE(version);
    fs::copy_file(FAKE_OLD_APP, installed_, fs::copy_options::overwrite_existing);
    fs::remove(log_);
    std::string log = Install(
        "confirm",
        [&](const std::string& l) {
          return Has(l, "3.0.6 stage gone") ||
                 (l.find("3.0.5 launch: ") != std::string::npos && !Has(l, "3.0.5 launch: ok"));
        },
        "", version);
    SCOPED_TRACE(log);
    EXPECT_TRUE(Has(log, "3.0.5 launch: ok"));
    EXPECT_TRUE(Has(log, "3.0.6 confirm: ok"));
    EXPECT_TRUE(SameBytes(installed_, FAKE_NEW_APP));
    EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
  }
}

TEST_F(InstallerTest, UnconfirmedUpdateIsRolledBackAndASecondHelperIsRefused) {
  std::string log = Install("silent", [](const std::string& l) {
    return Has(l, "3.0.5 stage gone") && l.find("3.0.5 helper:") != std::string::npos;
  });
  SCOPED_TRACE(log);
  // While the first helper waited for the confirmation, the new version
  // started a second installation: its helper found the update lock taken
  // and said so in its reply (after which the application stops it, so the
  // helper's own log line may or may not be written).
  EXPECT_TRUE(Has(log, "3.0.6 launch: Не удалось получить исключительный доступ для обновления: программу в папке «" +
                           install_.path().string() +
                           "» сейчас обновляет другой пользователь или другое окно программы. Дождитесь окончания "
                           "того обновления или узнайте, кто его запустил, и повторите попытку"));
  // The first helper stopped the new version, put the old one back and
  // started it with the rollback result, which it reports.
  EXPECT_TRUE(Has(log, "3.0.5 helper: Новая версия не подтвердила запуск вовремя"));
  EXPECT_TRUE(
      std::regex_search(log, std::regex("3\\.0\\.5 started result=rollback:[A-Z2-7]{26}:3\\.0\\.6:\\d+ pending=0\n")));
  EXPECT_TRUE(Has(log, "3.0.5 confirm: Новая версия не запустилась. Предыдущая версия восстановлена"));

  EXPECT_TRUE(SameBytes(installed_, FAKE_OLD_APP)) << "installed is not " << FAKE_OLD_APP;
  EXPECT_EQ(ModeOf(installed_), 0751u);
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
}

TEST_F(InstallerTest, NewVersionConfirmsAndClearsTheStageAfterItsHelperDied) {
  std::string log = Install("orphan", [](const std::string& l) { return Has(l, "3.0.6 stage gone"); });
  SCOPED_TRACE(log);
  EXPECT_TRUE(Has(log, "3.0.6 confirm: ok"));
  EXPECT_EQ(log.find("3.0.5 helper:"), std::string::npos);  // it was killed
  EXPECT_TRUE(SameBytes(installed_, FAKE_NEW_APP)) << "installed is not " << FAKE_NEW_APP;
  EXPECT_EQ(ModeOf(installed_), 0751u);
  // Neither the old version nor the helper's copy stays behind.
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
}

TEST_F(InstallerTest, ConfirmationAfterTheLastMarkerReadBeforeTheLimitCounts) {
  // The helper reads the marker at the start and then only when the limit
  // (8 s) is reached; the new version confirms after about a second.
  std::string log = Install(
      "late",
      [](const std::string& l) { return Has(l, "3.0.6 stage gone") && l.find("3.0.5 helper:") != std::string::npos; },
      "8000");
  SCOPED_TRACE(log);
  EXPECT_TRUE(Has(log, "3.0.6 confirm: ok"));
  EXPECT_TRUE(Has(log, "3.0.5 helper: ok"));
  EXPECT_TRUE(SameBytes(installed_, FAKE_NEW_APP)) << "installed is not " << FAKE_NEW_APP;
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
}

TEST_F(InstallerTest, NewVersionThatEndsAtOnceIsRolledBack) {
  std::string log = Install("exit", [](const std::string& l) {
    return Has(l, "3.0.5 stage gone") && l.find("3.0.5 helper:") != std::string::npos;
  });
  SCOPED_TRACE(log);
  EXPECT_TRUE(Has(log, "3.0.5 helper: Новая версия завершилась до подтверждения запуска"));
  EXPECT_TRUE(Has(log, "3.0.5 confirm: Новая версия не запустилась. Предыдущая версия восстановлена"));
  EXPECT_TRUE(SameBytes(installed_, FAKE_OLD_APP)) << "installed is not " << FAKE_OLD_APP;
  EXPECT_EQ(InstallFolder(), (std::vector<std::string>{".veltrin-quillon-update.lock", "veltrin-quillon"}));
}

// Another update finished while this one was preparing: the program this
// process runs is no longer at its path. Nothing is changed and the person
// is told so, in their words.
TEST_F(InstallerTest, AnUpdateByAnotherOneMeanwhileIsToldAndChangesNothing) {
  const fs::path go = logs_.path() / "go";
  auto env = Environment({{"FAKE_LOG", log_.string()},
                          {"FAKE_PACKAGE", package_.string()},
                          {"FAKE_SHA256", sha256::ToHex(digest_)},
                          {"FAKE_TARGET_VERSION", "3.0.6"},
                          {"FAKE_NEW_MODE", "confirm"},
                          {"FAKE_LAUNCH_AFTER", go.string()}});
  auto old = platform::Start({.path = installed_.string(), .argv = {installed_.string()}, .env = env});
  ASSERT_TRUE(old) << old.error().Text();
  ASSERT_TRUE(veltrin::testing::Eventually([&] { return ReadAll(log_).find("3.0.5 started") != std::string::npos; },
                                           "the old version's start", 60s, 20ms));
  // The other clerk's update: a new file renamed over the program.
  const fs::path other = install_.path() / "other";
  fs::copy_file(FAKE_NEW_APP, other);
  fs::permissions(other, static_cast<fs::perms>(0751));
  fs::rename(other, installed_);
  std::ofstream(go).put('1');
  ASSERT_TRUE(old->WaitFor(60s));
  const std::string log = ReadAll(log_);
  SCOPED_TRACE(log);
  EXPECT_TRUE(Has(log, "3.0.5 launch: Программа в папке «" + install_.path().string() +
                           "» тем временем обновлена или заменена другим пользователем. Ничего не изменено: "
                           "перезапустите программу"));
  EXPECT_EQ(ReadAll(installed_), ReadAll(FAKE_NEW_APP));
  EXPECT_EQ(InstallFolder(), std::vector<std::string>{"veltrin-quillon"});
}

TEST_F(InstallerTest, HelperRefusesBadJobsAndBadStarts) {
  const auto env = Environment({{"FAKE_LOG", log_.string()}});
  const std::string parent = std::to_string(::getpid());
  auto job = [&](std::string target, std::string version, std::string digest, std::string parentId) {
    return fmt::format(R"({{"Target":"{}","Version":"{}","SHA256":{},"Parent":{}}})", target, version, digest,
                       parentId) +
           "\n";
  };
  std::string digest = "[";
  for (int i = 0; i < 32; ++i) digest += (i ? "," : "") + std::to_string(i + 1);
  digest += "]";
  std::string zeros = "[0";
  for (int i = 1; i < 32; ++i) zeros += ",0";
  zeros += "]";
  const std::string good = job("veltrin-quillon", "3.0.6", digest, parent);
  const std::string badJob = R"({"Error":"Некорректные данные для помощника обновления"})"
                             "\n";

  const std::vector<std::string> refused = {
      good.substr(0, good.size() - 2) + R"(,"Extra":1})" + "\n",
      good + good,
      good + std::string(4096, ' '),
      job("veltrin-quillon", "3.0.6", digest, "1"),
      job("veltrin-quillon", "3.0.6", digest, "0"),
      job("veltrin-quillon", "3.0.6", digest, std::to_string(::getpid() + 100000)),
      job("../veltrin-quillon", "3.0.6", digest, parent),
      job("bin/veltrin-quillon", "3.0.6", digest, parent),
      job("c:veltrin-quillon", "3.0.6", digest, parent),
      job("veltrin-quillon", "3.0.6", zeros, parent),
      job("veltrin-quillon", "3.0.6", "[1,2,3]", parent),
      job("veltrin-quillon", "3.0", digest, parent),
  };
  for (const auto& input : refused) {
    auto [status, out] = RunProgram(FAKE_OLD_APP, {"--veltrin-install-update"}, input, env);
    EXPECT_EQ(status, 1) << input;
    EXPECT_EQ(out, badJob) << input;
  }

  // A good job, but the helper runs outside a stage folder: the job was
  // taken. Its version may be any the feed may sign, and no other.
  const std::string outside = R"({"Error":"Помощник обновления запущен вне каталога подготовки"})"
                              "\n";
  for (const auto& c : versioncases::kVersionCases) {
    auto [status, out] = RunProgram(FAKE_OLD_APP, {"--veltrin-install-update"},
                                    job("veltrin-quillon", std::string(c.text), digest, parent), env);
    EXPECT_EQ(status, 1) << c.text;
    EXPECT_EQ(out, c.valid ? outside : badJob) << c.text;
  }

  // A second argument: no helper work at all.
  auto [status2, out2] = RunProgram(FAKE_OLD_APP, {"--veltrin-install-update", "x"}, good, env);
  EXPECT_EQ(status2, 1);
  EXPECT_EQ(out2, "");
  EXPECT_TRUE(Has(ReadAll(log_), "3.0.5 helper: Некорректный запуск помощника обновления"));
}

}  // namespace
}  // namespace veltrin::selfupdate

namespace veltrin::selfupdate {
namespace {

TEST(InstallResultTest, ActedOnOnceAndCheckedBeforeUse) {
  auto take = [](const std::string& value) {
    ::setenv(std::string(kInstallResultVariable).c_str(), value.c_str(), 1);
    CaptureInstallResult();
    EXPECT_EQ(std::getenv(std::string(kInstallResultVariable).c_str()), nullptr);  // gone for children
  };
  const std::string token(26, 'A');
  const std::string parent = std::to_string(::getppid());
  struct Case {
    std::string value;
    bool pending;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"confirm:" + token + ":3.0.6", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.0.6:" + parent + ":x", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token.substr(1) + ":3.0.6:" + parent, true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.0.6:1", true, "Не удалось определить помощник обновления"},
      {"confirm:" + token + ":3.0.6:" + parent, true, "Запуск обновления не соответствует версии или задаче установки"},
      // The right version, but no stage of this user records the install
      // (whoever the parent is: a helper may have ended since).
      {"confirm:" + token + ":3.0.5:" + std::to_string(::getppid() + 1), true,
       "Запуск обновления не соответствует версии или задаче установки"},
      {"retry:" + token + ":3.0.5:" + parent, false, "Неизвестный результат установки обновления"},
  };
  for (const auto& c : cases) {
    take(c.value);
    EXPECT_EQ(PendingLaunch(), c.pending) << c.value;
    auto first = ConfirmLaunch("3.0.5");
    ASSERT_FALSE(first) << c.value;
    EXPECT_EQ(first.error().Text(), c.error) << c.value;
    EXPECT_FALSE(PendingLaunch());
    EXPECT_TRUE(ConfirmLaunch("3.0.5")) << c.value;  // reported once, never again
  }
  // The version field takes what the feed may sign, and no other.
  for (const auto& c : versioncases::kVersionCases) {
    take("rollback:" + token + ":" + std::string(c.text) + ":" + parent);
    auto r = ConfirmLaunch("3.0.5");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.valid ? "Новая версия не запустилась. Предыдущая версия восстановлена"
                                        : "Не удалось прочитать состояние установки обновления")
        << c.text;
  }
  take("");
  EXPECT_FALSE(PendingLaunch());
  EXPECT_TRUE(ConfirmLaunch("3.0.5"));
}

}  // namespace
}  // namespace veltrin::selfupdate
