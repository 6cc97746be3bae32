/*
 * Runs whole backups against a fake server that the test process itself serves, then judges each
 * run by its returned result and status, by the files in the destination and by the requests the
 * server logged. A test sets the server's file list and dump announcement, queues faults where it
 * needs them, and calls run(), which copies into the current dest. The server's log grows for as
 * long as the fixture lives, so tests with several runs compare counts before and after, or read
 * the last body. Later tests go below the protocol: they swap the destination mid-run, kill a
 * forked run at each recorded step, or fill a small disk.
 */
#include "backup/backup_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "backup/local_path.hpp"
#include "backup/pack_install.hpp"
#include <fmt/format.h>
#include "core/files_fault.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "fakes/eventually.hpp"
#include "fakes/harbrix_server.hpp"
#include "platform/rooted_dir.hpp"

namespace veltrin::backup {
namespace {

using fakes::HarbrixFault;
using fakes::HarbrixFile;
using fakes::HarbrixServer;
namespace fs = std::filesystem;
namespace fault = files::fault;

using Tree = std::map<std::string, std::string>;

const std::string kMissingDump = "в списке копирования отсутствуют обязательные файлы копии БД";
// The fixture's default announcement. Its path is the one withDump adds, so under this default a
// file list built without withDump makes the run fail with kMissingDump.
const std::string kFreshDump = R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})";

// Each test gets a new server, temporary folder and environment. The destination is deliberately
// not created here: making it is part of what the run does, and tree() and transient() accept that
// it may be absent.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    fs::create_directories(scratch);
    // The server's certificate comes from the test CA, so the client needs that CA's file to
    // connect. Proxy settings from the environment are ignored, or they could send the local
    // requests elsewhere.
    env.http = {.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(tmp.path())};
    env.limits.waitTick = std::chrono::milliseconds(10);
    env.folders = platform::KnownFolders(platform::KnownFolders::Environment{.tmpdir = scratch});
    server.SetDatabaseBackup(kFreshDump);
  }

  // Returns the result beside the status because a failed run still fills its counters, for
  // example downloaded is 500 when the second of two packs fails. It reads dest at the time of the
  // call, so a test can point it elsewhere between runs.
  std::pair<RunResult, Status> run(RunOptions opts = {}, const Context& ctx = Context::Background()) {
    return RunWithOptions(ctx, server.Address(), std::string(HarbrixServer::kCode), dest, opts, env);
  }

  // Takes the list by value and leaves the caller's untouched. The dump goes last and counts as a
  // file in every total: 501 documents become 502 files.
  static std::vector<HarbrixFile> withDump(std::vector<HarbrixFile> files) {
    files.push_back({.path = "BD/db.dump", .content = "dump bytes"});
    return files;
  }

  // Maps relative path to content for regular files only, so empty folders and file times play no
  // part in a comparison. It descends into subfolders, so a file left in a work folder makes the
  // comparison fail too.
  Tree tree() const {
    Tree out;
    if (!fs::exists(dest)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), dest).string()] = veltrin::testing::TempDir::Read(e.path());
    }
    return out;
  }
  static Tree treeOf(const std::vector<HarbrixFile>& files) {
    Tree out;
    for (const auto& f : files) out[f.path] = f.content;
    return out;
  }
  // Looks only at entries directly in the destination, where a leftover work entry is known by its
  // name prefix. A destination that was never made has none.
  std::vector<std::string> transient() const {
    std::vector<std::string> out;
    if (!fs::exists(dest)) return out;
    for (const auto& e : fs::directory_iterator(dest)) {
      if (e.path().filename().string().starts_with(".veltrin-backup-")) out.push_back(e.path().filename());
    }
    return out;
  }
  // Counts over all runs since the fixture was built. With the default empty bodyPart, find
  // returns 0 for every body, so only the action decides.
  int count(std::string_view action, std::string_view bodyPart = {}) const {
    int n = 0;
    for (const auto& r : server.Log()) {
      if (r.action == action && r.body.find(bodyPart) != std::string::npos) ++n;
    }
    return n;
  }
  // Cumulative like count(), so a loop over cases has to take the number before its run and expect
  // one more after it.
  int failedFinishes() const { return count("finish", "\"clientResult\":\"failed\""); }
  std::vector<std::string> bodies(std::string_view action) const {
    std::vector<std::string> out;
    for (const auto& r : server.Log()) {
      if (r.action == action) out.push_back(r.body);
    }
    return out;
  }

  // The order of these members matters: the server is built from ca, and dest and scratch from
  // tmp. Destruction runs backwards, so the server is gone before the temporary folder is removed.
  fakes::TestCA ca;
  veltrin::testing::TempDir tmp;
  std::string dest = tmp / "dest";
  std::string scratch = tmp / "scratch";
  HarbrixServer server{ca};
  RunEnvironment env;
};

TEST_F(RunTest, CopiesTheTreeInPacksAndASecondRunDownloadsNothing) {
  std::vector<HarbrixFile> files;
  for (int i = 0; i < 501; ++i) files.push_back({.path = fmt::format("docs/{:03}.txt", i), .content = "x"});
  files = withDump(files);  // 502 files: packs of 500 and 2
  server.SetFiles(files);
  auto [r, s] = run();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(r.files, 502);
  EXPECT_EQ(r.downloaded, 502);
  EXPECT_EQ(r.unverifiedFiles, 0);
  EXPECT_EQ(tree(), treeOf(files));
  EXPECT_TRUE(transient().empty());
  const auto packs = bodies("preparePack");
  ASSERT_EQ(packs.size(), 2u);
  // Each listed file opens one brace and the request object around them one more, so 501 braces
  // mean 500 files. This holds because the generated names contain no brace.
  EXPECT_EQ(std::count(packs[0].begin(), packs[0].end(), '{') - 1, 500);
  EXPECT_EQ(std::count(packs[1].begin(), packs[1].end(), '{') - 1, 2);
  EXPECT_EQ(server.PlanDigest(), server.ComputedPlanDigest());
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The run made this folder itself, and only its owner may enter it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Everything matches now: verified by digest, nothing planned.
  auto [again, s2] = run();
  ASSERT_TRUE(s2) << s2.error().Text();
  EXPECT_EQ(again.downloaded, 0);
  // This is the total of both runs. The first found no local files to compare, so the two requests
  // come from the second, which had all 502 files on disk.
  EXPECT_EQ(count("getFileHashes"), 2);
  // A plan without files is still sent, and its digest is that of the two-character text of an
  // empty JSON array.
  EXPECT_EQ(server.PlanDigest(), sha256::Hex("[]"));
  EXPECT_NE(bodies("plan").back().find("\"batches\":0,\"files\":0"), std::string::npos) << bodies("plan").back();
  EXPECT_EQ(again.Warning(), "");
}

// Below a share's mount point the destination is made and opened with no
// link followed: a link on the share never leads the run into a local folder.
TEST_F(RunTest, BelowAMountPointNoLinkIsFollowed) {
  const std::vector<HarbrixFile> files = withDump({{.path = "a.txt", .content = "a"}});
  server.SetFiles(files);
  const std::string share = tmp / "share", outside = tmp / "outside";
  fs::create_directories(share);
  fs::create_directories(outside);
  // The two links cover both places a link can stand: profiles is crossed on the way to lab, while
  // last is itself the destination.
  fs::create_symlink(outside, share + "/profiles");
  fs::create_symlink(outside, share + "/last");

  dest = share + "/profiles/lab";
  auto [r, s] = run({.Beneath = share});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), platform::ErrOccupied)) << s.error().Text();
  dest = share + "/last";
  auto [r2, s2] = run({.Beneath = share});
  ASSERT_FALSE(s2);
  EXPECT_TRUE(errors::Is(s2.error(), platform::ErrOccupied)) << s2.error().Text();
  EXPECT_TRUE(fs::is_empty(outside)) << "nothing was made or written through the links";

  // A real folder below the mount point is made and filled.
  dest = share + "/backups/lab";
  // Neither backups nor lab exists yet, so this also shows that missing folders on the way are
  // created below the mount point.
  auto [r3, s3] = run({.Beneath = share});
  ASSERT_TRUE(s3) << s3.error().Text();
  EXPECT_EQ(tree(), treeOf(files));
  // A destination outside the mount point is refused.
  dest = outside;
  EXPECT_FALSE(run({.Beneath = share}).second);
  EXPECT_TRUE(fs::is_empty(outside));
}

// Outside a share the destination is the folder the caller's judge opened
// (it makes and judges the folders on the way): its refusal ends the run
// before the server is asked anything, and the copy goes where it opened.
TEST_F(RunTest, OutsideAShareTheRunWritesIntoTheFolderItsJudgeOpened) {
  const std::vector<HarbrixFile> files = withDump({{.path = "a.txt", .content = "a"}});
  server.SetFiles(files);
  std::vector<std::string> asked;
  RunOptions refused{.OpenFolder = [&](const std::string& folder) -> Result<files::File> {
    asked.push_back(folder);
    return Fail("папку может изменить другой пользователь");
  }};
  // The folder x does not exist, so the path can only be cleaned as text. The judge must be given
  // the cleaned form, which the check of asked below confirms.
  dest = tmp / "x/../dest";
  auto [r, s] = run(refused);
  ASSERT_FALSE(s);
  // The judge's own words follow a prefix that calls the folder unacceptable. An errno error from
  // the same callback, as in the next case, gets a different prefix saying that the folder could
  // not be created.
  EXPECT_EQ(s.error().Text(), "недопустимый каталог копии: папку может изменить другой пользователь");
  EXPECT_EQ(asked, std::vector<std::string>{tmp / "dest"});
  EXPECT_FALSE(fs::exists(tmp / "dest"));
  // A folder that could not be made is said as such.
  RunOptions failing{.OpenFolder = [&](const std::string& folder) -> Result<files::File> {
    return Fail(errors::FromErrno(EACCES, "mkdir", folder));
  }};
  auto [r1, s1] = run(failing);
  ASSERT_FALSE(s1);
  EXPECT_TRUE(s1.error().Text().starts_with("не удалось создать каталог копии: mkdir " + tmp / "dest"))
      << s1.error().Text();
  EXPECT_TRUE(server.Log().empty());

  // A folder the judge lets pass is filled through its handle.
  const std::string opened = tmp / "opened";
  fs::create_directories(opened);
  RunOptions judged{.OpenFolder = [&](const std::string&) -> Result<files::File> {
    // An O_PATH handle identifies the folder but cannot be read itself, so the run has to open
    // everything relative to it. dest names the same folder here only so that tree() looks in the
    // right place.
    return files::File(::open(opened.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), opened);
  }};
  dest = opened;
  auto [r2, s2] = run(judged);
  ASSERT_TRUE(s2) << s2.error().Text();
  EXPECT_EQ(tree(), treeOf(files));
}

TEST_F(RunTest, AListOfFoldersOnlySendsAnEmptyPlan) {
  // With no announcement there is no dump path to look for in the list, so the run succeeds and
  // merely warns at the end that the server said nothing about a dump.
  server.SetDatabaseBackup(std::nullopt);
  server.SetListBytes(
      R"([{"path":"a","size":0,"mtime":1,"is_dir":true,"children":[{"path":"a/b","size":0,"mtime":1,"is_dir":true,"children":[]}]}])");
  auto [r, s] = run();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(r.files, 0);
  EXPECT_EQ(server.PlanDigest(), sha256::Hex("[]"));
  EXPECT_NE(bodies("plan").back().find("\"batches\":0,\"files\":0"), std::string::npos) << bodies("plan").back();
  EXPECT_FALSE(fs::exists(dest + "/a")) << "folders come only with the files in them";
  EXPECT_EQ(r.Warning(), "Сервер не сообщил, есть ли копия БД и когда она создана.");
}

TEST_F(RunTest, WhatASecondRunFetchesAgain) {
  const auto files = withDump({{.path = "a.txt", .content = "alpha"}, {.path = "b.txt", .content = "bravo"}});
  server.SetFiles(files);
  ASSERT_TRUE(run().second);

  // Same size and time, other content: fetched again after the other changes.
  std::ofstream(dest + "/a.txt", std::ios::binary | std::ios::trunc) << "ALPHA";
  // Sets access and modification time alike. ALPHA has the five bytes of alpha, so once the time
  // matches too, only a digest can tell the local file from the server's.
  const timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, (dest + "/a.txt").c_str(), t, 0);
  fs::remove(dest + "/b.txt");
  auto [r, s] = run();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(r.downloaded, 2);
  const std::string plan = bodies("preparePack").back();
  // A missing file is known to be needed as soon as the folder is compared with the list. The
  // changed a.txt is found only after digests arrive, so it joins the plan behind b.txt.
  EXPECT_LT(plan.find("b.txt"), plan.find("a.txt")) << plan;
  EXPECT_EQ(tree(), treeOf(files));

  // Without digests from the server a file that looks the same is kept as it is.
  server.SetFileHashes(false);
  std::ofstream(dest + "/a.txt", std::ios::binary | std::ios::trunc) << "ALPHA";
  ::utimensat(AT_FDCWD, (dest + "/a.txt").c_str(), t, 0);
  const int hashRequests = count("getFileHashes");
  auto [kept, s2] = run();
  ASSERT_TRUE(s2) << s2.error().Text();
  // All three files count as unverified, not just the altered one, because without digests the run
  // cannot know which of them differ. The run does not even ask for digests, as the unchanged
  // request count below shows.
  EXPECT_EQ(kept.unverifiedFiles, 3);
  EXPECT_EQ(kept.downloaded, 0);
  EXPECT_EQ(count("getFileHashes"), hashRequests);
  EXPECT_EQ(veltrin::testing::TempDir::Read(dest + "/a.txt"), "ALPHA");
  EXPECT_EQ(kept.Warning(), "Без проверки по контрольной сумме: 3.");

  // Full verification plans every file.
  auto [full, s3] = run(RunOptions{.FullVerification = true});
  // Planning all three files without regard to how they look is what finally replaces the ALPHA
  // that the previous run had kept.
  ASSERT_TRUE(s3) << s3.error().Text();
  EXPECT_EQ(full.downloaded, 3);
  EXPECT_EQ(tree(), treeOf(files));
}

TEST_F(RunTest, TheAnnouncedDumpMustBeListed) {
  const std::vector<std::vector<HarbrixFile>> lists = {
      {{.path = "BD/db.dump", .content = ""}},          // empty
      {{.path = "BD/sub/db.dump", .content = "dump"}},  // not directly in BD
      {{.path = "other.txt", .content = "x"}},          // absent
  };
  for (const auto& files : lists) {
    server.SetFiles(files);
    const int before = failedFinishes();
    auto [r, s] = run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), kMissingDump) << files[0].path;
    // The list is judged after the session has begun, so each refusal must also close that session
    // with a failed finish.
    EXPECT_EQ(failedFinishes(), before + 1);
  }
}

TEST_F(RunTest, DottedNamesAndAStaleDump) {
  server.SetDatabaseBackup(R"({"status":"stale","createdAt":1700000000,"paths":["BD/db.dump"]})");
  // A dot at the end of any path component makes a file unportable, whether it is the file's name
  // or a folder's. Such a file moves under Veltrin-Dotted-Names/files with a tilde added to each
  // dotted component, so conf/b~./c becomes conf/b~.~/c and the tilde already there is kept.
  const auto files = withDump({{.path = "conf/a.", .content = "1"},
                               {.path = "conf/b~./c", .content = "2"},
                               {.path = "d..", .content = "3"},
                               {.path = "plain.txt", .content = "4"}});
  server.SetFiles(files);
  auto [r, s] = run();
  ASSERT_TRUE(s) << s.error().Text();
  // The five are the listed files. RESTORE.txt is written besides them and enters none of the
  // counters, though it does appear in the tree.
  EXPECT_EQ(r.files, 5);
  EXPECT_EQ(r.downloaded, 5);
  EXPECT_EQ(r.portableFiles, 3);
  EXPECT_EQ(r.unverifiedFiles, 0);
  const Tree want = {{"Veltrin-Dotted-Names/RESTORE.txt", std::string(kRestoreNote)},
                     {"Veltrin-Dotted-Names/files/conf/a.~", "1"},
                     {"Veltrin-Dotted-Names/files/conf/b~.~/c", "2"},
                     {"Veltrin-Dotted-Names/files/d..~", "3"},
                     {"plain.txt", "4"},
                     {"BD/db.dump", "dump bytes"}};
  EXPECT_EQ(tree(), want);
  EXPECT_EQ(
      r.Warning(),
      "Файлов с точкой в конце имени файла или папки: 3. Они сохранены отдельно. Инструкция по восстановлению в "
      "Veltrin-Dotted-Names/RESTORE.txt. Не удалось создать свежую копию БД. Сервер использовал предыдущую копию.");
  // The JSON carries the counters and the server's announcement, but not the warning text, which
  // Warning() puts together from them.
  auto json = json::Marshal(r);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      R"({"files":5,"downloaded":5,"portableFiles":3,"unverifiedFiles":0,"databaseBackup":{"status":"stale","createdAt":1700000000,"paths":["BD/db.dump"]}})");
}

TEST_F(RunTest, EveryEarlyEndAfterGetListSendsOneFailedFinish) {
  std::vector<HarbrixFile> files;
  for (int i = 0; i < 501; ++i) files.push_back({.path = fmt::format("f{:03}", i), .content = "y"});
  files = withDump(files);
  struct Case {
    std::string stage;
    std::function<void(HarbrixServer&)> arrange;
    std::string err;         // beginning of the error text
    bool secondRun = false;  // the failure is in a run over a full destination
  };
  const Case cases[] = {
      {"wait", [](auto& s) { s.Queue("checkList", HarbrixServer::Status(500)); }, "checkList: сервер вернул HTTP 500"},
      {"list", [](auto& s) { s.Queue("getListFile", HarbrixServer::Status(500)); },
       "getListFile: сервер вернул HTTP 500"},
      {"names",
       [&](auto& s) {
         // F000 differs from the listed f000 only in case. The run refuses such a list instead of
         // letting one file overwrite the other where case is ignored.
         auto dup = files;
         dup.push_back({.path = "F000", .content = "z"});
         s.SetFiles(dup);
       },
       "проверка имён файлов: в списке Harbrix Sync есть пути"},
      {"hashes", [](auto& s) { s.Queue("getFileHashes", HarbrixServer::Status(500)); },
       "getFileHashes: сервер вернул HTTP 500", true},
      {"plan", [](auto& s) { s.Queue("plan", HarbrixServer::Status(500)); }, "plan: сервер вернул HTTP 500"},
      {"pack 2",
       [](auto& s) {
         // An empty fault takes the first place in the queue and lets that request through
         // unchanged, so the error behind it meets the second pack.
         s.Queue("getFiles", HarbrixFault{});
         s.Queue("getFiles", HarbrixServer::Status(500));
       },
       "пакет 2 из 2: getFiles: сервер вернул HTTP 500"},
      {"fresh dump not echoed", [](auto& s) { s.SetForceFreshDumpEcho("false"); },
       "сервер не поддерживает принудительное создание свежей копии БД"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    // A case can leave files behind, as the failure in pack 2 leaves the whole first pack, and
    // these would change what the next run plans and asks for.
    fs::remove_all(dest);
    server.SetFiles(files);
    server.SetForceFreshDumpEcho(std::nullopt);
    // Digests are requested only when there are local files to compare. The filling run has to
    // come before arrange, or it would use up the queued fault itself.
    if (c.secondRun) {
      ASSERT_TRUE(run().second);
    }
    c.arrange(server);
    const int before = failedFinishes();
    // Every case asks for a fresh dump, but only the last has the server answer the request with
    // false. The reset to nullopt above restores the normal reply for the others.
    auto [r, s] = run(RunOptions{.ForceFreshDump = true});
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Text().starts_with(c.err)) << s.error().Text();
    EXPECT_EQ(failedFinishes(), before + 1);
    EXPECT_TRUE(transient().empty());
  }
  // The first pack stays installed and counted when the second fails.
  fs::remove_all(dest);
  server.Queue("getFiles", HarbrixFault{});
  server.Queue("getFiles", HarbrixServer::Status(500));
  auto [r, s] = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(r.downloaded, 500);
}

TEST_F(RunTest, NoFailedFinishBeforeTheSessionOrAfterTheFinalFinish) {
  server.SetFiles(withDump({}));
  // The refusal comes in reply to the request that would open the session, so there is nothing to
  // close and no finish of any kind may be sent.
  server.Queue("getList", HarbrixServer::Status(403));
  auto [r, s] = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(count("finish"), 0);

  server.Queue("finish", HarbrixServer::Status(501));
  auto [r2, s2] = run();
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Text(),
            "не удалось получить итоговое подтверждение сервера. Пакетов подтверждено: 1, файлов в них: 1. finish: "
            "сервер вернул HTTP 501");
  // The single finish is the one that was answered with 501. Once a successful finish has been
  // sent, its outcome is unknown to the client, so it must not be followed by a failed one.
  EXPECT_EQ(count("finish"), 1);
  EXPECT_EQ(failedFinishes(), 0);
}

TEST_F(RunTest, TheFinalReplyIsJudged) {
  server.SetFiles(withDump({{.path = "a", .content = "a"}}));
  struct Case {
    std::string name;
    std::string dump;                        // announced
    std::function<void(std::string&)> edit;  // of the final reply's body
    std::string err;
  };
  // Builds an edit that swaps the first occurrence of a text. The assertion inside guards the
  // cases themselves: if the text were not in the reply, the reply would pass unaltered and the
  // case would test nothing.
  auto replace = [](std::string from, std::string to) {
    return [from, to](std::string& body) {
      const size_t at = body.find(from);
      ASSERT_NE(at, std::string::npos) << body;
      body.replace(at, from.size(), to);
    };
  };
  // Each reply is one small step away from a correct one. The three verified files are a, the dump
  // and x.log, so 2 is one short; and the announced paths must come back in the same order, not
  // merely as the same set.
  const Case cases[] = {
      {"paths reordered", R"({"status":"reused","createdAt":5,"paths":["BD/db.dump","BD/x.log"]})",
       replace(R"(["BD/db.dump","BD/x.log"])", R"(["BD/x.log","BD/db.dump"])"),
       "сервер изменил результат подготовки копии БД"},
      {"verifiedFiles one short", kFreshDump, replace("\"verifiedFiles\":3", "\"verifiedFiles\":2"),
       "сервер не подтвердил завершение резервного копирования"},
      {"status not ok", kFreshDump, replace("\"status\":\"ok\"", "\"status\":\"partial\""),
       "сервер не подтвердил завершение резервного копирования"},
      {"createdAt dropped", kFreshDump, replace("\"createdAt\":1700000000,", ""),
       "сервер изменил результат подготовки копии БД"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest);
    server.SetDatabaseBackup(c.dump);
    auto files = withDump({{.path = "a", .content = "a"}});
    files.push_back({.path = "BD/x.log", .content = "log"});
    server.SetFiles(files);
    server.Queue("finish", HarbrixFault{.edit = [edit = c.edit](fakes::Reply& r) { edit(r.body); }});
    auto [r, s] = run();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.err);
    EXPECT_EQ(failedFinishes(), 0);
  }
}

TEST_F(RunTest, AMissingDumpCopiesEverythingThenFails) {
  // A dump reported missing does not stop the run early: the other files are still worth having,
  // so they are copied first and the failure comes at the end with both counts.
  server.SetDatabaseBackup(R"({"status":"missing","createdAt":null,"paths":null})");
  const std::vector<HarbrixFile> files = {{.path = "a", .content = "a"}, {.path = "b", .content = "b"}};
  server.SetFiles(files);
  auto [r, s] = run();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "нет пригодной копии БД. Файлов в списке: 2, загружено: 2");
  EXPECT_EQ(tree(), treeOf(files));
}

TEST_F(RunTest, OneRunPerResolvedFolder) {
  server.SetFiles(withDump({}));
  fs::create_directories(dest);
  // Two different names for one folder: the second run can be refused only if the run compares
  // what the paths resolve to, not their text.
  fs::create_directory_symlink(dest, tmp / "link1");
  fs::create_directory_symlink(dest, tmp / "link2");
  // The first run waits in its progress callback until the second has been
  // refused.
  std::atomic<bool> started = false, refused = false;
  Status first;
  std::thread t([&] {
    auto ctx = WithProgress(Context::Background(), [&](const Progress& p) {
      if (p.stage != "preparing") return;
      started = true;
      EXPECT_TRUE(veltrin::testing::Eventually([&] { return refused.load(); }, "the second run's refusal"));
    });
    first = RunWithOptions(ctx, server.Address(), std::string(HarbrixServer::kCode), tmp / "link1", {}, env).second;
  });
  EXPECT_TRUE(veltrin::testing::Eventually([&] { return started.load(); }, "the first run to prepare"));
  auto [r, s] = RunWithOptions(Context::Background(), server.Address(), std::string(HarbrixServer::kCode),
                               tmp / "link2", {}, env);
  // Set whatever the second run returned, since the first is held in its callback until then. The
  // join must come before first is read, because the other thread writes it without a lock.
  refused = true;
  t.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "копирование в этот каталог уже запущено");
  EXPECT_TRUE(first) << first.error().Text();
  // The folder is free again once the run has ended.
  EXPECT_TRUE(
      RunWithOptions(Context::Background(), server.Address(), std::string(HarbrixServer::kCode), tmp / "link2", {}, env)
          .second);
}

// The run writes through the folder it opened at the start: when the chosen
// path names another folder by the end (moved away, replaced, its file
// system detached), the copy is not where it was asked to be and the run
// fails instead of reporting success; the server hears a failed finish.
TEST_F(RunTest, AFolderThatLeftItsPathFailsTheRun) {
  const auto files = withDump({{.path = "a.txt", .content = "a"}});
  struct Case {
    const char* name;
    std::function<void(const std::string& dest)> change;
  } cases[] = {
      {"moved away", [](const std::string& d) { fs::rename(d, d + ".moved"); }},
      {"replaced by an empty folder",
       [](const std::string& d) {
         fs::rename(d, d + ".moved");
         fs::create_directory(d);
       }},
      {"replaced by a link to itself elsewhere",
       [](const std::string& d) {
         fs::rename(d, d + ".moved");
         fs::create_directory(d + ".other");
         fs::create_directory_symlink(d + ".other", d);
       }},
  };
  // A folder does stand at the path in the second and third cases, so checking that the path
  // exists would not be enough. The run has to notice that it is no longer the folder it opened.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetFiles(files);
    fs::remove_all(dest);
    fs::remove_all(dest + ".moved");
    fs::remove_all(dest + ".other");
    bool changed = false;
    auto ctx = WithProgress(Context::Background(), [&](const Progress& p) {
      // The flag lets the change happen once: a second report of this stage would rename again and
      // throw. The assertion after the run proves that the stage was reached at all.
      if (p.stage == "confirmingPack" && !changed) {
        changed = true;
        c.change(dest);
      }
    });
    const int failedBefore = failedFinishes();
    auto [r, s] = run({}, ctx);
    ASSERT_TRUE(changed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "каталог резервной копии стал недоступен: \"" + dest + "\"");
    EXPECT_EQ(failedFinishes(), failedBefore + 1);
    EXPECT_EQ(count("finish", "\"clientResult\":\"ok\""), 0);
  }
  // Left where it was, the same run succeeds.
  fs::remove_all(dest);
  auto [r, s] = run();
  EXPECT_TRUE(s) << s.error().Text();
}

TEST_F(RunTest, ACancelledRunStillClosesItsSession) {
  server.SetFiles(withDump({{.path = "a", .content = std::string(300000, 'a')}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto pctx = WithProgress(ctx, [&](const Progress& p) {
    // Waiting for bytes above zero puts the cancel inside the installation, when work files
    // already exist and have to be cleared away.
    if (p.stage == "installingPack" && p.bytes > 0) cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto [r, s] = run({}, pctx);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "context canceled");
  // The caller's context is already cancelled here, so the closing request cannot depend on it.
  // The time limit below keeps that request from holding up a cancelled run for long.
  EXPECT_EQ(failedFinishes(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(transient().empty());
  EXPECT_FALSE(fs::exists(dest + "/a"));
}

TEST_F(RunTest, ADroppedAckReplyFailsTheRunWithThePackInstalled) {
  const auto files = withDump({{.path = "a", .content = "a"}});
  server.SetFiles(files);
  server.Queue("ack", HarbrixServer::Drop());
  auto [r, s] = run();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("пакет 1 из 1: ack: ")) << s.error().Text();
  // The ack is not repeated after its reply is lost. The files stay in place, but downloaded
  // remains 0 because a pack is counted only once the server has confirmed it.
  EXPECT_EQ(count("ack"), 1);
  EXPECT_EQ(failedFinishes(), 1);
  EXPECT_EQ(tree(), treeOf(files));
  EXPECT_EQ(r.downloaded, 0);
}

// A run killed with SIGKILL at every step of its own (the fault seam's
// durable steps and named points) leaves the destination wholly old or wholly
// new once settled, and a second run then completes.
TEST_F(RunTest, AKilledRunIsPutRightByTheNextOne) {
  const std::vector<HarbrixFile> oldFiles = withDump({{.path = "a.txt", .content = "old a"},
                                                      {.path = "sub/b.txt", .content = "old b"},
                                                      {.path = "c.txt", .content = "old c"}});
  // The text new b is as long as old b, so size alone would not show the change; the later time
  // does. The dump is the same in both lists, and only the mixture of the other three files could
  // betray a half-installed pack.
  const std::vector<HarbrixFile> newFiles =
      withDump({{.path = "a.txt", .content = "new a, longer", .mtime = 1700000100},
                {.path = "sub/b.txt", .content = "new b", .mtime = 1700000100},
                {.path = "c.txt", .content = "new c", .mtime = 1700000100}});
  // The old tree as a finished run leaves it.
  auto fresh = [&] {
    fs::remove_all(dest);
    for (const auto& f : oldFiles) {
      const std::string p = dest + "/" + f.path;
      fs::create_directories(fs::path(p).parent_path());
      std::ofstream(p, std::ios::binary) << f.content;
      const timespec t[2] = {{f.mtime, 0}, {f.mtime, 0}};
      ::utimensat(AT_FDCWD, p.c_str(), t, 0);
    }
  };
  server.SetFiles(newFiles);
  fresh();
  fault::Reset();
  // An undisturbed run records how many steps there are and what they are called. The loop then
  // kills at steps 1 to that count, with step i named by entry i - 1, so every run must start from
  // the same tree that fresh() builds.
  ASSERT_TRUE(run().second);
  const int steps = fault::Count();
  const auto names = fault::Steps();
  fault::Disarm();
  ASSERT_TRUE(std::find(names.begin(), names.end(), "mark ack") != names.end());

  for (int i = 1; i <= steps; ++i) {
    SCOPED_TRACE("killed at step " + std::to_string(i) + " (" + names[static_cast<size_t>(i - 1)] + ")");
    fresh();
    std::fflush(nullptr);
    // Only the forking thread exists in the child, while the server goes on answering from the
    // parent. Output is flushed first so that the child holds no copy of it, and the child leaves
    // through _exit so that no destructor removes the temporary folder the parent still uses.
    const pid_t pid = ::fork();
    if (pid == 0) {
      fault::ArmSigKill(i);
      (void)run();
      ::_exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(veltrin::testing::ChildEnds(pid, &status, "the run killed at step " + std::to_string(i)));
    // A child that got through its run would exit with 0, so this also proves that step i was
    // really reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto root = platform::RootedDir::Open(dest);
    ASSERT_TRUE(root);
    // Before settling, the folder may hold a mixture of old and new files along with work files.
    // Settling alone must bring it to one side, without help from the server, before the next run
    // is allowed to touch it.
    ASSERT_TRUE(settleDestination(Context::Background(), *root));
    const Tree t = tree();
    EXPECT_TRUE(t == treeOf(oldFiles) || t == treeOf(newFiles));
    auto [r, s] = run();
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_TRUE(transient().empty());
    EXPECT_EQ(tree(), treeOf(newFiles));
  }
}

// What people read of a failed run: the cause alone when the plan has one
// pack, its place in the plan when it has several; a disk that is full, over
// quota, failing or read-only is named by the backup folder, not by the file
// inside the copy that was being written. The copy lies on a small tmpfs;
// the kinds a tmpfs cannot give come through the fault seam.
TEST_F(RunTest, FailureTextsNameTheBackupFolderAndThePackOnlyAmongSeveral) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
  // The new mount namespace starts as a copy that may still share mount events with the host.
  // Making everything private keeps the small disk from appearing outside the test.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  const std::string disk = tmp / "disk";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    // Runs before the fixture deletes its temporary folder, which contains the mount point. The
    // lazy detach succeeds even if something still holds a file open there.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  dest = disk + "/backup";
  const std::string quoted = "\"" + dest + "\"";

  const auto small = withDump({{.path = "a", .content = "a"}});
  // The content is 16 MiB on a 4 MiB disk. Compressed, the pack fits and space runs out while the
  // file is unpacked; stored without compression, the pack itself is already too large to
  // download.
  const auto big = withDump({{.path = "big.bin", .content = std::string(16 << 20, 'z')}});  // a small deflated pack
  std::vector<HarbrixFile> twoPacks;
  for (int i = 0; i < 501; ++i) twoPacks.push_back({.path = fmt::format("f{:03}", i), .content = "y"});
  twoPacks = withDump(twoPacks);
  // Fails the first write of a file of the pack with `code`.
  auto failStaging = [&](int code) {
    // The code is captured by value because this closure runs long after failStaging has returned.
    // It must run after the case's files are set, since it finds the step to fail by recording a
    // clean run over those same files.
    return [&, code] {
      fault::Reset();
      ASSERT_TRUE(run().second);
      const auto steps = fault::Steps();
      fs::remove_all(dest);
      const auto at = std::find_if(steps.begin(), steps.end(),
                                   [](const std::string& s) { return s.starts_with("write ") && s.ends_with(".new"); });
      ASSERT_NE(at, steps.end());
      // Steps are numbered from 1 and the iterator offset from 0, so a match at offset 4 arms step
      // 5. The destination was removed just above so that the next run repeats the recorded steps.
      fault::Arm(static_cast<int>(at - steps.begin()) + 1, code);
    };
  };
  struct Case {
    std::string kind;
    std::vector<HarbrixFile> files;
    std::function<void()> arrange;
    std::string shown;  // exactly, or its beginning when it ends with "…"
  };
  const std::string serverError = "getFiles: сервер Veltrin " + server.Address() +
                                  " ответил HTTP 500. Сервер Veltrin сообщил о своей внутренней ошибке: повторите "
                                  "копирование позже, а если ошибка повторяется, сообщите администратору сервера "
                                  "Veltrin.";
  const Case cases[] = {
      {"server error in the only pack", small, [&] { server.Queue("getFiles", HarbrixServer::Status(500)); },
       serverError},
      {"server error in the second of two packs", twoPacks,
       [&] {
         server.Queue("getFiles", HarbrixFault{});
         server.Queue("getFiles", HarbrixServer::Status(500));
       },
       "пакет 2 из 2: " + serverError},
      {"disk full while the pack's files are written", big, [] {},
       "на диске не хватает места для " + quoted + ". Освободите место на диске или выберите другую папку."},
      {"disk full while the pack is downloaded", big, [&] { server.SetStoredPacks(true); },
       "на диске не хватает места для " + quoted + ". Освободите место на диске или выберите другую папку."},
      {"quota", small, failStaging(EDQUOT),
       "превышена дисковая квота для " + quoted + ". Освободите место или попросите администратора увеличить квоту."},
      {"failing disk", small, failStaging(EIO), "ошибка ввода-вывода на диске с " + quoted + ". Проверьте диск."},
      {"read-only disk", small, failStaging(EROFS),
       "диск с " + quoted + " доступен только для чтения. Выберите другую папку."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    fs::remove_all(dest);
    server.SetStoredPacks(false);
    server.SetFiles(c.files);
    c.arrange();
    auto [r, s] = run();
    // Done before the assertions, because a failed ASSERT leaves the test at once and an armed
    // fault would then remain for whatever runs next in this process.
    fault::Disarm();
    ASSERT_FALSE(s);
    EXPECT_EQ(errors::UserText(s.error()), c.shown) << s.error().Text();
    // The full text keeps the pack's position even when there is only one pack. UserText is where
    // it is dropped for a single pack, so both forms are checked.
    EXPECT_TRUE(s.error().Text().starts_with("пакет ")) << s.error().Text();
    EXPECT_TRUE(transient().empty());
  }
}

}  // namespace
}  // namespace veltrin::backup
