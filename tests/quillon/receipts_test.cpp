#include "quillon/receipts.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/fault_loop.hpp"
#include "core/files_fault.hpp"
#include "core/json.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {
namespace {

namespace fs = std::filesystem;

class ReceiptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("receipts-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Result<openedReceipts> open(std::string_view api = "https://lab.example/api/", std::string_view org = "77") {
    return openReceipts(root_.string(), api, "https://fgis.example", org);
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
};

TEST_F(ReceiptsTest, OneJournalPerConnectionAndLockedWhileOpen) {
  auto first = open("https://lab.example/api/");
  ASSERT_TRUE(first) << first.error().Text();

  auto again = open("https://LAB.example:443/api");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Для этого подключения уже выполняется операция");

  // Another process is refused at once as well.
  pid_t child = fork();
  if (child == 0) {
    auto r = open("https://lab.example/api");
    _exit(!r && r.error().Text() == "Для этого подключения уже выполняется операция" ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto other_org = open("https://lab.example/api/", "78");
  ASSERT_TRUE(other_org);
  EXPECT_NE(other_org->journal.path(), first->journal.path());

  std::string path = first->journal.path();
  first->release();
  auto reopened = open("https://lab.example:443/api");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->journal.path(), path);
  EXPECT_EQ(fs::status(root_ / "receipts").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ReceiptsTest, SessionNamesItsConnection) {
  auto session = [&](json::Value id) {
    Message organization;
    organization.Set("id", std::move(id));
    return std::make_unique<Session>(sessionBase{.API = "https://LAB.example/api/",
                                                 .FGISBase = "https://fgis.example",
                                                 .Organization = std::move(organization),
                                                 .Root = root_.string()});
  };
  auto by_session = openReceipts(*session(json::Value(json::Number::FromText("77").value())));
  ASSERT_TRUE(by_session) << by_session.error().Text();
  std::string path = by_session->journal.path();
  by_session->release();
  auto direct = open("https://lab.example/api", "77");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->journal.path(), path);
  direct->release();

  EXPECT_EQ(openReceipts(*session(json::Value(true))).error().Text(),
            "Не задан профиль или организация для журнала сверки");
}

TEST_F(ReceiptsTest, OpenRefusesMissingProfileOrOrganization) {
  EXPECT_EQ(open("https://lab.example/api/", "").error().Text(), "Не задан профиль или организация для журнала сверки");
  EXPECT_EQ(openReceipts("relative", "https://a", "https://b", "1").error().Text(),
            "Не задан профиль или организация для журнала сверки");
}

TEST_F(ReceiptsTest, PutWritesSortedCompactLine) {
  auto r = open();
  ASSERT_TRUE(r);
  auto& j = r->journal;
  ASSERT_TRUE(j.put("sendProt", 42, {.phase = "pending"}));
  EXPECT_EQ(read(j.path()), "{\"sendProt:42\":{\"phase\":\"pending\"}}\n");

  ASSERT_TRUE(j.put("publicPro", 7,
                    {.phase = "confirmed", .externalId = 9, .scanId = "<s&>", .number = "N1", .date = "2025-01-02"}));
  EXPECT_EQ(read(j.path()),
            "{\"publicPro:7\":{\"phase\":\"confirmed\",\"externalId\":9,\"scanId\":\"\\u003cs\\u0026\\u003e\","
            "\"number\":\"N1\",\"date\":\"2025-01-02\"},\"sendProt:42\":{\"phase\":\"pending\"}}\n");

  // What was written reads back the same after a reopen.
  auto entries = j.entries();
  r->release();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->journal.entries(), entries);
  EXPECT_EQ(again->journal.get("publicPro", 7)->externalId, 9);
  EXPECT_FALSE(again->journal.get("publicPro", 8));
}

TEST_F(ReceiptsTest, FinishRemovalDropsTheDeletionAndItsSends) {
  auto r = open();
  ASSERT_TRUE(r);
  auto& j = r->journal;
  ASSERT_TRUE(j.save({
      {"removeProt:7", {.phase = "pending"}},
      {"sendProt:3", {.phase = "confirmed", .externalId = 7}},
      {"sendProt:9", {.phase = "confirmed", .externalId = 7}},
      {"sendProt:4", {.phase = "confirmed", .externalId = 8}},
      {"publicPro:7", {.phase = "pending", .externalId = 7}},
  }));
  ASSERT_TRUE(j.finishRemoval(7));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.entries()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"publicPro:7", "sendProt:4"}));
  ASSERT_TRUE(j.remove("sendProt", 4));
  ASSERT_TRUE(j.remove("sendProt", 4)) << "removing an absent key is no error";
}

TEST_F(ReceiptsTest, UnreadableJournalIsRefusedAndLockFreed) {
  for (std::string content : {"null", "{\"sendProt:1\":", "{\"sendProt:1\":5}", "[]", "{\"a\":{\"phase\":1}}"}) {
    auto r = open();
    ASSERT_TRUE(r);
    std::string path = r->journal.path();
    r->release();
    std::ofstream(path, std::ios::trunc) << content;

    auto bad = open();
    ASSERT_FALSE(bad) << content;
    EXPECT_EQ(bad.error().Text(), "Не удалось прочитать журнал сверки. Проверьте незавершённые операции");
    EXPECT_EQ(read(path), content) << "the journal is never repaired";
    fs::remove(path);
    EXPECT_TRUE(open()) << "the lock is free again after a failed open";
  }
}

// A write that the system refuses (here: the file size limit) fails the put
// and leaves both the file and memory as they were.
TEST_F(ReceiptsTest, FailedWriteChangesNothing) {
  auto r = open();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->journal.put("sendProt", 1, {.phase = "pending"}));
  std::string before = read(r->journal.path());
  r->release();

  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{static_cast<rlim_t>(before.size() + 10), static_cast<rlim_t>(before.size() + 10)};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto o = open();
    if (!o) _exit(2);
    auto put = o->journal.put("sendProt", 1, {.phase = "confirmed", .externalId = 123456789, .number = "long"});
    if (put) _exit(3);
    if (put.error().Text().rfind("Не удалось сохранить журнал сверки", 0) != 0) _exit(4);
    auto got = o->journal.get("sendProt", 1);
    _exit(got && got->phase == "pending" && got->externalId == 0 ? 0 : 5);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(r->journal.path()), before);
  for (const auto& e : fs::directory_iterator(root_ / "receipts")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".receipts-")) << "temporary left: " << e.path();
  }
}

// A put failing or interrupted at each durable step of the write leaves a
// journal that opens again and holds the old or the new receipt, whole; a
// failed put also leaves memory and the folder as they were.
// A write the disk refuses names the profile folder, the disk's state and
// what to do after the usual text (an item shows it as it is); any other
// failure says the usual text alone.
TEST_F(ReceiptsTest, ADiskFailureSaysWhichFolderAndWhatToDo) {
  const std::string folder = "\"" + root_.string() + "\"";
  const std::vector<std::pair<int, std::string>> codes = {
      {ENOSPC, ": на диске не хватает места для " + folder + ". Освободите место на этом диске."},
      {EACCES, ""},
  };
  for (const auto& [code, said] : codes) {
    SCOPED_TRACE(code);
    auto r = open();
    ASSERT_TRUE(r);
    files::fault::Reset();
    ASSERT_TRUE(r->journal.put("sendProt", 1, {.phase = "pending"}));
    const auto steps = files::fault::Steps();
    const auto write =
        std::find_if(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("write "); });
    ASSERT_NE(write, steps.end());
    files::fault::Arm(int(write - steps.begin()) + 1, code);
    auto put = r->journal.put("sendProt", 2, {.phase = "pending"});
    files::fault::Disarm();
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().Text(), "Не удалось сохранить журнал сверки" + said);
  }
}

// On a real full disk (a small tmpfs): a save and the journal folder's
// creation say so for the profile folder.
TEST_F(ReceiptsTest, AFullDiskIsSaidForTheProfileFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small disk";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here: " << std::strerror(errno);
  }
  ASSERT_EQ(::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=256k,nr_inodes=64"), 0) << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{root_.string()};
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  auto r = open();
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->journal.put("sendProt", 1, {.phase = "pending"}));
  {
    // Every block and then every inode taken.
    std::ofstream filler(root_ / "filler", std::ios::binary);
    const std::string chunk(4096, 'f');
    while (filler.write(chunk.data(), std::streamsize(chunk.size())) && filler.flush()) {}
  }
  for (int i = 0; std::ofstream(root_ / ("inode" + std::to_string(i))).good() && i < 1000; ++i) {}
  const std::string full = ": на диске не хватает места для \"{}\". Освободите место на этом диске.";
  const auto said = [&](const fs::path& folder) {
    std::string text = full;
    text.replace(text.find("{}"), 2, folder.string());
    return text;
  };
  auto put = r->journal.put("sendProt", 2, {.phase = "pending", .number = std::string(8192, 'n')});
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Text(), "Не удалось сохранить журнал сверки" + said(root_));
  auto created = openReceipts(other.string(), "https://lab.example/api/", "https://fgis.example", "77");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "Не удалось создать журнал сверки" + said(other));
}

TEST_F(ReceiptsTest, EveryWriteStepLeavesTheOldOrTheNewJournal) {
  const syncReceipt before{.phase = "pending", .externalId = 5};
  const syncReceipt after{.phase = "confirmed", .externalId = 123456789, .number = std::string(200, 'n')};
  auto fresh = [&] {
    fs::remove_all(root_ / "receipts");
    auto r = open();
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->journal.put("sendProt", 1, before));
    ASSERT_TRUE(r->journal.put("removeProt", 2, before));
  };
  bool memoryKept = false;  // after a failed put, memory still holds the old receipt
  auto put = [&] {
    auto r = open();
    if (!r) return false;
    auto done = r->journal.put("sendProt", 1, after);
    auto held = r->journal.get("sendProt", 1);
    memoryKept = held && held->phase == before.phase;
    return done.has_value();
  };
  ::veltrin::testing::StepThroughFaults(fresh, put, [&](const ::veltrin::testing::FaultRun& run) {
    auto r = open();
    ASSERT_TRUE(r) << r.error().Text();
    auto got = r->journal.get("sendProt", 1);
    ASSERT_TRUE(got);
    const bool isNew = got->phase == "confirmed";
    EXPECT_EQ(got->externalId, isNew ? after.externalId : before.externalId);
    EXPECT_EQ(got->number, isNew ? after.number : "");
    EXPECT_TRUE(r->journal.get("removeProt", 2)) << "the other receipts stay";
    if (!run.killed) {
      ASSERT_FALSE(run.succeeded);
      EXPECT_TRUE(memoryKept);
      // Only a failed flush of the folder comes after the rename.
      EXPECT_EQ(isNew, run.where.find("(syncdir ") != std::string::npos);
      for (const auto& e : fs::directory_iterator(root_ / "receipts")) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".receipts-")) << "temporary left: " << e.path();
      }
    }
  });
}

TEST(ReceiptEndpoint, NormalisesTheAddress) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://Lab.Example/api/", "https://lab.example/api"},
      {"https://lab.example:443/api", "https://lab.example/api"},
      {"http://lab.example:80/", "http://lab.example"},
      {"https://lab.example:8443/api", "https://lab.example:8443/api"},
      {" HTTPS://user:pw@lab.example/a%20b/?q=1#f ", "https://lab.example/a%20b"},
      {"https://[::1]:443/x", "https://[::1]/x"},
      {"https://[::1]:9000/x", "https://[::1]:9000/x"},
      {"http://[bad/", "http://[bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(receiptEndpoint(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace veltrin::quillon
