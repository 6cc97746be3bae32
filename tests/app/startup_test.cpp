/*
 * Checks how an edition name, the known folders and an environment lookup become the folders the
 * application starts with, and how a worker's command line is read. The inputs are built by two
 * helpers: one gives folders for a made-up home, the other a lookup over a map in place of the
 * process environment. ResolveStartup takes them and gives either the folders or an error, and the
 * tests compare the Russian message because it is what the caller gets. Path cleaning has a table
 * of its own, since the profile folders of both the start and the worker are expected in cleaned
 * form.
 */
#include "app/startup.hpp"

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "app/editions.hpp"
#include "app/worker.hpp"

namespace veltrin::app {
namespace {

// The configuration folder is a parameter so that a test can hand in an unusable, relative one.
// The default is what the fallback expectations under /home/u/.config are built on.
platform::KnownFolders Folders(std::string config = "/home/u/.config") {
  platform::KnownFolders::Environment e;
  e.xdgConfigHome = std::move(config);
  e.home = "/home/u";
  return platform::KnownFolders(e);
}

// The lookup owns the map through the move capture, so it stays usable after this call returns. A
// missing name gives nullopt and a name set to "" gives an empty string, which lets a test tell
// unset from empty.
Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EditionsTest, Table) {
  struct Row {
    const char* name;
    const char* title;
    const char* description;
    const char* page;
    const char* variable;
  } rows[] = {
      {"backup", "Veltrin Резервное копирование", "Резервное копирование Veltrin", "/", "VELTRIN_STORAGE_PROFILE"},
      {"archive", "Veltrin Архив", "Электронный архив Veltrin", "/", "VELTRIN_STORAGE_PROFILE"},
      {"quillon", "Veltrin Quillon Legacy", "Обмен данными Veltrin и ФГИС ФСА", "/quillon.html",
       "VELTRIN_QUILLON_PROFILE"},
  };
  // A set drops duplicates, so two editions sharing an identity would leave fewer than three
  // entries and fail the size check after the loop.
  std::set<std::string_view> identities;
  for (const auto& r : rows) {
    const Edition* e = FindEdition(r.name);
    ASSERT_NE(e, nullptr) << r.name;
    EXPECT_EQ(e->title, r.title);
    EXPECT_EQ(e->description, r.description);
    EXPECT_EQ(e->page, r.page);
    EXPECT_EQ(e->profileVariable, r.variable);
    // The whole identity must match: at least two parts of lower-case Latin letters joined by
    // single dots. "ab.cd" would pass; "ab", "ab..cd" and "ab.Cd" would not.
    EXPECT_TRUE(std::regex_match(std::string(e->baseIdentity), std::regex(R"([a-z]+(\.[a-z]+)+)"))) << e->baseIdentity;
    identities.insert(e->baseIdentity);
  }
  EXPECT_EQ(identities.size(), 3u);
  // The lookup is exact: another letter case, a trailing space or an empty name finds nothing and
  // gives a null pointer.
  for (const char* other : {"combined", "", "Quillon", "quillon "}) EXPECT_EQ(FindEdition(other), nullptr) << other;
}

TEST(StartupTest, RefusesEditionsOutsideTheTable) {
  auto got = ResolveStartup("combined", Folders(), Env({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "неизвестный режим приложения \"combined\"");
  // A quote and a line break inside the name come out escaped in the message, so the name stays
  // delimited and the text stays on one line.
  got = ResolveStartup("a\"b\n", Folders(), Env({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "неизвестный режим приложения \"a\\\"b\\n\"");
}

TEST(StartupTest, PerUserFolderWithoutAProfile) {
  for (const char* edition : {"quillon", "archive", "backup"}) {
    // A variable set to an empty string counts as unset: both environments must lead to the
    // per-user folder, not to an error about a relative path.
    for (auto env : {Env({}), Env({{"VELTRIN_QUILLON_PROFILE", ""}, {"VELTRIN_STORAGE_PROFILE", ""}})}) {
      auto got = ResolveStartup(edition, Folders(), env);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->dataFolder, "/home/u/.config");
      EXPECT_EQ(got->storageRoot, "/home/u/.config/VeltrinStorage");
      EXPECT_EQ(got->quillonFolder, "/home/u/.config/VeltrinQuillon");
      EXPECT_FALSE(got->systemMode);
    }
  }
}

TEST(StartupTest, ProfileFolder) {
  auto got = ResolveStartup("quillon", Folders(), Env({{"VELTRIN_QUILLON_PROFILE", "/srv/profile"}}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->dataFolder, "/srv/profile");
  EXPECT_EQ(got->quillonFolder, "/srv/profile/VeltrinQuillon");

  // Each edition reads only its own variable.
  got = ResolveStartup("quillon", Folders(), Env({{"VELTRIN_STORAGE_PROFILE", "/srv/profile"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dataFolder, "/home/u/.config");
  got = ResolveStartup("archive", Folders(), Env({{"VELTRIN_STORAGE_PROFILE", "/srv/profile"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->storageRoot, "/srv/profile/VeltrinStorage");
  // Five spellings of one folder must give one string. In "/srv/x/../profile" the ".." takes back
  // "x"; in "/../srv/profile" it stands at the root, has nothing to take back and is dropped.
  for (const char* same :
       {"/srv/profile/", "/srv/profile/.", "/srv//profile", "/srv/x/../profile", "/../srv/profile"}) {
    got = ResolveStartup("backup", Folders(), Env({{"VELTRIN_STORAGE_PROFILE", same}}));
    ASSERT_TRUE(got) << same;
    EXPECT_EQ(got->dataFolder, "/srv/profile") << same;
  }
}

// A relative value is refused, not resolved against the working directory. The message names the
// variable the edition reads, so the two editions differ in it.
TEST(StartupTest, RelativeProfileVariableIsRefused) {
  auto got = ResolveStartup("quillon", Folders(), Env({{"VELTRIN_QUILLON_PROFILE", "profile"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "VELTRIN_QUILLON_PROFILE должен содержать абсолютный путь");
  got = ResolveStartup("archive", Folders(), Env({{"VELTRIN_STORAGE_PROFILE", "./p"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "VELTRIN_STORAGE_PROFILE должен содержать абсолютный путь");
}

// The configuration folder has to be usable even where the profile would replace it: "relative"
// fails the start although /srv/profile is a good absolute path.
TEST(StartupTest, UnusableConfigurationFolderStopsStartUpEvenWithAProfile) {
  auto got = ResolveStartup("quillon", Folders("relative"), Env({{"VELTRIN_QUILLON_PROFILE", "/srv/profile"}}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("определение каталога данных: ")) << got.error().Text();
  // The prefix is added around the underlying error, which stays reachable as the one cause.
  EXPECT_EQ(got.error().Causes().size(), 1u);
}

TEST(CleanPathTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},        {"/a/b/", "/a/b"},  {"/a/./b/.", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},   {"//a//b", "/a/b"}, {"a/../..", ".."},    {"", "."},
      {"/a/b/..", "/a"}, {"/A/b", "/A/b"},
  };
  // A ".." that climbs above the start is kept in a relative path and dropped in an absolute one:
  // in "a/../.." the first ".." cancels "a" and the second remains, while "/../a" becomes "/a". An
  // empty path becomes "." and letter case is left alone.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(WorkerArgsTest, ExactlyModuleProfileAndAnAbsoluteFolder) {
  using Args = std::vector<std::string>;
  for (const Args& bad : {Args{}, Args{"archive"}, Args{"archive", "--profile"},
                          Args{"archive", "--profile", "relative/p"}, Args{"archive", "--profile", ""},
                          Args{"archive", "--profile", "/p", "extra"}, Args{"archive", "--folder", "/p"}}) {
    auto got = ParseWorkerArgs(bad);
    ASSERT_FALSE(got) << bad.size();
    // One message serves all the bad shapes: too few or too many arguments, another flag, and an
    // empty or relative folder.
    EXPECT_EQ(got.error().Text(), "укажите модуль и абсолютный каталог профиля");
  }
  auto got = ParseWorkerArgs(Args{"archive", "--profile", "/srv/p/"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->edition, "archive");
  EXPECT_EQ(got->profile, "/srv/p");
  // The module may carry a suffix after the edition's name. The edition comes out without it,
  // while module keeps the full "backup-site2".
  got = ParseWorkerArgs(Args{"backup-site2", "--profile", "/srv/p"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->edition, "backup");
  EXPECT_EQ(got->module, "backup-site2");
}

}  // namespace
}  // namespace veltrin::app
