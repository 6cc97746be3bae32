// The whole update through the real helper in a temporary install folder:
// the installed copy of a stand-in program (a real Desktop with its update
// component, update_app_main.cpp) checks the feed, installs and quits; the
// helper starts the new copy, which listens only after its first poll
// confirmed the installation; the new executable stays.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/temp_dir.hpp"
#include "fakes/eventually.hpp"
#include "fakes/test_ca.hpp"
#include "fakes/update_feed.hpp"
#include "platform/child_process.hpp"
#include "selfupdate/feed.hpp"

extern char** environ;

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Has(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

// The stand-in proves the feed with the key this build was configured with
// (scripts/test configures the fixed test key, whose private half signs the
// fake feed). A build without a key cannot run the update; the test command
// sets VELTRIN_REQUIRE_UPDATE_KEY so that there it fails instead of skipping.
bool KeyRequired() { return std::getenv("VELTRIN_REQUIRE_UPDATE_KEY") != nullptr; }

TEST(UpdateInstall, OldVersionInstallsNewOneConfirmsOnItsFirstPoll) {
  // Orphans (the helper, the copy it starts) come back here to be reaped.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  veltrin::testing::TempDir install, work;
  fakes::TestCA ca;
  fakes::UpdateFeed feed(ca);
  if (selfupdate::VerificationKey().empty() && !KeyRequired()) GTEST_SKIP() << "this build has no update key";
  ASSERT_EQ(selfupdate::VerificationKey(), feed.key().PublicText())
      << "configure with -DVELTRIN_UPDATE_PUBLIC_KEY=" << feed.key().PublicText() << " (scripts/test does)";

  const fs::path installed = fs::path(install.path()) / "veltrin-quillon";
  fs::copy_file(UPDATE_APP, installed);
  fs::permissions(installed, static_cast<fs::perms>(0751));
  // The new version: the same program with bytes of its own at the end.
  const std::string package = ReadAll(UPDATE_APP) + "\nnew build\n";
  feed.Publish("3.0.6", package);
  fs::create_directories(work / "temp");
  const std::string log = work / "events.log";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (auto [k, v] :
       std::vector<std::pair<std::string, std::string>>{{"UPDATE_APP_VERSION", "3.0.5"},
                                                        {"UPDATE_APP_FEED", feed.FeedURL()},
                                                        {"VELTRIN_SYNC_CA_FILE", ca.WriteCAFile(work.path())},
                                                        {"UPDATE_APP_DATA", work / "data"},
                                                        {"UPDATE_APP_TEMP", work / "temp"},
                                                        {"UPDATE_APP_LOG", log}}) {
    env.push_back(k + "=" + v);
  }
  auto old = platform::Start({.path = installed.string(), .argv = {installed.string()}, .env = env});
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_TRUE(old->WaitFor(60s));

  std::string events;
  // The new version's verdict, or the old one's other ending.
  EXPECT_TRUE(veltrin::testing::Eventually(
      [&] {
        events = ReadAll(log);
        if (events.find("3.0.5 helper:") != std::string::npos && events.find("3.0.6 phase") != std::string::npos) {
          return true;
        }
        return events.find("3.0.5 phase") != std::string::npos &&
               events.find("3.0.5 phase restarting") == std::string::npos;
      },
      "the update's closing lines in the event log", 90s, 50ms));
  SCOPED_TRACE(events);
  EXPECT_TRUE(Has(events, "3.0.5 started pending=0"));
  EXPECT_TRUE(Has(events, "3.0.5 phase restarting: Перезапускаем Quillon."));
  EXPECT_TRUE(Has(events, "3.0.5 quit"));
  EXPECT_TRUE(Has(events, "3.0.6 started pending=1"));
  EXPECT_TRUE(Has(events, "3.0.6 listening before poll=0"));
  EXPECT_TRUE(Has(events, "3.0.6 listening after poll=1"));
  EXPECT_TRUE(Has(events, "3.0.6 phase current: Установлена последняя версия."));
  EXPECT_TRUE(Has(events, "3.0.5 helper: ok"));
  EXPECT_TRUE(ReadAll(installed) == package) << "the installed executable is not the new one";
  EXPECT_TRUE(fs::is_empty(work / "temp"));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
}

}  // namespace
}  // namespace veltrin::quillon::testing
