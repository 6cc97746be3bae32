// Whether another local user can change the archive folder, judged with
// real accounts: a clerk with a private group and umask 002, a colleague, a
// laboratory group, and root. The accounts exist only for the test's child
// (private_users.hpp).
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "core/root_place.hpp"
#include "core/sha256.hpp"
#include "core/test_mounts.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "private_users.hpp"
#include "storage/json_file.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;
using testing::PrivateGroup;
using testing::PrivateUser;
using testing::PrivateUsers;

constexpr std::string_view kSharingServer = "https://lab.example";
constexpr uid_t kClerk = 51001, kColleague = 51002, kNight = 51003;
constexpr gid_t kLab = 51010, kSolo = 51011, kShift = 51012, kCrowd = 51013, kUnknownGroup = 51099;

class SharingTest : public StorageTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make the test's users";
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    fs::create_directories(tmp_ / "accounts");
    users_.emplace(tmp_ / "accounts",
                   std::vector<PrivateUser>{
                       {"clerk", kClerk, kClerk}, {"colleague", kColleague, kColleague}, {"night", kNight, kShift}},
                   std::vector<PrivateGroup>{{"clerk", kClerk, {}},
                                             {"colleague", kColleague, {}},
                                             {"lab", kLab, {"clerk", "colleague"}},
                                             {"solo", kSolo, {"clerk"}},
                                             {"shift", kShift, {}},
                                             {"crowd", kCrowd, crowd()}});
  }

  // Runs `prepare` as root and `body` as the clerk (umask 002) in the
  // accounts' namespace; each returns what went wrong, or "skip: …".
  void ExpectCleanAsClerk(const std::function<std::string()>& prepare, const std::function<std::string()>& body) {
    const std::string report = users_->Run(&users_->user("clerk"), 002, prepare, body);
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
  }

  // A group listing many members: the clerk, the colleague and 18 names
  // no account has.
  static std::vector<std::string> crowd() {
    std::vector<std::string> names{"clerk", "colleague"};
    for (int i = 1; i <= 18; ++i) names.push_back(fmt::format("guest{:02}", i));
    return names;
  }

  // An App over `home`/profile for whoever runs it, with its key folders
  // under `home`.
  static std::shared_ptr<App> AppIn(const std::string& home) {
    platform::KnownFolders::Environment env;
    env.home = home;
    env.uid = ::getuid();
    platform::KnownFolders::MachineFolders machine;
    machine.programData = home + "/programdata";
    fs::create_directories(machine.programData);
    auto app = App::New(home + "/profile", nullptr);
    app->WithEdition("archive").WithFolders(platform::KnownFolders(env, machine));
    return app;
  }

  static std::string changeTo(App& app, const std::string& folder) {
    Settings next;
    next.archiveFolder = folder;
    next.archiveServer = std::string(kSharingServer);
    auto r = AppTestPeer(app).prepareArchiveFolderChange(next, Settings{});
    return r ? "" : r.error().Text();
  }

  static Settings using_(const std::string& folder) {
    Settings s;
    s.archiveEnabled = true;
    s.archiveFolder = folder;
    s.archiveServer = std::string(kSharingServer);
    return s;
  }

  void directoryServiceCase(const std::string& passwdLine);

  std::optional<PrivateUsers> users_;
};

Status setAcl(const std::string& path, const char* text) {
  acl_t acl = acl_from_text(text);
  if (!acl) return Fail(errors::FromErrno("acl_from_text"));
  int rc = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
  if (rc != 0) return Fail(errors::FromErrno("acl_set_file", path));
  return {};
}

// One table over both users: each folder is chosen in the settings (refused
// or claimed) and then used. A refused folder gets nothing written into it;
// a folder claimed earlier and opened to others since is refused at use with
// the way to another folder (no sets were received). Root runs the same
// rule; for it "mine" is root's own group.
TEST_F(SharingTest, WhoElseCanChangeTheFolder) {
  const std::string q = "\"";
  struct Case {
    const char* name;
    uid_t owner;  // 0 with `own`: the user who runs
    bool own;
    std::optional<gid_t> group;  // none: the runner's own primary group
    mode_t mode;
    const char* acl;                        // extra ACL entries, or nullptr
    std::string clerkRefusal, rootRefusal;  // "" when accepted; kRootRule: root's own rules refuse it
  };
  const std::string kRootRule = "root";
  const std::string everyone = "запись разрешена всем пользователям компьютера";
  const std::string lab = "запись разрешена группе \"lab\", в которой есть и другие пользователи: ";
  const Case cases[] = {
      {"a folder made by the clerk's file chooser (private group, umask 002)", 0, true, {}, 0, nullptr, "", ""},
      {"a laboratory group's folder", 0, true, kLab, 02775, nullptr, lab + q + "colleague" + q,
       lab + q + "clerk" + q + ", " + q + "colleague" + q},
      {"open to everyone", 0, true, {}, 0777, nullptr, everyone, everyone},
      {"open to everyone with the sticky bit", 0, true, {}, 01777, nullptr, "", ""},
      {"a group of the clerk alone by its list", 0, true, kSolo, 0770, nullptr, "",
       "запись разрешена группе \"solo\", в которой есть и другие пользователи: \"clerk\""},
      {"a group that is another user's primary group", 0, true, kShift, 0770, nullptr,
       "запись разрешена группе \"shift\", в которой есть и другие пользователи: \"night\"",
       "запись разрешена группе \"shift\", в которой есть и другие пользователи: \"night\""},
      {"a group listing many members", 0, true, kCrowd, 0770, nullptr,
       "запись разрешена группе \"crowd\", в которой есть и другие пользователи: \"colleague\", \"guest01\", "
       "\"guest02\" и ещё 16",
       "запись разрешена группе \"crowd\", в которой есть и другие пользователи: \"clerk\", \"colleague\", "
       "\"guest01\" и ещё 17"},
      {"a group the system does not know", 0, true, kUnknownGroup, 0775, nullptr,
       "запись разрешена группе с номером 51099, состав которой неизвестен",
       "запись разрешена группе с номером 51099, состав которой неизвестен"},
      {"a group that may write but not search", 0, true, kLab, 0760, nullptr, "", kRootRule},
      {"an ACL entry of another user",
       0,
       true,
       {},
       0755,
       "u::rwx,u:colleague:rwx,g::r-x,m::rwx,o::r-x",
       "запись разрешена пользователю \"colleague\"",
       "запись разрешена пользователю \"colleague\""},
      {"an ACL entry of the laboratory group",
       0,
       true,
       {},
       0755,
       "u::rwx,g:lab:rwx,g::r-x,m::rwx,o::r-x",
       lab + q + "colleague" + q,
       lab + q + "clerk" + q + ", " + q + "colleague" + q},
      {"an ACL entry held back by the mask",
       0,
       true,
       {},
       0755,
       "u::rwx,u:colleague:rwx,g::r-x,m::r-x,o::r-x",
       "",
       kRootRule},
      {"another user's folder with the sticky bit", kColleague, false, kColleague, 01777, nullptr,
       "папка принадлежит пользователю \"colleague\"", "папка принадлежит пользователю \"colleague\""},
      {"root's folder with the sticky bit", 0, false, 0, 01777, nullptr, "", ""},
      {"root's folder for the laboratory group", 0, false, kLab, 02775, nullptr, lab + q + "colleague" + q,
       lab + q + "clerk" + q + ", " + q + "colleague" + q},
  };

  // The folders lie on the test's file system (with access lists) and on a
  // ramfs, which keeps none: there the mode alone tells who may write.
  for (bool withoutAcls : {false, true})
    for (bool asClerk : {true, false}) {
      SCOPED_TRACE(asClerk ? "as the clerk, umask 002" : "as root");
      SCOPED_TRACE(withoutAcls ? "on a file system without access lists" : "on the test's file system");
      const PrivateUser* who = asClerk ? &users_->user("clerk") : nullptr;
      const std::string home = tmp_ / (std::string(asClerk ? "clerk" : "root") + (withoutAcls ? "-ramfs" : ""));
      const uid_t uid = asClerk ? kClerk : 0;
      const gid_t gid = asClerk ? kClerk : 0;
      auto folderOf = [&](size_t i) { return home + "/f" + std::to_string(i); };
      auto skipped = [&](const Case& c) { return withoutAcls && c.acl; };
      auto prepare = [&]() -> std::string {
        fs::create_directories(home);
        if (withoutAcls) {
          if (::mount("veltrin-noacl", home.c_str(), "ramfs", 0, "mode=0755") != 0) return "skip: no ramfs here";
          fs::create_directories(home + "/probe");
          if (setAcl(home + "/probe", "u::rwx,u:colleague:rwx,g::r-x,m::rwx,o::r-x"))
            return "ramfs keeps access lists\n";
          fs::remove(home + "/probe");
        }
        if (::chown(home.c_str(), uid, gid) != 0 || ::chmod(home.c_str(), 0755) != 0) return "cannot prepare home\n";
        for (size_t i = 0; i < std::size(cases); ++i) {
          const Case& c = cases[i];
          if (c.mode == 0 || skipped(c)) continue;  // made by the user below
          const std::string f = folderOf(i);
          fs::create_directories(f);
          const uid_t owner = c.own ? uid : c.owner;
          if (::chown(f.c_str(), owner, c.group.value_or(c.own ? gid : owner)) != 0 ||
              ::chmod(f.c_str(), c.mode) != 0) {
            return std::string("cannot prepare ") + c.name + "\n";
          }
          if (c.acl) {
            if (auto set = setAcl(f, c.acl); !set) return "skip: " + set.error().Text();
          }
        }
        return "";
      };
      auto body = [&]() -> std::string {
        std::string out;
        auto app = AppIn(home);
        for (size_t i = 0; i < std::size(cases); ++i) {
          const Case& c = cases[i];
          if (skipped(c)) continue;
          const std::string f = folderOf(i);
          if (c.mode == 0 && ::mkdir(f.c_str(), 0777) != 0) return "mkdir failed\n";
          const std::string& refusal = asClerk ? c.clerkRefusal : c.rootRefusal;
          const std::string head = "в папке архива " + q + f + q +
                                   " другие пользователи могут переименовывать и заменять папки: " + refusal + ".";
          const std::string saved = changeTo(*app, f);
          if (refusal == kRootRule) {
            // Root writes only where no other user could ever write, whatever
            // the mask (its own rules, judged at save and at use alike).
            if (saved.rfind("папка архива: " + f + ": ", 0) != 0)
              out += std::string(c.name) + ": at save: " + saved + "\n";
            if (!fs::is_empty(f)) out += std::string(c.name) + ": something was written into a refused folder\n";
            continue;
          }
          if (refusal.empty()) {
            if (!saved.empty()) out += std::string(c.name) + ": refused at save: " + saved + "\n";
            if (!fs::exists(f + "/.veltrin-archive-owner")) out += std::string(c.name) + ": not claimed\n";
          } else {
            if (saved.rfind(head + " Выберите другую папку или ", 0) != 0) {
              out += std::string(c.name) + ": at save: " + saved + "\n";
            }
            if (!fs::is_empty(f)) out += std::string(c.name) + ": something was written into a refused folder\n";
            // As if it was claimed before the folder was opened to others.
            auto id = AppTestPeer(*app).profileArchiveID(true);
            if (!id || !writeJSONFile(f + "/.veltrin-archive-owner", *id, true)) return "cannot mark\n";
          }
          auto used = AppTestPeer(*app).archiveFor(using_(f));
          const std::string got = used ? "" : used.error().Text();
          if (refusal.empty()) {
            if (!got.empty()) out += std::string(c.name) + ": refused at use: " + got + "\n";
          } else if (got.rfind(head + " Выберите другую папку в «Настройки → Папка электронного архива» и сохраните "
                                      "настройки или ",
                               0) != 0) {
            out += std::string(c.name) + ": at use: " + got + "\n";
          }
        }
        return out;
      };
      const std::string report = users_->Run(who, asClerk ? 002 : 022, prepare, body);
      if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
      EXPECT_EQ(report, "");
    }
}

// The remedy fits who can act: the clerk closes a folder of the clerk's own
// with chmod; once sets were received, choosing another folder is no longer
// offered; a folder of root's is the administrator's to close.
TEST_F(SharingTest, TheRemedyIsOneTheClerkCanTake) {
  const std::string home = tmp_ / "clerk";
  const std::string mine = home + "/mine", roots = home + "/roots";
  const std::string q = "\"";
  auto prepare = [&]() -> std::string {
    fs::create_directories(roots);
    ::chown(home.c_str(), kClerk, kClerk);
    ::chown(roots.c_str(), 0, kLab);
    ::chmod(roots.c_str(), 02775);
    return "";
  };
  auto body = [&]() -> std::string {
    std::string out;
    auto app = AppIn(home);
    ::mkdir(mine.c_str(), 0777);
    if (auto saved = changeTo(*app, mine); !saved.empty()) return "mine refused: " + saved;
    // A set arrives; the clerk then opens the folder to the laboratory.
    const std::string server = mine + "/" + sha256::Hex(std::string(kSharingServer));
    fakes::writePackage(home + "/set.zip", {});
    if (!archive::Store{server, mine}.Import(home + "/set.zip")) return "import failed";
    ::chown(mine.c_str(), kClerk, kLab);
    ::chmod(mine.c_str(), 02775);
    auto used = AppTestPeer(*app).archiveFor(using_(mine));
    const std::string want =
        "в папке архива " + q + mine + q +
        " другие пользователи могут переименовывать и заменять папки: запись разрешена группе \"lab\", в которой "
        "есть и другие пользователи: \"colleague\". В папку уже приняты комплекты, поэтому сменить её нельзя: "
        "закройте её для записи другим: в свойствах папки оставьте группе и остальным только чтение (или выполните "
        "chmod go-w " +
        q + mine + q + ").";
    if (used || used.error().Text() != want) out += "mine: " + (used ? "" : used.error().Text()) + "\n";
    // What the remedy says works: closed to the group, the folder is used.
    ::chmod(mine.c_str(), 02755);
    if (auto again = AppTestPeer(*app).archiveFor(using_(mine)); !again)
      out += "closed: " + again.error().Text() + "\n";
    // The same rule for the server folder: a copy put back by a file manager
    // under umask 002 (0775, the clerk's own group) is still the clerk's
    // alone; given to the laboratory group it is not.
    ::chmod(server.c_str(), 0775);
    if (auto copied = AppTestPeer(*app).archiveFor(using_(mine)); !copied) {
      out += "server folder 0775: " + copied.error().Text() + "\n";
    }
    if (::chown(server.c_str(), kClerk, kLab) != 0) return "cannot give the server folder to lab";
    auto labs = AppTestPeer(*app).archiveFor(using_(mine));
    if (labs ||
        labs.error().Text() != "папку архива сервера " + q + server + q + " может изменить другой пользователь") {
      out += "server folder of the laboratory: " + (labs ? "" : labs.error().Text()) + "\n";
    }
    ::chmod(server.c_str(), 0700);

    const std::string saved = changeTo(*app, roots);
    // Closing the laboratory's folder would end its sharing: the sticky bit
    // keeps it.
    if (saved.find(". Выберите другую папку или попросите администратора компьютера установить на неё бит sticky "
                   "(chmod +t " +
                   q + roots + q +
                   ", права 03775): участники группы по-прежнему смогут работать в ней, но не смогут "
                   "переименовывать и заменять чужие папки.") == std::string::npos) {
      out += "roots: " + saved + "\n";
    }
    return out;
  };
  ExpectCleanAsClerk(prepare, body);
}

// A disk that keeps no rights of its own (exFAT through exfat-fuse, mounted
// for the clerk with the laboratory's group and umask 002) shows the clerk's
// folder open to the group, and chmod changes nothing there: the refusal
// offers the mount options instead, found even where the clerk cannot read
// the disk, and once the administrator mounts the disk with them the folder
// is taken.
TEST_F(SharingTest, ADiskWithoutRightsOffersItsMountOptions) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  testing::TestMounts mounts(place.path());
  const std::string point =
      mounts.MakeOrSkip(testing::MountKind::clerksExfat, fmt::format("-o uid={},gid={},umask=002", kClerk, kLab));
  if (point.empty()) GTEST_SKIP() << "no exFAT disk here";
  // The disk's image is root's alone, as a USB disk's device is.
  for (const auto& e : fs::directory_iterator(place.path())) {
    if (e.path().extension() == ".img") ::chmod(e.path().c_str(), 0600);
  }
  const std::string home = place / "clerk", folder = point + "/arch";
  auto prepare = [&]() -> std::string {
    fs::create_directories(home);
    if (::chown(home.c_str(), kClerk, kClerk) != 0 || ::chmod(home.c_str(), 0700) != 0) return "cannot make the home";
    return "";
  };
  ExpectCleanAsClerk(prepare, [&]() -> std::string {
    ::mkdir(folder.c_str(), 0700);
    const std::string said = changeTo(*AppIn(home), folder);
    for (const std::string& part :
         {std::string("запись разрешена группе \"lab\""), std::string("На диске exFAT нет прав и владельцев папок"),
          fmt::format("попросите администратора подключить диск с параметрами uid={},gid={},umask=022", kClerk, kClerk),
          std::string("или выберите папку на другом диске")}) {
      if (said.find(part) == std::string::npos) return "said: " + said;
    }
    // Where chmod does nothing, it is not offered.
    ::chmod(folder.c_str(), 0755);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & 0777) != 0775) return "chmod changed the folder here";
    if (said.find("chmod go-w") != std::string::npos || said.find("chmod +t") != std::string::npos) {
      return "said: " + said;
    }
    return "";
  });
  ASSERT_TRUE(mounts.Remount(point, fmt::format("-o uid={},gid={},umask=022", kClerk, kClerk)));
  ExpectCleanAsClerk(nullptr, [&] { return changeTo(*AppIn(home), folder); });
}

// A claim lock or owner marker that another user made first in a folder all
// may write to (with the sticky bit) is named as that user's file in the
// way, not as "permission denied", nor, when it can be read, as a marker
// that cannot be read or another profile's.
TEST_F(SharingTest, AnotherUsersFileInTheWay) {
  const std::string home = tmp_ / "clerk";
  const std::string q = "\"";
  struct Case {
    const char* name;
    mode_t mode;
    const char* content;
  } cases[] = {
      {".veltrin-archive-lock", 0600, ""},
      {".veltrin-archive-lock", 0644, ""},
      {".veltrin-archive-owner", 0600, "\"AAAAAAAAAAAAAAAAAAAAAAAAAA\""},
      {".veltrin-archive-owner", 0644, "\"AAAAAAAAAAAAAAAAAAAAAAAAAA\""},  // another profile's id
      {".veltrin-archive-owner", 0644, "not an id"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.mode) + " " + c.content);
    const std::string shared = home + "/shared-" + std::to_string(++n);
    const std::string file = shared + "/" + c.name;
    auto prepare = [&]() -> std::string {
      fs::create_directories(shared);
      ::chown(home.c_str(), kClerk, kClerk);
      ::chmod(shared.c_str(), 01777);
      std::ofstream(file) << c.content;
      ::chown(file.c_str(), kColleague, kColleague);
      ::chmod(file.c_str(), c.mode);
      return "";
    };
    auto body = [&]() -> std::string {
      auto app = AppIn(home);
      const std::string saved = changeTo(*app, shared);
      const std::string want = "в папке архива лежит файл " + q + file + q +
                               " другого пользователя (\"colleague\"), и он мешает использовать папку: выберите "
                               "другую папку или попросите этого пользователя либо администратора компьютера удалить "
                               "файл";
      return saved == want ? "" : "got: " + saved;
    };
    const std::string report = users_->Run(&users_->user("clerk"), 002, prepare, body);
    if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, "");
  }
}

// Whoever can rename a folder above the archive folder can put another in
// its place: the folders above are judged up to "/", each by who may rename
// the entry below it (its owner; its writers, unless the sticky bit keeps
// them to their own entries). Judged at save and at every use.
TEST_F(SharingTest, TheFoldersAboveAreJudgedToo) {
  const std::string home = tmp_ / "clerk";
  const std::string q = "\"";
  struct Case {
    const char* name;
    uid_t owner;  // of the folder above
    gid_t group;
    mode_t mode;
    std::string refusal;  // why, after the folder above; "" when accepted
  } cases[] = {
      {"the clerk's own folder", kClerk, kClerk, 0755, ""},
      {"the clerk's folder under umask 002", kClerk, kClerk, 0775, ""},
      {"open to everyone without the sticky bit", kClerk, kClerk, 0777,
       "запись разрешена всем пользователям компьютера"},
      {"root's, open to everyone without the sticky bit", 0, 0, 0777, "запись разрешена всем пользователям компьютера"},
      {"open to everyone with the sticky bit", 0, 0, 01777, ""},
      {"the laboratory group's", 0, kLab, 02775,
       "запись разрешена группе \"lab\", в которой есть и другие пользователи: \"colleague\""},
      {"the laboratory group's with the sticky bit", 0, kLab, 03775, ""},
      {"the clerk's alone (0750, the private group)", kClerk, kClerk, 0750, ""},
      {"another user's", kColleague, kColleague, 0755, "папка принадлежит пользователю \"colleague\""},
  };
  auto above = [&](size_t i) { return home + "/above" + std::to_string(i); };
  auto prepare = [&]() -> std::string {
    fs::create_directories(home);
    ::chown(home.c_str(), kClerk, kClerk);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string a = above(i), f = a + "/archive";
      fs::create_directories(f);
      if (::chown(f.c_str(), kClerk, kClerk) != 0 || ::chmod(f.c_str(), 0755) != 0 ||
          ::chown(a.c_str(), cases[i].owner, cases[i].group) != 0 || ::chmod(a.c_str(), cases[i].mode) != 0) {
        return "cannot prepare\n";
      }
    }
    return "";
  };
  auto body = [&]() -> std::string {
    std::string out;
    auto app = AppIn(home);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string a = above(i), f = a + "/archive";
      const std::string head = "папку архива " + q + f + q +
                               " может переименовать или подменить другой пользователь: " + q + a + q + ": " +
                               c.refusal + ".";
      const std::string saved = changeTo(*app, f);
      auto used = AppTestPeer(*app).archiveFor(using_(f));
      const std::string got = used ? "" : used.error().Text();
      if (c.refusal.empty()) {
        if (!saved.empty()) out += std::string(c.name) + ": refused at save: " + saved + "\n";
        if (!got.empty()) out += std::string(c.name) + ": refused at use: " + got + "\n";
        continue;
      }
      if (saved.rfind(head + " Выберите другую папку или ", 0) != 0)
        out += std::string(c.name) + ": at save: " + saved + "\n";
      if (c.group == kLab && saved.find("бит sticky (chmod +t " + q + a + q + ", права 03775)") == std::string::npos)
        out += std::string(c.name) + ": the remedy ends the sharing: " + saved + "\n";
      if (!fs::is_empty(f)) out += std::string(c.name) + ": something was written into a refused folder\n";
      if (got.rfind(head, 0) != 0) out += std::string(c.name) + ": at use: " + got + "\n";
    }
    return out;
  };
  ExpectCleanAsClerk(prepare, body);
}

// A disk a desktop user's disk service mounted for another user is that
// user's: it can be unmounted and rewritten under the clerk's archive. The
// clerk's own such disk is the clerk's. The mounts are tmpfs with the disk
// service's note in the mount helper's table, in the child's namespace.
TEST_F(SharingTest, ADiskMountedForAnotherUserIsNotTheClerks) {
  const std::string home = tmp_ / "clerk";
  const std::string q = "\"";
  auto prepare = [&]() -> std::string {
    fs::create_directories(home);
    ::chown(home.c_str(), kClerk, kClerk);
    if (::mount("veltrin-run", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        ::mount("veltrin-media", "/media", "tmpfs", 0, "mode=0755") != 0) {
      return "skip: cannot mount a fresh /run and /media";
    }
    fs::create_directories("/run/mount");
    std::ofstream utab("/run/mount/utab");
    for (const char* user : {"colleague", "clerk"}) {
      const std::string point = std::string("/media/") + user + "/DISK";
      fs::create_directories(point);
      if (::mount("veltrin-disk", point.c_str(), "tmpfs", 0, "mode=0755") != 0) return "skip: cannot mount tmpfs";
      fs::create_directories(point + "/archive");
      ::chown((point + "/archive").c_str(), kClerk, kClerk);
      utab << "SRC=/dev/sdz1 TARGET=" << point << " ROOT=/ OPTS=uhelper=udisks2\n";
    }
    return "";
  };
  auto body = [&]() -> std::string {
    std::string out;
    auto app = AppIn(home);
    const std::string theirs = "/media/colleague/DISK";
    const std::string saved = changeTo(*app, theirs + "/archive");
    const std::string want = "папку архива " + q + theirs + "/archive" + q +
                             " может переименовать или подменить другой пользователь: " + q + theirs + q +
                             ": файловую систему папки подключил или может подключить другой пользователь.";
    if (saved.rfind(want, 0) != 0) out += "the colleague's disk: " + saved + "\n";
    if (auto mine = changeTo(*app, "/media/clerk/DISK/archive"); !mine.empty())
      out += "the clerk's disk: " + mine + "\n";
    return out;
  };
  ExpectCleanAsClerk(prepare, body);
}

// Where the user database is not only the local files (a directory service
// that need not list its users), users whose primary group a group is may
// exist unlisted: only the clerk's own private group is known to hold nobody
// else.
TEST_F(SharingTest, AGroupADirectoryServiceMayHoldIsNotPrivate) {
  // The C library reads the line with or without a blank after the colon.
  for (const char* line : {"passwd: files ldap\n", "passwd:files ldap\n"}) {
    SCOPED_TRACE(line);
    directoryServiceCase(line);
  }
}

void SharingTest::directoryServiceCase(const std::string& passwdLine) {
  const std::string home = tmp_ / "clerk";
  const std::string mine = home + "/mine", solo = home + "/solo";
  auto prepare = [&]() -> std::string {
    fs::create_directories(mine);
    fs::create_directories(solo);
    ::chown(home.c_str(), kClerk, kClerk);
    ::chown(mine.c_str(), kClerk, kClerk);
    ::chmod(mine.c_str(), 0775);
    ::chown(solo.c_str(), kClerk, kSolo);
    ::chmod(solo.c_str(), 0770);
    const std::string conf = home + "/nsswitch.conf";
    std::ofstream(conf) << passwdLine << "group: files ldap\n";
    ::chmod(conf.c_str(), 0644);
    if (::mount(conf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      return "skip: cannot bind /etc/nsswitch.conf";
    }
    return "";
  };
  auto body = [&]() -> std::string {
    std::string out;
    auto app = AppIn(home);
    if (auto saved = changeTo(*app, mine); !saved.empty()) out += "the private group's folder: " + saved + "\n";
    const std::string saved = changeTo(*app, solo);
    if (saved.find("запись разрешена группе \"solo\", всех участников которой система не перечисляет") ==
        std::string::npos) {
      out += "a group listing the clerk alone: " + saved + "\n";
    }
    return out;
  };
  ExpectCleanAsClerk(prepare, body);
}

// A folder that no other user may enter (a desktop disk's /media/<clerk>,
// root's with 0750 and an entry for the clerk alone) keeps everyone else
// from what lies below it, whatever rights that shows: an NTFS disk mounted
// for the clerk shows 0777 on every folder, its server folder too. A folder
// the laboratory group may enter, or everyone, does not.
TEST_F(SharingTest, AFolderAboveThatAdmitsNoOtherUserCounts) {
  const std::string home = tmp_ / "clerk";
  const std::string q = "\"";
  struct Case {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* acl;  // extra access entries, or nullptr
    bool accepted;
  } cases[] = {
      {"root's, 0750, an entry for the clerk alone", 0, 0, 0750, "user:clerk:r-x", true},
      {"the clerk's, 0750 with the private group", kClerk, kClerk, 0750, nullptr, true},
      {"the clerk's, 0700", kClerk, kClerk, 0700, nullptr, true},
      {"root's, 0750, the laboratory may enter", 0, kLab, 0750, nullptr, false},
      {"root's, 0750, entries for the clerk and the colleague", 0, 0, 0750, "user:clerk:r-x,user:colleague:r-x", false},
      {"root's, 0755", 0, 0, 0755, nullptr, false},
  };
  auto media = [&](size_t i) { return home + "/media" + std::to_string(i); };
  auto prepare = [&]() -> std::string {
    fs::create_directories(home);
    ::chown(home.c_str(), kClerk, kClerk);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::string m = media(i), disk = m + "/DISK";
      fs::create_directories(disk);
      if (::chown(disk.c_str(), kClerk, kClerk) != 0 || ::chmod(disk.c_str(), 0777) != 0 ||
          ::chown(m.c_str(), cases[i].owner, cases[i].group) != 0 || ::chmod(m.c_str(), cases[i].mode) != 0) {
        return "cannot prepare\n";
      }
      if (cases[i].acl) {
        const std::string text = std::string("u::rwx,g::r-x,o::---,m::r-x,") + cases[i].acl;
        if (!setAcl(m, text.c_str())) return "skip: no access lists here";
      }
    }
    return "";
  };
  auto body = [&]() -> std::string {
    std::string out;
    auto app = AppIn(home);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string disk = media(i) + "/DISK";
      const std::string saved = changeTo(*app, disk);
      if (!c.accepted) {
        if (saved.find(q + disk + q) == std::string::npos ||
            saved.find("запись разрешена всем пользователям компьютера") == std::string::npos)
          out += std::string(c.name) + ": at save: " + saved + "\n";
        continue;
      }
      if (!saved.empty()) {
        out += std::string(c.name) + ": refused at save: " + saved + "\n";
        continue;
      }
      // The main job there: a set is taken in, the server folder shows 0777
      // as every folder of such a disk does, and the archive is used.
      const std::string server = disk + "/" + sha256::Hex(std::string(kSharingServer));
      fakes::writePackage(home + "/set.zip", {});
      if (!archive::Store{server, disk}.Import(home + "/set.zip")) {
        out += std::string(c.name) + ": import failed\n";
        continue;
      }
      for (const auto& entry : fs::recursive_directory_iterator(disk)) {
        if (entry.is_directory()) ::chmod(entry.path().c_str(), 0777);
      }
      ::chmod(server.c_str(), 0777);
      auto used = AppTestPeer(*app).archiveFor(using_(disk));
      if (!used)
        out += std::string(c.name) + ": refused at use: " + used.error().Text() + "\n";
      else if (auto list = used->List(); !list || list->size() != 1)
        out += std::string(c.name) + ": the set is not listed\n";
    }
    return out;
  };
  ExpectCleanAsClerk(prepare, body);
}

// Another user's folder in a folder all may write to with the sticky bit
// (/tmp) is the folder at fault, not the shared folder that holds it.
TEST_F(SharingTest, AnotherUsersFolderInASharedOneIsNamed) {
  const std::string home = tmp_ / "clerk";
  const std::string shared = home + "/tmp", theirs = shared + "/theirs", archiveFolder = theirs + "/archive";
  auto prepare = [&]() -> std::string {
    fs::create_directories(archiveFolder);
    ::chown(home.c_str(), kClerk, kClerk);
    ::chmod(shared.c_str(), 01777);
    ::chown(theirs.c_str(), kColleague, kColleague);
    ::chmod(theirs.c_str(), 0755);
    ::chown(archiveFolder.c_str(), kClerk, kClerk);
    return "";
  };
  auto body = [&]() -> std::string {
    auto app = AppIn(home);
    const std::string saved = changeTo(*app, archiveFolder);
    const std::string want = "папку архива \"" + archiveFolder +
                             "\" может переименовать или подменить другой пользователь: \"" + theirs +
                             "\": папка принадлежит пользователю \"colleague\".";
    return saved.rfind(want, 0) == 0 ? "" : "got: " + saved;
  };
  ExpectCleanAsClerk(prepare, body);
}

// An account added while the program runs is seen at the next judgement:
// the user list is read again once /etc/passwd changes.
TEST_F(SharingTest, AnAccountAddedMeanwhileIsSeen) {
  const std::string home = tmp_ / "clerk";
  const std::string folder = home + "/solo";
  const std::string passwd = tmp_ / "accounts/passwd";
  auto prepare = [&]() -> std::string {
    fs::create_directories(folder);
    ::chown(home.c_str(), kClerk, kClerk);
    ::chown(folder.c_str(), kClerk, kSolo);
    ::chmod(folder.c_str(), 02775);
    return "";
  };
  auto body = [&]() -> std::string {
    std::string out;
    auto app = AppIn(home);
    // "solo" lists the clerk alone: the clerk's.
    if (auto saved = changeTo(*app, folder); !saved.empty()) return "refused before: " + saved;
    // Root adds an account whose primary group is "solo" (the bound file is
    // the test's own; the child, now the clerk, asks root's parent nothing:
    // the file was made writable for it below).
    std::ofstream(passwd, std::ios::app) << "newcomer:x:51004:" << kSolo << "::/nonexistent:/bin/sh\n";
    const std::string saved = changeTo(*app, folder);
    if (saved.find("запись разрешена группе \"solo\", в которой есть и другие пользователи: \"newcomer\"") ==
        std::string::npos)
      out += "after the account was added: " + saved + "\n";
    return out;
  };
  ASSERT_EQ(::chmod(passwd.c_str(), 0666), 0);  // the child adds the account as the clerk
  ExpectCleanAsClerk(prepare, body);
}

// A folder the clerk may read but not write into is said by its own name,
// not by the claim's lock file inside it, with what to do.
TEST_F(SharingTest, AFolderTheClerkCannotWriteIsNamed) {
  const std::string home = tmp_ / "clerk";
  const std::string folder = home + "/roots-folder";
  auto prepare = [&]() -> std::string {
    fs::create_directories(folder);
    ::chown(home.c_str(), kClerk, kClerk);
    ::chmod(folder.c_str(), 0755);  // root's
    return "";
  };
  auto body = [&]() -> std::string {
    auto app = AppIn(home);
    Settings next;
    next.archiveFolder = folder;
    next.archiveServer = std::string(kSharingServer);
    auto r = AppTestPeer(*app).prepareArchiveFolderChange(next, Settings{});
    if (r) return "the folder was taken";
    const std::string shown = errors::UserText(r.error());
    const std::string want = "нет доступа на запись в папку архива \"" + folder +
                             "\". Выберите папку, в которую вы можете записывать, или попросите администратора выдать "
                             "права на эту.";
    return shown == want ? "" : "got: " + shown;
  };
  ExpectCleanAsClerk(prepare, body);
}

}  // namespace
}  // namespace veltrin::storage
