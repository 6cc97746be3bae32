// The update component of Desktop with stub operations: the first poll, the
// phases of checks and installations, the stored preference, the refusals,
// the restart reservation, the confirmation of a freshly installed version
// and the installed-version entry.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "desktop/desktop_bind.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/updates.hpp"
#include "fakes/eventually.hpp"
#include "fakes/uninstall_entries.hpp"
#include "filelock/filelock.hpp"
#include "selfupdate/installer.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The refusal expected from InstallUpdate when the version it names is not the release held at
// that moment, or when none is held.
constexpr char kConfirmAgain[] = "Проверьте доступную версию и подтвердите обновление ещё раз";

// The size comes back in the test of the installable hook, which expects 138000000 for each call.
// The digest is only a filler: the launch stub does not look at it.
selfupdate::Release NewRelease(std::string version = "3.0.6") {
  selfupdate::Release r;
  r.Version = std::move(version);
  r.Notes = "Исправления";
  r.package.size = 138000000;
  r.digest.fill(1);
  return r;
}

// What the stub operations do and saw.
struct Stubs {
  // Guards the fields below, because hooks run while the test body goes on. Tests write them
  // without the lock only before Start, when no hook can run yet.
  std::mutex mu;
  // Notified when a check begins, when a held check is released and when the quit callback runs,
  // so tests can wait on the counters.
  std::condition_variable cv;
  int checks = 0;
  int confirms = 0;
  int quits = 0;
  bool holdCheck = false;     // a check waits until released or cancelled
  bool holdDownload = false;  // a download waits until cancelled
  // Three outcomes of a check: a release, an empty optional for nothing newer, or an error whose
  // text the state must show.
  Result<std::optional<selfupdate::Release>> found = std::optional<selfupdate::Release>(NewRelease());
  Status confirmed;
  Status launchResult;
  std::vector<std::string> launched;  // package paths
  std::string downloadFolder;
  // Permission bits only, without the file type; 0 if the folder could not be examined.
  mode_t downloadFolderMode = 0;

  void Release() {
    std::lock_guard lock(mu);
    holdCheck = false;
    cv.notify_all();
  }
  // Runs f under the lock and returns its result by value. f must not call With or Release itself:
  // the mutex is not recursive and the thread would block on its own lock.
  template <typename F>
  auto With(F f) {
    std::lock_guard lock(mu);
    return f();
  }
};

// SetUp makes the Desktop but leaves the update component off, so a test can first prepare stubs
// and updates.json and then call Start. The component does its work from the first GetUpdates on,
// which WaitPhase also calls.
class UpdatesTest : public DesktopTest {
 protected:
  void SetUp() override {
    // Has to exist before TempEntries lists it, since iterating over a missing folder throws.
    fs::create_directories(tmp / "temp");
    d = MustMake();
    ASSERT_TRUE(d);
  }
  // d is null when SetUp stopped early. Several tests have closed it already, so Close is then
  // called a second time here.
  void TearDown() override {
    if (d) d->Close();
  }

  // Each hook copies the shared pointer, so a component started earlier keeps its own Stubs even
  // after a test puts a fresh one in `stubs`. The hooks set here are the common ones; a test adds
  // installable or dailyPeriod to the returned value.
  UpdateHooks Hooks() {
    UpdateHooks h;
    h.key = "test-key";
    h.tempFolder = tmp / "temp";
    // A held check waits in 5 ms slices because cancelling the context does not notify cv. The
    // wait gives the mutex up meanwhile, so the test can still read the counters.
    h.check = [s = stubs](const Context& ctx, const net::Client&) -> Result<std::optional<selfupdate::Release>> {
      std::unique_lock lock(s->mu);
      ++s->checks;
      s->cv.notify_all();
      while (s->holdCheck && !ctx.Done()) s->cv.wait_for(lock, 5ms);
      // Cancellation wins over `found`, also when the check was not held.
      if (auto e = ctx.Err()) return Fail(*e);
      return s->found;
    };
    // Records the folder before it may block, so a non-empty downloadFolder tells a test that the
    // download has begun and can be cancelled.
    h.download = [s = stubs](const selfupdate::Release& r, const Context& ctx, const net::Client&,
                             const std::string& folder) -> Result<std::string> {
      struct stat st {};
      ::stat(folder.c_str(), &st);
      {
        // This lock must end with the block: With, called next, takes the same mutex.
        std::lock_guard lock(s->mu);
        s->downloadFolder = folder;
        s->downloadFolderMode = st.st_mode & 07777;
      }
      if (s->With([&] { return s->holdDownload; })) {
        // Blocks until the component cancels the context; only then is Err sure to hold the error
        // dereferenced below.
        ctx.Wait();
        return Fail(*ctx.Err());
      }
      // The package lies one folder deeper than the folder handed in, so the component has to
      // remove a whole tree to leave the temp folder empty.
      std::string path = folder + "/quillon-update-1";
      fs::create_directory(path);
      path += "/VeltrinQuillon-Legacy.exe";
      // The temporary stream closes at the end of this statement, so the package is complete
      // before its path is returned.
      std::ofstream(path) << "package " << r.Version;
      return path;
    };
    h.launch = [s = stubs](const std::string& package, std::string_view version, const sha256::Digest&) -> Status {
      std::lock_guard lock(s->mu);
      // The download folder may go only after the launch: the package must still be there when the
      // installer gets it.
      EXPECT_TRUE(fs::exists(package));
      EXPECT_EQ(version, "3.0.6");
      s->launched.push_back(package);
      return s->launchResult;
    };
    h.confirm = [s = stubs](std::string_view running) -> Status {
      std::lock_guard lock(s->mu);
      // The version passed to Start has to arrive here unchanged.
      EXPECT_EQ(running, "3.0.5");
      ++s->confirms;
      return s->confirmed;
    };
    return h;
  }

  void Start(UpdateHooks hooks) {
    startUpdatesWith(
        *d, "3.0.5",
        [s = stubs] {
          std::lock_guard lock(s->mu);
          ++s->quits;
          s->cv.notify_all();
        },
        std::move(hooks));
  }
  void Start() { Start(Hooks()); }

  // Polls the state until its phase is `phase`.
  UpdateState WaitPhase(std::string_view phase) {
    // Kept outside the lambda so that a timeout can print the last state seen. Polling can miss a
    // phase that passes quickly, so tests that need a passing phase hold it with a stub or a
    // bridge job.
    UpdateState st;
    EXPECT_TRUE(veltrin::testing::Eventually(
        [&] {
          st = d->GetUpdates();
          return st.Phase == phase;
        },
        "the update phase \"" + std::string(phase) + "\""))
        << "last phase \"" << st.Phase << "\": " << st.Message;
    return st;
  }

  // A state with a release held.
  void Available() {
    // Uses the default hooks, so whatever a test changes in `stubs` for the first check has to be
    // set before this call.
    Start();
    auto st = WaitPhase("available");
    EXPECT_EQ(st.Version, "3.0.6");
  }

  std::vector<std::string> TempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp / "temp")) names.push_back(e.path().filename().string());
    return names;
  }

  std::shared_ptr<Stubs> stubs = std::make_shared<Stubs>();
  std::unique_ptr<Desktop> d;
};

TEST_F(UpdatesTest, FirstPollRunsOnceAndChecksWhileOthersPoll) {
  // Holding the check keeps the phase at "checking", so the four answers below do not depend on
  // how the threads are scheduled.
  stubs->holdCheck = true;
  Start();
  std::vector<std::future<UpdateState>> polls;
  // Any of the four may come first and run the confirmation. The others must not answer with a
  // phase from before the check began.
  for (int i = 0; i < 4; ++i) polls.push_back(std::async(std::launch::async, [&] { return d->GetUpdates(); }));
  for (auto& p : polls) {
    auto st = p.get();
    EXPECT_EQ(st.Phase, "checking");
    EXPECT_EQ(st.Message, "Проверяем наличие обновлений…");
    EXPECT_TRUE(st.Check);
  }
  // A request while a check runs changes nothing.
  auto again = d->CheckUpdates();
  // Err tests true when there is no error: asking again during a check is accepted, it just starts
  // nothing.
  EXPECT_TRUE(again.Err);
  EXPECT_EQ(again.State.Phase, "checking");
  stubs->Release();
  auto st = WaitPhase("available");
  EXPECT_EQ(st.Message, "Доступно обновление.");
  EXPECT_EQ(st.Version, "3.0.6");
  EXPECT_EQ(st.Notes, "Исправления");
  EXPECT_FALSE(st.SystemPackage);
  // The four polls, the extra request and the polls of WaitPhase together made one check and one
  // confirmation.
  EXPECT_EQ(stubs->With([&] { return std::pair(stubs->checks, stubs->confirms); }), std::pair(1, 1));

  // Nothing newer: "current", and the held release is gone.
  stubs->With([&] { stubs->found = std::optional<selfupdate::Release>(); });
  // The answer has to say "checking" even though this stub returns at once; the outcome is seen
  // only by later polls.
  EXPECT_EQ(d->CheckUpdates().State.Phase, "checking");
  st = WaitPhase("current");
  EXPECT_EQ(st.Message, "Установлена последняя версия.");
  EXPECT_EQ(st.Version, "");
  EXPECT_EQ(d->InstallUpdate("3.0.6").Err.error().Text(), kConfirmAgain);

  // A failed check shows its text.
  stubs->With([&] { stubs->found = Fail("Не удалось получить описание обновления Quillon (HTTP 404)"); });
  d->CheckUpdates();
  EXPECT_EQ(WaitPhase("error").Message, "Не удалось получить описание обновления Quillon (HTTP 404)");
}

TEST_F(UpdatesTest, StartStateFollowsThePreferenceAndTheKey) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::string key;
    std::string phase;
    bool check;
    std::string message;
  };
  // Without updates.json the preference counts as on, which is why "no key" expects check to be
  // true. A file that cannot be parsed counts as off and is reported, not replaced by the default.
  const std::vector<Case> cases = {
      {"checks off", R"({"check":false})", "k", "idle", false, ""},
      {"invalid JSON", "{", "k", "error", false,
       "Не удалось прочитать настройку проверки обновлений. Сохраните её заново."},
      {"no key", std::nullopt, "", "disabled", true, "В этой сборке проверка обновлений недоступна."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so that a case without one really starts without it.
    fs::remove(root() + "/updates.json");
    if (c.file) Put("updates.json", *c.file);
    // New counters for each case: the expected 0 checks and 1 confirmation belong to this Start
    // alone.
    stubs = std::make_shared<Stubs>();
    auto hooks = Hooks();
    hooks.key = c.key;
    Start(std::move(hooks));
    auto st = d->GetUpdates();
    EXPECT_EQ(st.Phase, c.phase);
    EXPECT_EQ(st.Check, c.check);
    EXPECT_EQ(st.Message, c.message);
    EXPECT_EQ(stubs->With([&] { return stubs->checks; }), 0);
    // The first poll confirms the installation even when it starts no check, be it for the
    // preference or for a missing key.
    EXPECT_EQ(stubs->With([&] { return stubs->confirms; }), 1);
  }
  // A manual check works with the automatic ones off; "disabled" admits none.
  EXPECT_EQ(d->CheckUpdates().State.Phase, "disabled");
  // The refusal just above relies on "no key" being the last case. The component is started again
  // here with a key and the checks off.
  Put("updates.json", R"({"check":false})");
  stubs = std::make_shared<Stubs>();
  Start();
  d->GetUpdates();
  EXPECT_EQ(d->CheckUpdates().State.Phase, "checking");
  WaitPhase("available");
}

TEST_F(UpdatesTest, SetUpdatesStoresAndStartsACheckOnlyWhenTurnedOn) {
  Put("updates.json", R"({"check":false})");
  Start();
  EXPECT_EQ(d->GetUpdates().Phase, "idle");
  // Storing the value it already has writes the file but must not start a check.
  auto same = d->SetUpdates(false);
  EXPECT_TRUE(same.Err);
  EXPECT_EQ(same.State.Phase, "idle");
  EXPECT_EQ(Read(root() + "/updates.json"), "{\"check\":false}\n");

  auto on = d->SetUpdates(true);
  EXPECT_TRUE(on.Err);
  EXPECT_TRUE(on.State.Check);
  EXPECT_EQ(on.State.Phase, "checking");
  EXPECT_EQ(Read(root() + "/updates.json"), "{\"check\":true}\n");
  WaitPhase("available");

  // A file that cannot be replaced: the error, and the state as it was.
  fs::remove(root() + "/updates.json");
  // A folder with something in it stands where the file belongs. Even root cannot rename a file
  // over it, so the failure does not depend on the account running the test.
  fs::create_directories(root() + "/updates.json/x");
  auto failed = d->SetUpdates(false);
  ASSERT_FALSE(failed.Err);
  EXPECT_EQ(failed.Err.error().Text(), "Не удалось сохранить настройку проверки обновлений");
  // The preference in memory follows the file: as the write failed, it stays on.
  EXPECT_TRUE(failed.State.Check);
  EXPECT_EQ(failed.State.Phase, "available");
}

TEST_F(UpdatesTest, ClientRefusalsBecomeTheChecksError) {
  struct Case {
    std::string name;
    bool proxyBlocked;
    bool confirmBeforeListening;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"proxy blocked", true, false, "Для проверки обновлений восстановите доступ к прокси в настройках"},
      {"awaiting confirmation", false, true, "Дождитесь завершения обновления"},
  };
  Start();
  WaitPhase("available");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets both blockers, so the first one's does not carry over. The stub would still
    // answer with a release, so the expected text can only come from the refusal ahead of the
    // hook.
    d->setUpdateBlockersForTesting(c.proxyBlocked, c.confirmBeforeListening);
    d->CheckUpdates();
    EXPECT_EQ(WaitPhase("error").Message, c.want);
  }
}

TEST_F(UpdatesTest, WithoutTheComponentUpdatesAreUnavailable) {
  // Start is not called here: the methods must answer without a component. GetUpdates gives a
  // "disabled" state, whereas InstallUpdate gives an error with an empty one.
  auto st = d->GetUpdates();
  EXPECT_EQ(st.Phase, "disabled");
  EXPECT_EQ(st.Message, "Проверка обновлений недоступна.");
  EXPECT_EQ(d->SetUpdates(true).Err.error().Text(), "Проверка обновлений недоступна");
  EXPECT_EQ(d->CheckUpdates().Err.error().Text(), "Проверка обновлений недоступна");
  auto install = d->InstallUpdate("3.0.6");
  EXPECT_EQ(install.Err.error().Text(), "Обновление недоступно");
  EXPECT_EQ(install.State.Phase, "");
  EXPECT_FALSE(install.State.Check);
}

TEST_F(UpdatesTest, InstallationWaitsForTheReservationLaunchesAndQuits) {
  Available();
  // Release 3.0.6 is held. Another version or an empty one is refused, so only the version that
  // was shown can be installed.
  EXPECT_EQ(d->InstallUpdate("3.0.7").Err.error().Text(), kConfirmAgain);
  EXPECT_EQ(d->InstallUpdate("").Err.error().Text(), kConfirmAgain);

  // A job of the bridge holds the restart back.
  ASSERT_TRUE(d->bridgeForTesting().viewForTesting().running);
  // With the job count at 1 the restart cannot be reserved, so the "waiting" phase lasts until the
  // count returns to 0 below.
  d->bridgeForTesting().addJobsForTesting(1);
  auto accepted = d->InstallUpdate("3.0.6");
  ASSERT_TRUE(accepted.Err) << accepted.Err.error().Text();
  EXPECT_EQ(accepted.State.Phase, "downloading");
  EXPECT_EQ(accepted.State.Message, "Скачиваем и проверяем пакет…");
  EXPECT_EQ(d->CheckUpdates().State.Phase, "downloading");
  EXPECT_EQ(WaitPhase("waiting").Message, "Обновление готово. Дожидаемся завершения обмена с ФГИС.");
  EXPECT_TRUE(stubs->With([&] { return stubs->launched.empty(); }));
  d->bridgeForTesting().addJobsForTesting(-1);
  EXPECT_EQ(WaitPhase("restarting").Message, "Перезапускаем Quillon.");
  {
    std::unique_lock lock(stubs->mu);
    // "restarting" can be seen before the quit callback has run, so the count is awaited instead
    // of read once.
    EXPECT_TRUE(stubs->cv.wait_for(lock, 15s, [&] { return stubs->quits == 1; }));
    ASSERT_EQ(stubs->launched.size(), 1u);
    EXPECT_TRUE(fs::path(stubs->downloadFolder).filename().string().starts_with("veltrin-sync-update-"));
    EXPECT_EQ(fs::path(stubs->downloadFolder).parent_path(), fs::path(tmp / "temp"));
    EXPECT_EQ(stubs->downloadFolderMode, 0700u);
  }
  // After a successful launch the reservation is kept, so the bridge takes no new work while the
  // program is ending. A failed or cancelled installation gives it back.
  EXPECT_TRUE(d->bridgeForTesting().viewForTesting().updating);
  // The task has ended once the folder is gone.
  d->Close();
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(UpdatesTest, FailedLaunchAdmitsJobsAgainAndLeavesNothing) {
  stubs->launchResult = Fail("Нет доступа к каталогу установки для обновления");
  Available();
  ASSERT_TRUE(d->InstallUpdate("3.0.6").Err);
  auto st = WaitPhase("failed");
  EXPECT_EQ(st.Message, "Нет доступа к каталогу установки для обновления");
  // A failed installation drops the release along with its notes; a new check has to find it again
  // before another attempt.
  EXPECT_EQ(st.Version, "");
  EXPECT_EQ(st.Notes, "");
  EXPECT_FALSE(d->bridgeForTesting().viewForTesting().updating);
  d->Close();
  EXPECT_TRUE(TempEntries().empty());
  // Read after Close, when no installation is left that could still call quit.
  EXPECT_EQ(stubs->With([&] { return stubs->quits; }), 0);
  // No release is held any more.
  EXPECT_EQ(d->InstallUpdate("3.0.6").Err.error().Text(), kConfirmAgain);
}

TEST_F(UpdatesTest, AReleaseThisUserCannotInstallIsNotOfferedNorFetched) {
  const std::string noRights =
      "Нет прав на изменение папки программы «/opt/veltrin». Обновление может установить пользователь, которому "
      "разрешено менять файлы в этой папке";
  // Refused when the check finds the release: "error" with the reason, no
  // release held, nothing fetched.
  auto sizes = std::make_shared<std::vector<int64_t>>();
  // Shared with the hook, which reads it at each call, so the test can change the answer without
  // starting the component again.
  auto refusing = std::make_shared<bool>(true);
  auto hooks = Hooks();
  hooks.installable = [sizes, refusing, noRights](int64_t size) -> Status {
    sizes->push_back(size);
    if (*refusing) return Fail(noRights);
    return {};
  };
  Start(std::move(hooks));
  auto st = WaitPhase("error");
  EXPECT_EQ(st.Message, noRights);
  EXPECT_EQ(st.Version, "");
  EXPECT_EQ(d->InstallUpdate("3.0.6").Err.error().Text(), kConfirmAgain);
  // Offered once the folder takes the update; refused again when it changed
  // before the download: still nothing fetched.
  *refusing = false;
  d->CheckUpdates();
  WaitPhase("available");
  *refusing = true;
  ASSERT_TRUE(d->InstallUpdate("3.0.6").Err);
  st = WaitPhase("failed");
  EXPECT_EQ(st.Message, noRights);
  // Still empty, so the download stub was never entered: the refusal came before anything was
  // fetched.
  EXPECT_EQ(stubs->With([&] { return stubs->downloadFolder; }), "");
  // Three questions: the first check (refused), the second check (accepted) and the one
  // InstallUpdate causes before downloading (refused).
  EXPECT_EQ(*sizes, (std::vector<int64_t>{138000000, 138000000, 138000000}));
}

TEST_F(UpdatesTest, FoldersLeftByAKilledRunAreRemovedAtTheFirstPoll) {
  const fs::path temp = tmp / "temp";
  fs::create_directories(temp / "veltrin-sync-update-left01" / "quillon-update-x");
  std::ofstream(temp / "veltrin-sync-update-left01" / "quillon-update-x" / "VeltrinQuillon-Legacy.exe") << "part";
  fs::create_directories(temp / "veltrin-sync-update-busy01");
  // The lock on .in-use is what tells a folder in use from one left behind. It stays open until
  // the end of the test, so busy01 counts as in use throughout.
  auto held = filelock::Open((temp / "veltrin-sync-update-busy01" / ".in-use").string());
  ASSERT_TRUE(held);
  fs::create_directories(temp / "other-folder");
  Start();
  d->GetUpdates();
  // The removal may end after the poll has answered, so it is awaited.
  EXPECT_TRUE(veltrin::testing::Eventually([&] { return !fs::exists(temp / "veltrin-sync-update-left01"); },
                                           "the left folder to go"));
  d->Close();
  auto names = TempEntries();
  // Folder iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The folder an installation holds, and what is not the program's, stay.
  EXPECT_EQ(names, (std::vector<std::string>{"other-folder", "veltrin-sync-update-busy01"}));
}

TEST_F(UpdatesTest, CancelEndsADownloadOrTheWaitAndOffersTheReleaseAgain) {
  // Nothing to cancel: the state as it is.
  Available();
  EXPECT_EQ(d->CancelUpdate().State.Phase, "available");

  // A download that receives nothing.
  stubs->With([&] { stubs->holdDownload = true; });
  ASSERT_TRUE(d->InstallUpdate("3.0.6").Err);
  // Cancelling before the stub is entered would not exercise the cancelling of a running download.
  ASSERT_TRUE(veltrin::testing::Eventually([&] { return stubs->With([&] { return !stubs->downloadFolder.empty(); }); },
                                           "the download to begin"));
  auto answer = d->CancelUpdate();
  ASSERT_TRUE(answer.Err);
  auto st = WaitPhase("available");
  EXPECT_EQ(st.Version, "3.0.6");
  EXPECT_EQ(st.Message, "Доступно обновление.");
  // The phase may return to "available" a little before the folder is removed.
  EXPECT_TRUE(veltrin::testing::Eventually([&] { return TempEntries().empty(); }, "the download folder to go"));

  // The wait for the FGIS exchange.
  stubs->With([&] { stubs->holdDownload = false; });
  // The download now finishes, and the job stops the installation at the next step, so the second
  // cancel meets the wait and not the download.
  d->bridgeForTesting().addJobsForTesting(1);
  ASSERT_TRUE(d->InstallUpdate("3.0.6").Err);
  WaitPhase("waiting");
  d->CancelUpdate();
  st = WaitPhase("available");
  EXPECT_EQ(st.Version, "3.0.6");
  EXPECT_FALSE(d->bridgeForTesting().viewForTesting().updating);
  d->bridgeForTesting().addJobsForTesting(-1);
  // Looked at after the job has gone: a cancelled wait must not go on to launch once the bridge is
  // free.
  EXPECT_TRUE(stubs->With([&] { return stubs->launched.empty(); }));
  // Offered again: it installs.
  ASSERT_TRUE(d->InstallUpdate("3.0.6").Err);
  WaitPhase("restarting");
  d->Close();
  EXPECT_TRUE(TempEntries().empty());
}

TEST_F(UpdatesTest, CloseDuringADownloadReturnsPromptly) {
  stubs->holdDownload = true;
  Available();
  ASSERT_TRUE(d->InstallUpdate("3.0.6").Err);
  ASSERT_TRUE(veltrin::testing::Eventually([&] { return stubs->With([&] { return !stubs->downloadFolder.empty(); }); },
                                           "the download to begin"));
  auto start = std::chrono::steady_clock::now();
  d->Close();
  // The held download never ends by itself, so Close can only return by cancelling it. The 5 s are
  // a generous bound for that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(TempEntries().empty());
  // The state can still be read after Close. Ending this way leaves "failed", while CancelUpdate
  // offers the release again.
  EXPECT_EQ(d->GetUpdates().Phase, "failed");
}

TEST_F(UpdatesTest, DailyChecksRepeatWhileOn) {
  stubs->found = std::optional<selfupdate::Release>();
  auto hooks = Hooks();
  // Stands in for the daily interval, so the repeats come within the test's time.
  hooks.dailyPeriod = 20ms;
  Start(std::move(hooks));
  d->GetUpdates();
  std::unique_lock lock(stubs->mu);
  // Three checks are the one of the first poll and two repeats. The wait gives the mutex up so the
  // stub can count, and the lock ends with the body, before TearDown closes d.
  EXPECT_TRUE(stubs->cv.wait_for(lock, 15s, [&] { return stubs->checks >= 3; }));
}

// A process started by the update helper to confirm its installation.
class ConfirmationTest : public UpdatesTest {
 protected:
  // The order matters: the variable is captured first, and the Desktop is made while the launch is
  // pending, which keeps its listener closed. The version inside the value, 3.0.5, is the one
  // Start passes as running.
  void SetUp() override {
    ::setenv(std::string(selfupdate::kInstallResultVariable).c_str(), "confirm:AAAAAAAAAAAAAAAAAAAAAAAAAA:3.0.5:2", 1);
    selfupdate::CaptureInstallResult();
    ASSERT_TRUE(selfupdate::PendingLaunch());
    UpdatesTest::SetUp();
  }
  void TearDown() override {
    // d is closed before the pending launch is cleared. That state belongs to the process and
    // would otherwise reach the tests that run after this one.
    UpdatesTest::TearDown();
    selfupdate::CaptureInstallResult();  // the variable is gone: nothing pending
  }
};

TEST_F(ConfirmationTest, ListenerOpensOnlyAfterASuccessfulConfirmation) {
  Start();
  EXPECT_FALSE(d->GetState().Bridge.running);
  // Opening the listener by hand is refused too, so the confirmation cannot be bypassed.
  EXPECT_EQ(d->RetryListener().error().Text(), "Дождитесь завершения обновления");
  d->GetUpdates();
  // Read right after the first poll with no waiting: the confirmation and the opening of the
  // listener are done by the time GetUpdates returns.
  EXPECT_TRUE(d->GetState().Bridge.running);
  WaitPhase("available");
}

TEST_F(ConfirmationTest, FailedConfirmationKeepsTheListenerClosed) {
  stubs->confirmed = Fail("Новая версия не запустилась. Предыдущая версия восстановлена");
  Start();
  auto st = d->GetUpdates();
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_EQ(st.Message, "Новая версия не запустилась. Предыдущая версия восстановлена");
  EXPECT_FALSE(d->GetState().Bridge.running);
  // A failed confirmation also ends the automatic check that would normally follow the first poll.
  EXPECT_EQ(stubs->With([&] { return stubs->checks; }), 0);
}

TEST_F(UpdatesTest, BoundMethodsAnswerWithTheStateOrTheError) {
  stubs->holdCheck = true;
  shell::Bindings bindings;
  // The deleter does nothing because the fixture's unique_ptr owns d. `bindings` is local to the
  // body, so it is gone before TearDown.
  BindDesktop(bindings, std::shared_ptr<Desktop>(d.get(), [](Desktop*) {}));
  Start();
  // Turns the answer or the error into one string, so both can be compared alike. The arguments
  // are a JSON array, one element per parameter.
  auto call = [&](std::string_view name, std::string_view args) {
    auto r = bindings.Call(Context::Background(), std::string(kDesktopMethodPrefix) + std::string(name), args);
    return r ? *r : "error: " + r.error().Text();
  };
  // The whole text is compared, so the names and order of the fields are fixed by this test. This
  // is the first poll, and its check is held.
  EXPECT_EQ(call("GetUpdates", "[]"),
            R"({"systemPackage":false,"check":true,"phase":"checking","message":"Проверяем наличие обновлений…",)"
            R"("version":"","notes":""})");
  // The check has not found anything yet, so no release is held and even the right version is
  // refused.
  EXPECT_EQ(call("InstallUpdate", R"(["3.0.6"])"), std::string("error: ") + kConfirmAgain);
  EXPECT_EQ(call("SetUpdates", R"(["yes"])"), "error: SetUpdates: ожидается логическое значение");
  EXPECT_EQ(call("CheckProxy", R"([{"proxyEnabled":false}])"), "error: Включите прокси для проверки");
  stubs->Release();
  WaitPhase("available");
  EXPECT_TRUE(call("CheckUpdates", "[]").starts_with(R"({"systemPackage":false,"check":true,"phase":"checking")"));
}

// ---------------------------------------------------------------------------
// Installed-version entry

class InstalledEntryTest : public ::testing::Test {
 protected:
  InstalledEntryTest()
      : folders(platform::KnownFolders::Environment{.xdgConfigHome = tmp / "config", .home = tmp.path()}),
        entries(platform::NewUserUninstallEntries(folders)) {}

  std::string EntryFile() { return platform::UninstallEntryPath(tmp / "config", "VeltrinQuillonLegacy"); }
  void PutEntry(const std::string& json) {
    fs::create_directories(fs::path(EntryFile()).parent_path());
    std::ofstream(EntryFile()) << json;
  }
  // Empty both when the read fails and when the entry has no such value; the tests do not tell
  // these apart.
  std::optional<std::string> Version() {
    auto v = entries->Read("VeltrinQuillonLegacy", "DisplayVersion");
    return v ? *v : std::nullopt;
  }
  // The program's path is passed as a function because finding it may fail. The folder of the
  // default one, /opt/veltrin/quillon, is what InstallLocation is compared with.
  void Refresh(std::string_view running, std::string exe = "/opt/veltrin/quillon/veltrin-quillon") {
    refreshInstalledEntry(*entries, running, [exe] { return Result<std::string>(exe); });
  }

  // The order of these members matters: folders is built from tmp, and entries from folders.
  veltrin::testing::TempDir tmp;
  platform::KnownFolders folders;
  std::unique_ptr<platform::UninstallEntries> entries;
};

TEST_F(InstalledEntryTest, VersionPatternAndFolderDecideTheWrite) {
  struct Case {
    std::string running;
    std::string location;
    bool written;
  };
  // A version needs three numbers and nothing after them: 99.9999.999999 is still taken, 100.0.1
  // is not. The folder must match in letter case too, but a closing slash makes no difference.
  const std::vector<Case> cases = {
      {"3.0.6", "/opt/veltrin/quillon", true},
      {"3.0.6", "/opt/veltrin/quillon/", true},
      {"99.9999.999999", "/opt/veltrin/quillon", true},
      {"100.0.1", "/opt/veltrin/quillon", false},
      {"3.0", "/opt/veltrin/quillon", false},
      {"3.0.6-rc1", "/opt/veltrin/quillon", false},
      {"3.a.6", "/opt/veltrin/quillon", false},
      {"3.0.6", "/opt/veltrin/other", false},
      {"3.0.6", "/opt/Veltrin/Quillon", false},  // names differ in letter case
      {"3.0.6", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running + " in " + c.location);
    // Each case starts from 3.0.5, so a refused write shows as the old version.
    PutEntry(R"({"DisplayName":"Quillon","InstallLocation":")" + c.location + R"(","DisplayVersion":"3.0.5"})");
    Refresh(c.running);
    EXPECT_EQ(Version(), c.written ? c.running : "3.0.5");
    // Writing the version must leave the entry's other values alone.
    EXPECT_EQ(*entries->Read("VeltrinQuillonLegacy", "DisplayName"), "Quillon");
  }
}

TEST_F(InstalledEntryTest, WrittenOnceAndFailuresAreSilent) {
  fakes::MemoryUninstallEntries fake;
  auto exe = [] { return Result<std::string>("/opt/q/veltrin-quillon"); };
  refreshInstalledEntry(fake, "3.0.6", exe);  // no entry: nothing made
  EXPECT_FALSE(fake.Get("VeltrinQuillonLegacy"));
  EXPECT_EQ(fake.Writes(), 0);

  fake.Put("VeltrinQuillonLegacy", {{"InstallLocation", "/opt/q"}});
  refreshInstalledEntry(fake, "3.0.6", exe);
  // The entry already says 3.0.6, so this second call writes nothing and the count stays at 1.
  refreshInstalledEntry(fake, "3.0.6", exe);
  EXPECT_EQ(fake.Writes(), 1);
  EXPECT_EQ(fake.Get("VeltrinQuillonLegacy")->at("DisplayVersion"), "3.0.6");

  fake.SetReadOnly(true);
  refreshInstalledEntry(fake, "3.0.7", exe);
  EXPECT_EQ(fake.Get("VeltrinQuillonLegacy")->at("DisplayVersion"), "3.0.6");
  refreshInstalledEntry(fake, "3.0.7", [] { return Result<std::string>(Fail("no /proc")); });
  // The count includes the attempt the read-only store refused: 1 + 1 = 2. The call whose path
  // lookup failed never got as far as writing.
  EXPECT_EQ(fake.Writes(), 2);

  // The file store: a missing entry file stays missing.
  Refresh("3.0.6");
  EXPECT_FALSE(fs::exists(EntryFile()));
}

}  // namespace
}  // namespace veltrin::quillon::testing
