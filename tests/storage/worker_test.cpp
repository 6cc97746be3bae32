/*
 * Runs RunWorker over a table of edition, module and settings, and checks that an unknown edition
 * ends the process.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/app.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

// A module name that is not accepted gives an error, while an accepted one with nothing to do
// returns success. "backup-gone" therefore succeeds although only "kept" is configured, but
// "backup-Bad" is refused.
TEST_F(StorageTest, WorkerModules) {
  struct Case {
    const char* edition;
    const char* module;
    const char* settings;  // nullptr: an empty profile folder
    const char* want;      // "" success
  } cases[] = {
      {"backup", "nonsense", nullptr, "неизвестный модуль"},
      {"backup", "backup-Bad", nullptr, "неизвестный модуль"},
      {"backup", "backup-default", nullptr, "неизвестный модуль"},
      {"archive", "Archive", nullptr, "неизвестный модуль"},
      // Nothing to do: switched off, or without server or code.
      {"archive", "archive", nullptr, ""},
      {"archive", "archive", R"({"archiveServer": "https://lab.example"})", ""},
      {"combined", "archive", R"({"archiveServer": "https://lab.example", "archiveAccessCode": "c"})", ""},
      // A profile removed after its task was made.
      {"backup", "backup-gone", R"({"backupProfiles": [{"id": "kept"}]})", ""},
      {"backup", "backup", R"({"backupProfiles": [{"id": "kept"}]})", ""},
      {"archive", "backup-kept", R"({"backupProfiles": [{"id": "kept"}]})",
       "резервное копирование доступно в отдельной программе Veltrin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.edition) + " " + c.module);
    // All cases share one temporary folder, so without this a settings file from the previous case
    // would leak into the next.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.settings) WriteSettings(c.settings);
    auto r = RunWorker(Context::Background(), *MakeApp(c.edition), c.module);
    // Looks at the first character of the text: an empty string means the worker must succeed, any
    // other is the exact error expected.
    if (*c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
    // Only these cases can demand an empty folder, since the others have settings.json in it.
    if (!c.settings) {
      EXPECT_TRUE(fs::is_empty(root())) << "the worker wrote into an empty profile";
    }
  }
}

TEST(AppConstruction, UnknownEditionStopsTheProcess) {
  auto app = App::New("/nonexistent", nullptr);
  // EXPECT_DEATH runs the statement in a child process and matches the text against its stderr, so
  // the test process itself survives.
  EXPECT_DEATH(app->WithEdition("quillon"), "неизвестная редакция приложения Veltrin");
}

}  // namespace
}  // namespace veltrin::storage
