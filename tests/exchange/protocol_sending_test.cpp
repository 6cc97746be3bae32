// "sendProt" against the laboratory and FGIS fakes: what FGIS ends up
// holding, what the journal keeps, and what the next run does with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <fstream>
#include <sstream>
#include <string>

#include "core/scope_guard.hpp"
#include "core/temp_dir.hpp"
#include "exchange/protocol_send.hpp"
#include "exchange/jobs.hpp"
#include "fakes/read_only_folder.hpp"
#include "platform/known_folders.hpp"
#include "peers_jobs_fixture.hpp"
#include "quillon/receipts.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::quillon::testing {
namespace {

json::Object Package(std::string_view number) {
  return *fakes::JsonLiteral(std::string(R"({"requisites": {"protocolNumber": ")") + std::string(number) +
                             R"(", "protocolDate": "2024-03-05T00:00:00", "protocolScan": {"id": null},
                                 "sum": 1.50, "big": 12345678901234567890},
                                 "ALUserInfo": {"name": "lab"}})")
              .AsObject();
}

class ProtocolSending : public PeersJobs {
 protected:
  // One "sendProt" of `ids` in process; the results by id.
  std::vector<Message> Send(const std::vector<int64_t>& ids) {
    std::vector<Message> results;
    for (const auto& m : SendAll(ids)) {
      if (Cmd(m) == "protocolResult") results.push_back(m);
    }
    return results;
  }

  // Every message of one "sendProt" of `ids`.
  std::vector<Message> SendAll(const std::vector<int64_t>& ids) {
    if (!session_) session_ = Connect();
    Emitted out;
    json::Array list;
    for (int64_t id : ids) list.push_back(json::Value(id));
    Message cmd;
    cmd.Set("cmd", "sendProt");
    cmd.Set("list", json::Value(std::move(list)));
    cmd.Set("messID", "m");
    EXPECT_TRUE(protocols(*session_, Context::Background(), cmd, out.emit()));
    return out.messages;
  }

  // The journal's "sendProt" entry of `id`, when there is one.
  std::optional<syncReceipt> Entry(int64_t id) {
    auto opened = openReceipts(*session_);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return std::nullopt;
    auto entry = opened->journal.get("sendProt", id);
    opened->release();
    return entry;
  }

  void AddFresh(int64_t id, std::string scan = "%PDF-1.4 signed scan body") {
    lab_.AddProtocol({.id = id,
                      .number = "П-" + std::to_string(id),
                      .package = Package("П-" + std::to_string(id)),
                      .scan = std::move(scan)});
  }

  void PutEntry(int64_t id, const syncReceipt& entry) {
    if (!session_) session_ = Connect();
    auto opened = openReceipts(*session_);
    ASSERT_TRUE(opened) << opened.error().Text();
    ASSERT_TRUE(opened->journal.put("sendProt", id, entry));
    opened->release();
  }

  // The bodies of the laboratory requests to `route` (under the API path)
  // whose "action" is `action` (any when empty).
  std::vector<Message> LabBodies(std::string_view route, std::string_view action = "") {
    std::vector<Message> bodies;
    for (const auto& r : lab_.http().Requests()) {
      if (!r.path.ends_with(route)) continue;
      auto v = decodeJSON(r.body);
      const Message* m = v ? asObject(&*v) : nullptr;
      if (m && (action.empty() || Text(*m, "action") == action)) bodies.push_back(*m);
    }
    return bodies;
  }

  static void ExpectNoScanFiles() {
    for (const auto& f : std::filesystem::directory_iterator(platform::KnownFolders::FromProcess().Temp())) {
      EXPECT_FALSE(f.path().filename().string().starts_with("veltrin-fsa-scans-")) << f.path();
    }
  }

  std::shared_ptr<Session> session_;
};

// A ZIP of stored entries, in memory.
std::string ZipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  zip::ZipWriter writer([&](std::string_view bytes) -> Status {
    out.append(bytes);
    return {};
  });
  for (const auto& [name, content] : entries) EXPECT_TRUE(writer.add(name, zip::kZipStored, content));
  EXPECT_TRUE(writer.close());
  return out;
}

TEST_F(ProtocolSending, FreshProtocolIsCreatedOnceAndLinked) {
  AddFresh(5);
  const auto results = Send({5});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(asBool(memberOf(results[0], "ok")), true) << Text(results[0], "message");
  const int64_t fid = protocolID(memberOf(results[0], "externalId"));
  EXPECT_GT(fid, 0);
  EXPECT_EQ(Text(results[0], "protocolNumber"), "П-5");
  EXPECT_EQ(fgis_.Counts().creates, 1);
  EXPECT_EQ(lab_.Counts().links, 1);
  EXPECT_FALSE(Entry(5).has_value());

  const auto files = fgis_.Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].contentType, "application/pdf");
  EXPECT_EQ(files[0].fileName, "5.pdf");
  // The length declared up front is what arrived (the form around the part
  // included): the entry's size was declared, not learned by buffering.
  uint64_t uploaded = 0;
  for (const auto& r : fgis_.http().Requests()) {
    if (r.path == "/api/v1/storage/common/files") uploaded = r.body_size;
  }
  EXPECT_GT(files[0].declaredLength, 0);
  EXPECT_EQ(static_cast<uint64_t>(files[0].declaredLength), uploaded);
  EXPECT_EQ(files[0].received, std::string("%PDF-1.4 signed scan body").size());
  // The draft is the package with only its scan reference changed; numbers
  // keep their text.
  auto draft = fgis_.Draft(fid);
  ASSERT_TRUE(draft);
  // (The fake keeps the card's members sorted.)
  EXPECT_EQ(Ordered(draft->Get("requisites")),
            R"({"big":12345678901234567890,"protocolDate":"2024-03-05T00:00:00","protocolNumber":"П-5",)"
            R"("protocolScan":{"id":")" +
                files[0].id + R"(","link":null,"name":" "},"sum":1.50})");
  EXPECT_EQ(Ordered(draft->Get("ALUserInfo")), R"({"name":"lab"})");

  // The scan archive never had a name that outlived its creation.
  for (const auto& f : std::filesystem::directory_iterator(platform::KnownFolders::FromProcess().Temp())) {
    EXPECT_FALSE(f.path().filename().string().starts_with("veltrin-fsa-scans-")) << f.path();
  }
}

// Another job holds the connection's journal: nothing starts.
TEST_F(ProtocolSending, JournalBusy) {
  AddFresh(5);
  AddFresh(6);
  session_ = Connect();
  auto held = openReceipts(*session_);
  ASSERT_TRUE(held);
  const auto results = Send({5, 6});
  held->release();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(asBool(memberOf(r, "notStarted")), true);
    EXPECT_EQ(Text(r, "message"), "Для этого подключения уже выполняется операция");
  }
  EXPECT_TRUE(lab_.http().Requests().empty());
  EXPECT_TRUE(fgis_.http().Requests().empty());
}

// The batch preparation: the packages request, refusals, numbers of the
// refused ids, which archive entries count as scans, and no preparation at
// all when every id has an entry.
TEST_F(ProtocolSending, Preparation) {
  const std::string noScan =
      "Veltrin не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан протокола в Veltrin";
  session_ = Connect();
  {
    SCOPED_TRACE("the last of two laboratory addresses");
    AddFresh(5);
    Send({5});
    const auto bodies = LabBodies("laboratory/fgis/sync", "getProtocol");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(protocolID(memberOf(bodies[0], "labId")), fakes::FGISServer::kAddressID + 1);
    EXPECT_EQ(Text(bodies[0], "labAdr"), "г. Тверь, пр-т Мира, д. 12");
  }
  {
    SCOPED_TRACE("refusals, and the numbers of refused ids from the grid");
    lab_.http().ClearRequests();
    lab_.AddProtocol({.id = 6, .number = "П-6", .refusal = "  Протокол не подписан  "});
    lab_.AddProtocol({.id = 7, .number = "П-7", .refusal = "   "});
    lab_.AddProtocol(
        {.id = 8,
         .number = "П-8",
         .package = *fakes::JsonLiteral(R"({"requisites": {"protocolNumber": ""}, "ALUserInfo": {}})").AsObject()});
    lab_.AddProtocol(
        {.id = 9, .number = "П-9", .package = *fakes::JsonLiteral(R"({"error": "Нет подписи"})").AsObject()});
    const auto results = Send({6, 7, 8, 9});
    ASSERT_EQ(results.size(), 4u);
    const struct {
      std::string message, number;
    } want[] = {{"  Протокол не подписан  ", "П-6"},
                {std::string(errPreparedMissing), "П-7"},
                {std::string(errPreparedNoNumber), "П-8"},
                {"Нет подписи", "П-9"}};
    for (size_t i = 0; i < 4; ++i) {
      // Exactly, blanks included (Text trims).
      const std::string* message = asString(memberOf(results[i], "message"));
      EXPECT_EQ(message ? *message : "", want[i].message);
      EXPECT_EQ(Text(results[i], "protocolNumber"), want[i].number);
    }
    const auto grid = LabBodies("laboratory/fgis/protocols");
    ASSERT_EQ(grid.size(), 1u);
    EXPECT_EQ(Ordered(*memberOf(grid[0], "filterModel")), R"({"id":{"filterType":"set","values":[6,7,8,9]}})");
    // Nothing accepted: no scans asked for.
    EXPECT_TRUE(LabBodies("laboratory/fgis/sync", "getScan").empty());
  }
  {
    SCOPED_TRACE("a grid slower than 3 s leaves the number out");
    lab_.AddProtocol({.id = 10, .number = "П-10", .refusal = "Отказ"});
    lab_.SetGridDelay(std::chrono::milliseconds(3500));
    const auto results = Send({10});
    lab_.SetGridDelay(std::chrono::milliseconds(0));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Text(results[0], "message"), "Отказ");
    EXPECT_FALSE(results[0].Contains("protocolNumber"));
  }
  {
    SCOPED_TRACE("entries that are not scans of the requested ids");
    AddFresh(12);
    AddFresh(14);
    lab_.Inject("laboratory/fgis/sync getScan download",
                {.reply = fakes::Reply{.body = ZipOf({{"folder/12.pdf", "%PDF-1"},
                                                      {"12", "%PDF-1"},
                                                      {".pdf", "%PDF-1"},
                                                      {"13.pdf", "%PDF-1"},
                                                      {"14.pdf", ""}})}});
    const int files = fgis_.Counts().files;
    const auto results = Send({12, 14});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_EQ(Text(r, "message"), noScan);
    EXPECT_EQ(fgis_.Counts().files, files);
  }
  {
    SCOPED_TRACE("every id has an entry: no preparation");
    PutEntry(20, {"pending", 0, "", "П-20", "2024-03-05"});
    lab_.http().ClearRequests();
    const auto messages = SendAll({20});
    EXPECT_TRUE(LabBodies("laboratory/fgis/sync", "getProtocol").empty());
    for (const auto& m : messages) EXPECT_NE(Text(m, "mess"), "Формирование пакетов Veltrin");
  }
  ExpectNoScanFiles();
}

// The create request's answers and what they leave in the journal.
TEST_F(ProtocolSending, CreateAnswers) {
  const struct {
    const char* name;
    fakes::RouteFault fault;
    bool uncertain;
    bool entryKept;
    int applied;  // drafts FGIS made
  } cases[] = {
      {"refused 422", {.reply = fakes::Reply{.status = 422, .body = R"({"error":"bad"})"}}, false, false, 0},
      {"server error 500", {.reply = fakes::Reply{.status = 500, .body = R"({"error":"down"})"}}, true, true, 0},
      {"applied, reply dropped", {.drop = fakes::Drop::kApplyThenDrop}, true, true, 1},
      {"id with errors",
       {.reply = fakes::Reply{.status = 200, .body = R"({"id": 77, "errors": ["x"]})"}},
       true,
       true,
       0},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    AddFresh(id);
    fgis_.Inject("POST api/v1/rpi/common/protocols", c.fault);
    const int creates = fgis_.Counts().creates;
    const auto results = Send({id});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(asBool(memberOf(results[0], "ok")), false);
    EXPECT_EQ(fgis_.Counts().creates - creates, c.applied);
    EXPECT_EQ(lab_.Counts().links, 0);
    EXPECT_EQ(results[0].Contains("uncertain"), c.uncertain) << Text(results[0], "message");
    const auto entry = Entry(id);
    EXPECT_EQ(entry.has_value(), c.entryKept);
    if (c.uncertain) {
      EXPECT_TRUE(Text(results[0], "message").ends_with(". Повторный запуск начнётся со сверки"))
          << Text(results[0], "message");
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->phase, "pending");
      EXPECT_EQ(entry->number, "П-" + std::to_string(id));
      EXPECT_EQ(entry->date, "2024-03-05");
      EXPECT_FALSE(entry->scanId.empty());
    }
  }
  // The "errors" answer keeps its draft id in the entry.
  EXPECT_EQ(Entry(id)->externalId, 77);
}

// A send applied by FGIS whose reply was lost is reconciled by the next run
// and never created again.
TEST_F(ProtocolSending, RerunReconcilesInsteadOfCreating) {
  AddFresh(21);
  fgis_.Inject("POST api/v1/rpi/common/protocols", {.drop = fakes::Drop::kApplyThenDrop});
  auto first = Send({21});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].Contains("uncertain"));
  EXPECT_EQ(fgis_.Counts().creates, 1);

  auto second = Send({21});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(asBool(memberOf(second[0], "ok")), true) << Text(second[0], "message");
  EXPECT_EQ(fgis_.Counts().creates, 1);
  EXPECT_EQ(fgis_.Counts().draftsPerNumber["П-21"], 1);
  EXPECT_EQ(lab_.Counts().links, 1);
  EXPECT_EQ(Text(second[0], "protocolNumber"), "П-21");
  EXPECT_FALSE(Entry(21).has_value());
}

TEST_F(ProtocolSending, ScanFailuresWriteNoEntry) {
  {
    AddFresh(31);
    lab_.SetScanArchive(fakes::ScanArchive::kBadCRC);
    const auto results = Send({31});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(asBool(memberOf(results[0], "ok")), false);
    EXPECT_FALSE(results[0].Contains("uncertain"));
    EXPECT_FALSE(Entry(31).has_value());
    EXPECT_EQ(fgis_.Counts().creates, 0);
  }
  {
    lab_.SetScanArchive(fakes::ScanArchive::kZip);
    AddFresh(32, "");  // no scan, and no permission to go without one
    const auto results = Send({32});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(
        Text(results[0], "message"),
        "Veltrin не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан протокола в Veltrin");
    EXPECT_FALSE(Entry(32).has_value());
    EXPECT_EQ(fgis_.Counts().creates, 0);
  }
}

// The scan archive as the laboratory server hands it over, through a whole
// send of one protocol whose scan question is answered "no".
TEST_F(ProtocolSending, ScanArchiveCases) {
  // The scans' temporary files go to a folder of this test's own: other
  // tests running at the same time leave theirs in the shared one.
  veltrin::testing::TempDir temp;
  const char* before = std::getenv("TMPDIR");
  const std::string kept = before ? before : "";
  ::setenv("TMPDIR", temp.path().c_str(), 1);
  ScopeGuard restore{[&] {
    if (before) {
      ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }};
  const std::string noScan =
      "Veltrin не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан протокола в Veltrin";
  const struct {
    const char* name;
    fakes::ScanArchive mode;
    std::optional<std::string> body;  // the download's own body instead
    std::string message;              // "" for success
  } cases[] = {
      {"zip", fakes::ScanArchive::kZip, {}, ""},
      {"extra empty entry", fakes::ScanArchive::kEmptyEntry, {}, ""},
      {"second entry", fakes::ScanArchive::kDuplicateEntry, {}, "Архив содержит несколько сканов одного протокола"},
      {"link entry", fakes::ScanArchive::kLinkEntry, {}, noScan},
      {"empty body", fakes::ScanArchive::kEmptyBody, {}, noScan},
      {"[]", fakes::ScanArchive::kEmptyArray, {}, noScan},
      {"{}", fakes::ScanArchive::kEmptyObject, {}, noScan},
      {"null", fakes::ScanArchive::kNull, {}, noScan},
      {"17 bytes", fakes::ScanArchive::kZip, std::string("not a zip archive"),
       "Veltrin вернул повреждённый архив сканов"},
  };
  int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    AddFresh(id);
    lab_.SetScanArchive(c.mode);
    if (c.body) lab_.Inject("laboratory/fgis/sync getScan download", {.reply = fakes::Reply{.body = *c.body}});
    const auto results = Send({id});
    ASSERT_EQ(results.size(), 1u);
    if (c.message.empty()) {
      EXPECT_EQ(asBool(memberOf(results[0], "ok")), true) << Text(results[0], "message");
    } else {
      EXPECT_EQ(Text(results[0], "message"), c.message);
      EXPECT_FALSE(Entry(id).has_value());
    }
    for (const auto& f : std::filesystem::directory_iterator(platform::KnownFolders::FromProcess().Temp())) {
      EXPECT_FALSE(f.path().filename().string().starts_with("veltrin-fsa-scans-")) << f.path();
    }
  }
}

TEST_F(ProtocolSending, SkipQuestion) {
  session_ = Connect();
  const std::string padded = R"({"skip": true, "pad": ")" + std::string(70000, 'x') + "\"}";
  const struct {
    const char* name;
    fakes::Reply reply;
    bool want;
  } cases[] = {
      {"boolean", {.body = R"({"skip": true})"}, true},
      {"text", {.body = R"({"skip": "true"})"}, false},
      {"400 skipped", {.status = 400, .body = R"({"skipped": true})"}, true},
      {"500 skip", {.status = 500, .body = R"({"skip": true})"}, false},
      {"70,000 bytes", {.body = padded}, false},
      {"not JSON", {.body = "%PDF-1.4"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lab_.Inject("laboratory/fgis/sync getScan one", {.reply = c.reply});
    EXPECT_EQ(protocolScanMaySkip(*session_, Context::Background(), 5), c.want);
  }
}

// What a rerun does with each kind of entry left behind.
TEST_F(ProtocolSending, RerunEntries) {
  session_ = Connect();
  const auto put = [&](int64_t id, const syncReceipt& entry) {
    auto opened = openReceipts(*session_);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->journal.put("sendProt", id, entry));
    opened->release();
  };
  {
    // Confirmed, and the laboratory already shows the link: no FGIS request.
    lab_.AddProtocol({.id = 61, .number = "П-61", .status = 20, .fgisID = 500});
    put(61, {"confirmed", 500, "s", "П-61", "2024-03-05"});
    fgis_.http().ClearRequests();
    const auto results = Send({61});
    EXPECT_EQ(asBool(memberOf(results.at(0), "ok")), true) << Text(results[0], "message");
    EXPECT_EQ(protocolID(memberOf(results[0], "externalId")), 500);
    EXPECT_EQ(Text(results[0], "protocolNumber"), "П-61");
    EXPECT_TRUE(fgis_.http().Requests().empty());
    EXPECT_FALSE(Entry(61));
  }
  {
    // Pending without a scan: only support can settle it.
    AddFresh(62);
    put(62, {"pending", 0, "", "П-62", "2024-03-05"});
    const auto results = Send({62});
    EXPECT_EQ(Text(results.at(0), "message"),
              "Нужна ручная сверка черновика для протокола 62. Повторное создание заблокировано");
    EXPECT_TRUE(Entry(62));
  }
  {
    // Two unpublished drafts with the same number, date and scan.
    AddFresh(63);
    for (int i = 0; i < 2; ++i) {
      fgis_.AddDraft(*fakes::JsonLiteral(R"({"requisites": {"protocolNumber": "П-63", "protocolDate": "2024-03-05",
                                             "protocolScan": {"id": "scan-63"}}})")
                          .AsObject());
    }
    put(63, {"pending", 0, "scan-63", "П-63", "2024-03-05"});
    const auto results = Send({63});
    EXPECT_EQ(Text(results.at(0), "message"),
              "Не удалось подтвердить черновик протокола 63 по номеру, дате и скану. Повторное создание заблокировано");
    EXPECT_TRUE(Entry(63));
    EXPECT_EQ(fgis_.Counts().creates, 0);
  }
}

// A protocol without a receipt is created only when the laboratory shows no
// link to a live draft, whether the laboratory prepares a linked protocol
// again or refuses it; a link that cannot be read blocks that protocol alone.
TEST_F(ProtocolSending, LinkIsReadBeforeTheFirstCreate) {
  session_ = Connect();
  const std::string noAnswer =
      "Veltrin не сообщил, связан ли протокол {id} с черновиком ФГИС. Черновик не создан, "
      "повторите отправку";
  struct Case {
    const char* name;
    int64_t status;  // what the laboratory shows before the send
    bool liveDraft;  // linked to a draft FGIS still has (else to one it lost, or none)
    bool noDraftID;
    std::optional<fakes::Reply> info, draftRead;  // faults of the two reads
    std::string message;                          // with "{id}" and "{fid}"; "" for success
    bool created;                                 // a draft was created in the send
  };
  const Case cases[] = {
      {"linked to a live draft", 20, true, false, {}, {}, "", false},
      {"published", 21, true, false, {}, {}, "", false},
      {"linked to a draft FGIS no longer has", 20, false, false, {}, {}, "", true},
      {"not linked", 10, false, false, {}, {}, "", true},
      {"info 500", 10, false, false, fakes::Reply{.status = 500, .body = "{}"}, {}, noAnswer, false},
      {"info refused", 10, false, false, fakes::Reply{.body = R"({"ok":false,"error":"x"})"}, {}, noAnswer, false},
      {"info without res", 10, false, false, fakes::Reply{.body = R"({"ok":true})"}, {}, noAnswer, false},
      {"linked without a draft id",
       20,
       false,
       true,
       {},
       {},
       "Veltrin показывает протокол {id} переданным в ФГИС, но не назвал черновик. Черновик не создан",
       false},
      {"draft unreadable",
       20,
       true,
       false,
       {},
       fakes::Reply{.status = 503, .body = "{}"},
       "Не удалось проверить черновик ФГИС {fid}, с которым Veltrin связал протокол. Черновик не создан",
       false},
  };
  int64_t id = 700;
  for (auto mode : {fakes::LinkedPreparation::kPrepareAgain, fakes::LinkedPreparation::kRefuse}) {
    lab_.SetLinkedPreparation(mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == fakes::LinkedPreparation::kRefuse ? ", refusing" : ", preparing"));
      ++id;
      const std::string number = "П-" + std::to_string(id);
      int64_t fid = 0;
      if (c.liveDraft) fid = fgis_.AddDraft(Package(number));
      if (c.status != 10 && !c.liveDraft && !c.noDraftID) fid = 9000 + id;
      lab_.AddProtocol({.id = id,
                        .number = number,
                        .package = Package(number),
                        .scan = "%PDF-1.4 scan",
                        .status = c.status,
                        .fgisID = fid});
      if (c.info) lab_.Inject("laboratory/protocols/info", {.reply = *c.info});
      if (c.draftRead) fgis_.Inject("GET api/v1/rpi/common/protocols/{id}", {.reply = *c.draftRead});
      lab_.http().ClearRequests();
      const int creates = fgis_.Counts().creates;
      const auto results = Send({id});
      ASSERT_EQ(results.size(), 1u);
      // A laboratory that refuses linked protocols refuses a stale link too.
      const bool refusedByLab = c.created && c.status != 10 && mode == fakes::LinkedPreparation::kRefuse;
      EXPECT_EQ(fgis_.Counts().creates - creates, c.created && !refusedByLab ? 1 : 0);
      EXPECT_FALSE(Entry(id));
      EXPECT_FALSE(results[0].Contains("uncertain"));
      if (refusedByLab) {
        EXPECT_EQ(Text(results[0], "message"), fakes::LabServer::kLinkedRefusal);
      } else if (c.message.empty()) {
        EXPECT_EQ(asBool(memberOf(results[0], "ok")), true) << Text(results[0], "message");
        EXPECT_EQ(Text(results[0], "protocolNumber"), number);
        if (!c.created) {
          // The result names the draft the laboratory links, and nothing was prepared.
          EXPECT_EQ(protocolID(memberOf(results[0], "externalId")), fid);
          EXPECT_TRUE(LabBodies("laboratory/fgis/sync", "getProtocol").empty());
        } else {
          EXPECT_NE(protocolID(memberOf(results[0], "externalId")), fid);
          EXPECT_EQ(lab_.Protocol(id)->fgisID, protocolID(memberOf(results[0], "externalId")));
        }
      } else {
        std::string want = c.message;
        for (auto [mark, value] :
             {std::pair{std::string_view("{id}"), id}, std::pair{std::string_view("{fid}"), fid}}) {
          if (auto at = want.find(mark); at != std::string::npos) want.replace(at, mark.size(), std::to_string(value));
        }
        EXPECT_EQ(asBool(memberOf(results[0], "ok")), false);
        EXPECT_EQ(Text(results[0], "message"), want);
        EXPECT_TRUE(LabBodies("laboratory/fgis/sync", "getProtocol").empty());
      }
    }
  }
  // A batch mixing the two: the linked protocol is settled, the fresh one sent.
  ++id;
  const int64_t linked = id;
  const int64_t fid = fgis_.AddDraft(Package("П-" + std::to_string(linked)));
  lab_.AddProtocol({.id = linked,
                    .number = "П-" + std::to_string(linked),
                    .package = Package("П-" + std::to_string(linked)),
                    .scan = "%PDF-1.4 scan",
                    .status = 20,
                    .fgisID = fid});
  AddFresh(++id);
  lab_.http().ClearRequests();
  const auto results = Send({linked, id});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_EQ(asBool(memberOf(r, "ok")), true) << Text(r, "message");
  EXPECT_EQ(protocolID(memberOf(results[0], "externalId")), fid);
  const auto prepared = LabBodies("laboratory/fgis/sync", "getProtocol");
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(Ordered(*memberOf(prepared[0], "list")), "[" + std::to_string(id) + "]");
}

// The requests of one fresh send, each to be interrupted before the fake
// applied it or after (the reply then never arrives). "info" is read only
// when the link report is not confirmed, so those cases have the report
// answered {"finish": false} first.
struct InterruptedRequest {
  const char* name;
  bool fgis;
  std::string key;
  bool afterApply;
  bool linkUnconfirmed;
  bool endsOK;   // false: blocked by design (the search finds nothing), no draft
  int skip = 0;  // requests of the key let through before the interrupted one
};

const std::vector<InterruptedRequest>& InterruptedRequests() {
  static const std::vector<InterruptedRequest> cases = {
      {"getProtocol", false, "laboratory/fgis/sync getProtocol", false, false, true},
      {"getProtocol applied", false, "laboratory/fgis/sync getProtocol", true, false, true},
      {"getScan", false, "laboratory/fgis/sync getScan download", false, false, true},
      {"getScan applied", false, "laboratory/fgis/sync getScan download", true, false, true},
      {"upload", true, "POST api/v1/storage/common/files", false, false, true},
      {"upload applied", true, "POST api/v1/storage/common/files", true, false, true},
      {"create", true, "POST api/v1/rpi/common/protocols", false, false, false},
      {"create applied", true, "POST api/v1/rpi/common/protocols", true, false, true},
      {"link", false, "laboratory/fgis/sync changeProtocol sent", false, false, true},
      {"link applied", false, "laboratory/fgis/sync changeProtocol sent", true, false, true},
      {"link check", false, "laboratory/protocols/info", false, false, true},
      {"link check applied", false, "laboratory/protocols/info", true, false, true},
      // The second "info": the read-back after the unconfirmed report.
      {"info", false, "laboratory/protocols/info", false, true, true, 1},
      {"info applied", false, "laboratory/protocols/info", true, true, true, 1},
  };
  return cases;
}

class InterruptedSend : public ProtocolSending {
 protected:
  // Queues the interruption of `c` (the first request of its key) and the
  // unconfirmed link report it needs.
  void Interrupt(const InterruptedRequest& c, fakes::RouteFault fault) {
    if (c.linkUnconfirmed) {
      lab_.Inject("laboratory/fgis/sync changeProtocol sent",
                  {.reply = fakes::Reply{.body = R"({"ok":true,"finish":false})"}});
    }
    if (c.fgis) {
      if (c.skip > 0) fgis_.Inject(c.key, {.count = c.skip});
      fgis_.Inject(c.key, std::move(fault));
    } else {
      if (c.skip > 0) lab_.Inject(c.key, {.count = c.skip});
      lab_.Inject(c.key, std::move(fault));
    }
  }

  // After the interrupted run (whose result was `ok` when it gave one):
  // reruns (by `run`, giving the one result's "ok") until one succeeds, at
  // most three; then what FGIS, the laboratory and the journal hold.
  void ExpectSettled(const InterruptedRequest& c, int64_t id, bool ok, const std::function<bool(std::string&)>& run) {
    const bool hadEntry = Entry(id).has_value();
    const int createsBefore = fgis_.Counts().creates;
    std::string message;
    for (int attempt = 0; attempt < 3 && !ok; ++attempt) ok = run(message);
    const int drafts = fgis_.Counts().draftsPerNumber["П-" + std::to_string(id)];
    EXPECT_LE(drafts, 1);
    if (hadEntry) {
      EXPECT_EQ(fgis_.Counts().creates, createsBefore);
    }
    if (c.endsOK) {
      EXPECT_TRUE(ok) << message;
      EXPECT_EQ(drafts, 1);
      EXPECT_EQ(lab_.Protocol(id)->status, 20);
      EXPECT_FALSE(Entry(id).has_value());
    } else {
      EXPECT_FALSE(ok);
      EXPECT_TRUE(message.ends_with("по номеру, дате и скану. Повторное создание заблокировано")) << message;
      EXPECT_EQ(drafts, 0);
      EXPECT_TRUE(Entry(id).has_value());
    }
  }
};

// Exactly once: the probe is killed at each request of a send, before or
// after the fake applied it, then run again until the result is settled.
TEST_F(InterruptedSend, KilledAtEveryRequest) {
  session_ = Connect();
  int64_t id = 100;
  for (const auto& c : InterruptedRequests()) {
    SCOPED_TRACE(c.name);
    ++id;
    AddFresh(id);
    const std::string command = R"({"cmd":"sendProt","list":[)" + std::to_string(id) + R"(],"messID":"m"})";
    auto gate = std::make_shared<fakes::Gate>();
    // Killed before the fake applied it: the parked request is then dropped
    // unapplied, as a request whose client died would never be applied.
    Interrupt(c, {.drop = c.afterApply ? fakes::Drop::kNone : fakes::Drop::kDropUnapplied,
                  .gate = gate,
                  .after_apply = c.afterApply});
    KillAtGate(*gate, "protocols", command);
    ASSERT_FALSE(HasFatalFailure());
    // The scan archive had no name to leave behind.
    ExpectNoScanFiles();
    ExpectSettled(c, id, false, [&](std::string& message) {
      Probe probe(ConnectMessage(), config_, "protocols", command);
      bool ok = false;
      for (const auto& line : probe.Rest()) {
        auto v = decodeJSON(line);
        const Message* m = v ? asObject(&*v) : nullptr;
        if (!m || Cmd(*m) != "protocolResult") continue;
        ok = asBool(memberOf(*m, "ok")) == true;
        message = Text(*m, "message");
      }
      return ok;
    });
  }
}

// Killed after a protocol's link was made, the batch resent: the linked
// protocol keeps its one draft and reports it, whichever way the laboratory
// treats a linked protocol it is asked to prepare again.
TEST_F(InterruptedSend, KilledAfterTheLinkBatchResent) {
  session_ = Connect();
  const struct {
    const char* name;
    bool fgis;
    std::string key;
    int skip;
    bool afterApply;
  } points[] = {
      // The receipt stays "confirmed": the rerun reconciles it.
      {"link applied, its reply lost", false, "laboratory/fgis/sync changeProtocol sent", 0, true},
      // The receipt is gone too: only the laboratory's link tells.
      {"receipt removed, at the next protocol's upload", true, "POST api/v1/storage/common/files", 1, false},
  };
  int64_t id = 400;
  for (auto mode : {fakes::LinkedPreparation::kPrepareAgain, fakes::LinkedPreparation::kRefuse}) {
    lab_.SetLinkedPreparation(mode);
    for (const auto& p : points) {
      SCOPED_TRACE(std::string(p.name) + (mode == fakes::LinkedPreparation::kRefuse ? ", refusing" : ", preparing"));
      const int64_t first = ++id;
      const int64_t second = ++id;
      AddFresh(first);
      AddFresh(second);
      const std::string command =
          R"({"cmd":"sendProt","list":[)" + std::to_string(first) + "," + std::to_string(second) + R"(],"messID":"m"})";
      auto gate = std::make_shared<fakes::Gate>();
      fakes::RouteFault fault{.drop = p.afterApply ? fakes::Drop::kNone : fakes::Drop::kDropUnapplied,
                              .gate = gate,
                              .after_apply = p.afterApply};
      if (p.fgis) {
        if (p.skip > 0) fgis_.Inject(p.key, {.count = p.skip});
        fgis_.Inject(p.key, fault);
      } else {
        if (p.skip > 0) lab_.Inject(p.key, {.count = p.skip});
        lab_.Inject(p.key, fault);
      }
      KillAtGate(*gate, "protocols", command);
      ASSERT_FALSE(HasFatalFailure());
      const int64_t fid = lab_.Protocol(first)->fgisID;
      ASSERT_GT(fid, 0);
      EXPECT_EQ(Entry(first).has_value(), !p.fgis);

      Probe probe(ConnectMessage(), config_, "protocols", command);
      std::map<int64_t, Message> results;
      for (const auto& line : probe.Rest()) {
        auto v = decodeJSON(line);
        const Message* m = v ? asObject(&*v) : nullptr;
        if (m && Cmd(*m) == "protocolResult") results[protocolID(memberOf(*m, "id"))] = *m;
      }
      ASSERT_EQ(results.size(), 2u);
      for (const auto& [rid, r] : results) {
        EXPECT_EQ(asBool(memberOf(r, "ok")), true) << rid << ": " << Text(r, "message");
        EXPECT_EQ(fgis_.Counts().draftsPerNumber["П-" + std::to_string(rid)], 1) << rid;
        EXPECT_FALSE(Entry(rid)) << rid;
      }
      EXPECT_EQ(protocolID(memberOf(results[first], "externalId")), fid);
      EXPECT_EQ(Text(results[first], "protocolNumber"), "П-" + std::to_string(first));
      EXPECT_EQ(lab_.Protocol(first)->fgisID, fid);
    }
  }
}

// The same with the connection dropped instead: before the fake applied the
// request, or after it applied it and before the reply.
TEST_F(InterruptedSend, DroppedAtEveryRequest) {
  session_ = Connect();
  int64_t id = 200;
  for (const auto& c : InterruptedRequests()) {
    SCOPED_TRACE(c.name);
    ++id;
    AddFresh(id);
    Interrupt(c, {.drop = c.afterApply ? fakes::Drop::kApplyThenDrop : fakes::Drop::kDropUnapplied});
    const auto first = Send({id});
    ASSERT_EQ(first.size(), 1u);
    // Only a lost link report or info reply can still end well at once: the
    // link is read back.
    const bool ok = asBool(memberOf(first[0], "ok")) == true;
    EXPECT_EQ(ok, c.afterApply && c.key.starts_with("laboratory/fgis/sync changeProtocol")) << c.name;
    ExpectSettled(c, id, ok, [&](std::string& message) {
      const auto results = Send({id});
      if (results.size() != 1) return false;
      message = Text(results[0], "message");
      return asBool(memberOf(results[0], "ok")) == true;
    });
  }
}

// The link report's answers: an unconfirmed report is settled by reading the
// link back.
TEST_F(ProtocolSending, LinkAnswers) {
  const struct {
    const char* name;
    fakes::Reply report;
    int64_t labStatus;  // what the laboratory shows for the new draft
    bool ok;
  } cases[] = {
      {"finish false, linked with 20", {.body = R"({"ok":true,"finish":false})"}, 20, true},
      {"500, linked with 21", {.status = 500, .body = R"({"error":"down"})"}, 21, true},
      {"finish false, not linked", {.body = R"({"ok":true,"finish":false})"}, 10, false},
      {"finish true with an error, linked with 30", {.body = R"({"finish":true,"error":"x"})"}, 30, false},
  };
  int64_t id = 30;
  int64_t fid = 0;  // the fake numbers drafts from 1
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ++fid;
    lab_.AddProtocol({.id = id,
                      .number = "П-" + std::to_string(id),
                      .package = Package("П-" + std::to_string(id)),
                      .scan = "%PDF-1.4 scan",
                      .status = c.labStatus,
                      .fgisID = c.labStatus == 10 ? 0 : fid});
    lab_.Inject("laboratory/fgis/sync changeProtocol sent", {.reply = c.report});
    const auto results = Send({id});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(protocolID(memberOf(results[0], "externalId")), fid);
    const auto entry = Entry(id);
    if (c.ok) {
      EXPECT_EQ(asBool(memberOf(results[0], "ok")), true) << Text(results[0], "message");
      EXPECT_FALSE(entry);
    } else {
      EXPECT_EQ(Text(results[0], "message"), "Veltrin пока не подтвердил связь с черновиком ФГИС " +
                                                 std::to_string(fid) + ". Повторный запуск начнётся со сверки");
      EXPECT_TRUE(results[0].Contains("uncertain"));
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->phase, "confirmed");
      EXPECT_EQ(entry->externalId, fid);
    }
  }
  EXPECT_EQ(fgis_.Counts().creates, 4);
  EXPECT_EQ(lab_.Counts().links, 0);
}

// The journal cannot take the confirmation of a created draft: the batch
// stops there, and once the folder is writable again the rerun links that
// one draft and sends the rest.
TEST_F(ProtocolSending, JournalUnwritableAtTheFirstCreate) {
  AddFresh(51);
  AddFresh(52);
  session_ = Connect();
  const std::string receipts = config_.Root + "/receipts";
  auto gate = std::make_shared<fakes::Gate>();
  fgis_.Inject("POST api/v1/rpi/common/protocols", {.gate = gate});
  auto running = std::async(std::launch::async, [&] { return Send({51, 52}); });
  ASSERT_TRUE(gate->WaitArrived());
  const bool readOnly = fakes::SetReadOnly(receipts, true);
  gate->Release();
  const auto first = running.get();
  if (!readOnly) GTEST_SKIP() << "the receipts folder cannot be made unwritable here";
  ASSERT_TRUE(fakes::SetReadOnly(receipts, false));

  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(Text(first[0], "message"), "Черновик ФГИС 1 создан, но журнал не сохранился");
  EXPECT_TRUE(first[0].Contains("uncertain"));
  EXPECT_EQ(protocolID(memberOf(first[0], "externalId")), 1);
  EXPECT_EQ(asBool(memberOf(first[1], "notStarted")), true);
  EXPECT_TRUE(Text(first[1], "message").starts_with(stopJournalFailed)) << Text(first[1], "message");
  EXPECT_EQ(Entry(51)->phase, "pending");
  EXPECT_FALSE(Entry(52));

  const auto second = Send({51, 52});
  ASSERT_EQ(second.size(), 2u);
  for (const auto& r : second) EXPECT_EQ(asBool(memberOf(r, "ok")), true) << Text(r, "message");
  EXPECT_EQ(protocolID(memberOf(second[0], "externalId")), 1);
  EXPECT_EQ(fgis_.Counts().creates, 2);
  EXPECT_EQ(fgis_.Counts().draftsPerNumber["П-51"], 1);
  EXPECT_EQ(fgis_.Counts().draftsPerNumber["П-52"], 1);
  EXPECT_FALSE(Entry(51));
  EXPECT_FALSE(Entry(52));
}

}  // namespace
}  // namespace veltrin::quillon::testing
