// The laboratory and FGIS fakes as the job tests script them, and the job
// probe that crash tests kill at a gate.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "exchange/exchange_fixture.hpp"
#include "exchange/peers_jobs_fixture.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::quillon::testing {
namespace {

using fakes::Drop;
using fakes::RouteFault;

// Test fixture that opens one session before each test. A fatal ASSERT in SetUp makes GoogleTest
// skip the test body, so the tests use session_ without checking it again.
class ExchangeFakes : public PeersJobs {
 protected:
  void SetUp() override {
    session_ = Connect();
    ASSERT_TRUE(session_);
  }
  // An empty body is sent as no body at all, as the GET and DELETE calls need, while "{}" is sent
  // as an empty JSON object. A caller that passes no out still has the reply read, into a local
  // that is then dropped.
  veltrin::Status FGIS(std::string_view method, std::string_view route, std::string_view body, Message* out = nullptr) {
    Message ignored;
    // Kept in a named local because the call below takes its address, so it has to live until that
    // call returns.
    json::Value input = body.empty() ? json::Value() : Value(body);
    return session_->FGIS(Context::Background(), method, route, body.empty() ? nullptr : &input,
                          intoMessage(out ? *out : ignored));
  }
  std::shared_ptr<Session> session_;
};

constexpr std::string_view kPackage = R"({"requisites":{"protocolNumber":"П-1","protocolDate":"01.12.2026"}})";
constexpr std::string_view kCreate = "api/v1/rpi/common/protocols";

// Follows two drafts with the same protocol number. A repeated number is not merged: the second
// create makes draft 2. Sending draft 1 takes it out of the showcase but leaves its card readable,
// and deleting draft 2 makes its card answer 404.
TEST_F(ExchangeFakes, DraftsLiveFromCreateToDelete) {
  Message created;
  ASSERT_TRUE(FGIS("POST", kCreate, kPackage, &created));
  EXPECT_EQ(Ordered(json::Value(created)), R"({"id":1})");
  ASSERT_TRUE(FGIS("POST", kCreate, kPackage));

  Message showcase;
  // The limit cuts the items but not the total: with limit 1 the reply shows draft 1 alone and
  // still counts 2.
  ASSERT_TRUE(FGIS("POST", "api/v1/rpi/common/showcases/get", R"({"protocolNumber":"П-1","limit":1})", &showcase));
  EXPECT_EQ(Ordered(showcase.Get("items")),
            R"([{"id":1,"protocolNumber":"П-1","protocolDate":"01.12.2026","customerName":null}])");
  EXPECT_EQ(Ordered(showcase.Get("total")), "2");

  // Chooses where the fake puts the send date. With kRequisites it appears inside the card's
  // "requisites" and not at the top level, and the two checks on the card hold both halves of
  // that.
  fgis_.SetSendDateAt(fakes::SendDateAt::kRequisites);
  ASSERT_TRUE(FGIS("POST", "api/v1/rpi/common/protocols/1/send", "{}"));
  Message card;
  ASSERT_TRUE(FGIS("GET", "api/v1/rpi/common/protocols/1", "", &card));
  EXPECT_FALSE(card.Find("sendDate"));
  EXPECT_EQ(Text(*card.Get("requisites").AsObject(), "sendDate"), "14.12.2026 10:00:00");
  // Cleared before reuse, so that nothing from the first reply can satisfy the check on the
  // second.
  showcase.Clear();
  ASSERT_TRUE(FGIS("POST", "api/v1/rpi/common/showcases/get", R"({"protocolNumber":null,"limit":10})", &showcase));
  EXPECT_EQ(Ordered(showcase.Get("items")),
            R"([{"id":2,"protocolNumber":"П-1","protocolDate":"01.12.2026","customerName":null}])");

  ASSERT_TRUE(FGIS("DELETE", "api/v1/rpi/common/protocols/2", ""));
  auto gone = FGIS("GET", "api/v1/rpi/common/protocols/2", "");
  ASSERT_FALSE(gone);
  // Asserted before the pointer is followed below: an error that is not an HTTP one would give
  // null here.
  ASSERT_TRUE(asHTTPError(gone.error()));
  EXPECT_EQ(asHTTPError(gone.error())->Status, 404);

  // The counters record operations done, not drafts that still exist: creates stays 2 after one
  // send and one delete, and the tally for the number stays 2 as well.
  auto counts = fgis_.Counts();
  EXPECT_EQ(counts.creates, 2);
  EXPECT_EQ(counts.sends, 1);
  EXPECT_EQ(counts.deletes, 1);
  EXPECT_EQ(counts.draftsPerNumber["П-1"], 2);
}

// The client sees a failure in each case, whether or not the fake kept the draft, so a failed
// create alone does not tell the caller if the write took place.
TEST_F(ExchangeFakes, WriteFaultsApplyOrNotAsScripted) {
  struct Case {
    const char* name;
    RouteFault fault;
    // True when the fake creates the draft although the client gets an error.
    bool applied;
  };
  const Case cases[] = {
      {"apply, then drop the reply", {.drop = Drop::kApplyThenDrop}, true},
      {"drop without applying", {.drop = Drop::kDropUnapplied}, false},
      {"reset mid-body", {.drop = Drop::kResetMidBody}, true},
      {"scripted status", {.reply = fakes::Reply::Json(422, R"({"error":"нет"})")}, false},
  };
  // Creates expected so far. Over the four cases it goes 1, 1, 2, 2, and the plain create at the
  // end makes 3.
  int64_t drafts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fgis_.Inject(std::string("POST ") + std::string(kCreate), c.fault);
    // Also shows that the client does not repeat a failed POST: the fault covers one request, so a
    // second attempt would succeed and this check would fail.
    EXPECT_FALSE(FGIS("POST", kCreate, kPackage));
    if (c.applied) ++drafts;
    EXPECT_EQ(fgis_.Counts().creates, drafts);
    // Draft ids run from 1 with no gaps, so the number of creates is also the id of the newest
    // draft.
    EXPECT_EQ(fgis_.Draft(drafts).has_value(), drafts > 0);
  }
  // The faults were for one request each: the next create succeeds.
  ASSERT_TRUE(FGIS("POST", kCreate, kPackage));
  EXPECT_EQ(fgis_.Counts().creates, drafts + 1);
}

TEST_F(ExchangeFakes, RepliesCarryScriptedTechnicalHeaders) {
  // A fault with neither a reply nor a drop lets the request be served as usual and just adds
  // these headers to the answer.
  fgis_.Inject("GET development/api/employees/protocol/get",
               {.count = 2,
                .headers = {{"X-Request-ID", "req-42"},
                            {"Traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"}}});
  // Goes to the HTTP client directly, because the FGIS helper hands back the decoded body and not
  // the headers. The path is appended without a slash, so Base() has to end in one.
  auto got = session_->Client->Do(
      Context::Background(),
      net::Request{.method = "GET", .url = fgis_.Base() + "development/api/employees/protocol/get?id=17"});
  ASSERT_TRUE(got) << got.error().Text();
  // Compares names without regard to case, as HTTP header names require. A missing header comes
  // back as an empty string, which fails the checks below.
  auto header = [&](std::string_view name) {
    for (const auto& [k, v] : got->headers) {
      if (text::EqualFoldASCII(k, name)) return v;
    }
    return std::string();
  };
  EXPECT_EQ(header("X-Request-ID"), "req-42");
  EXPECT_EQ(header("Traceparent"), "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
}

// The gate stops a create at a known point, so the test can look at the fake in the middle of a
// request. Held before applying, the count is unchanged; held after, it is already one higher.
// Once released, both end one higher.
TEST_F(ExchangeFakes, GateHoldsARequestBeforeOrAfterApplying) {
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "after" : "before");
    auto gate = std::make_shared<fakes::Gate>();
    const int before = fgis_.Counts().creates;
    fgis_.Inject(std::string("POST ") + std::string(kCreate), {.gate = gate, .after_apply = after});
    // Runs on its own thread because the call blocks until the gate is released, and the release
    // comes from this one.
    std::jthread client([&] { EXPECT_TRUE(FGIS("POST", kCreate, kPackage)); });
    // Without this wait the count below could be read before the request reached the fake, and the
    // "after" pass would fail at random.
    ASSERT_TRUE(gate->WaitArrived());
    EXPECT_EQ(fgis_.Counts().creates, before + (after ? 1 : 0));
    gate->Release();
    // Joined before the last count is read: in the "before" pass the create is applied only after
    // the release.
    client.join();
    EXPECT_EQ(fgis_.Counts().creates, before + 1);
  }
}

// Both the form field "kind" and the file are logged as parts, hence two stored entries for one
// upload.
TEST_F(ExchangeFakes, FileStorageLogsEachPart) {
  const std::string scan = "%PDF-1.4 scan";
  // The reader keeps its position in its own capture, so it has to be mutable. It copies what fits
  // and returns 0 once the text is used up, which marks the end: a large buffer gets 13 bytes,
  // then 0.
  std::map<std::string, Upload> files{
      {"file", Upload{.Name = "12.pdf",
                      .Reader = [&, pos = size_t(0)](std::span<char> b) mutable -> Result<size_t> {
                        size_t n = std::min(b.size(), scan.size() - pos);
                        std::copy_n(scan.data() + pos, n, b.data());
                        pos += n;
                        return n;
                      },
                      .ContentType = "application/pdf",
                      .Size = int64_t(scan.size())}}};
  Message reply;
  ASSERT_TRUE(session_->FGISForm(Context::Background(), "POST", "api/v1/storage/common/files", {{"kind", "scan"}},
                                 files, intoMessage(reply)));
  auto stored = fgis_.Files();
  ASSERT_EQ(stored.size(), 2u);
  // Picks the file by its field name, so the test does not depend on the order of the parts.
  const fakes::StoredFile& part = stored[1].field == "file" ? stored[1] : stored[0];
  EXPECT_EQ(Text(reply, "id"), part.id);
  EXPECT_EQ(part.fileName, "12.pdf");
  EXPECT_EQ(part.contentType, "application/pdf");
  EXPECT_EQ(part.received, scan.size());
  // The declared length is larger than the file because it also covers the multipart framing
  // around it.
  EXPECT_GT(part.declaredLength, int64_t(scan.size()));
  EXPECT_EQ(part.sha256, sha256::Hex(scan));
  EXPECT_EQ(part.bytes, scan);
}

// Sends 24 MiB (25165824 bytes) made up on the fly. Neither the test nor the fake's log holds the
// whole file, so the content is compared by hash and length alone.
TEST_F(ExchangeFakes, FileStorageStreamsABigScanThrough) {
  const int64_t size = int64_t(24) << 20;
  sha256::Hasher hasher;
  int64_t sent = 0;
  std::map<std::string, Upload> files{{"file", Upload{.Name = "big.pdf",
                                                      .Reader = [&](std::span<char> b) -> Result<size_t> {
                                                        size_t n =
                                                            size_t(std::min<int64_t>(int64_t(b.size()), size - sent));
                                                        // Each byte depends on its place in the file and not
                                                        // on the buffer size. The period of 23 does not
                                                        // divide a power of two, so neighbouring blocks of
                                                        // such a size differ and a lost or swapped one
                                                        // changes the hash.
                                                        for (size_t i = 0; i < n; ++i)
                                                          b[i] = char('a' + (sent + int64_t(i)) % 23);
                                                        // Hashes just the n bytes handed over, since the
                                                        // rest of the buffer is not part of the file.
                                                        hasher.Update(std::string_view(b.data(), n));
                                                        sent += int64_t(n);
                                                        return n;
                                                      },
                                                      .ContentType = "application/pdf",
                                                      .Size = size}}};
  Message reply;
  ASSERT_TRUE(
      session_->FGISForm(Context::Background(), "POST", "api/v1/storage/common/files", {}, files, intoMessage(reply)));
  auto stored = fgis_.Files();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].received, uint64_t(size));
  EXPECT_EQ(stored[0].sha256, sha256::ToHex(hasher.Finish()));
  // The small scan in the test above is kept in bytes; for this one the fake keeps the hash and
  // the count.
  EXPECT_TRUE(stored[0].bytes.empty());
  auto logged = fgis_.http().Requests().back();
  EXPECT_TRUE(logged.body.empty());
  EXPECT_GT(logged.body_size, uint64_t(size));
}

// The scan archive as the laboratory sends it, read by the real ZIP reader.
TEST_F(ExchangeFakes, ScanArchivesComeWholeOrDamagedOnRequest) {
  // Protocol 12 has a given text as its scan, 14 has just a size, and 15 has no scan. The download
  // asks for the three of them, and 15 simply gets no entry in the archive.
  lab_.AddProtocol({.id = 12, .number = "П-12", .scan = "%PDF-1.4 twelve"});
  lab_.AddProtocol({.id = 14, .number = "П-14", .scanSize = 3 << 20});
  lab_.AddProtocol({.id = 15, .number = "П-15"});
  auto download = [&]() {
    std::string body;
    json::Value request = Value(R"({"action":"getScan","type":"download","list":[12,14,15]})");
    // The body may arrive in several pieces, so the sink appends them; returning an empty status
    // tells the download to go on.
    auto s = session_->VeltrinDownload(Context::Background(), "laboratory/fgis/sync", &request,
                                       [&](std::string_view bytes) -> veltrin::Status {
                                         body.append(bytes);
                                         return {};
                                       });
    EXPECT_TRUE(s) << s.error().Text();
    return body;
  };
  // The ZIP reader opens a path and not a buffer, so the archive goes through a file that each
  // call overwrites. The entries are returned by value because the reader is closed on return.
  auto entries = [&](const std::string& body) {
    std::string path = dir_.WriteFile("scans.zip", body);
    auto zip = zip::ZipReader::Open(path);
    EXPECT_TRUE(zip) << zip.error().Text();
    std::vector<zip::ZipEntry> out;
    if (zip) out = *zip->readDirectory();
    return out;
  };

  auto whole = entries(download());
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_EQ(whole[0].name, "12.pdf");
  EXPECT_EQ(whole[1].name, "14.pdf");
  EXPECT_EQ(whole[1].uncompressedSize, uint64_t(3) << 20);

  // The mode holds for each later download until another is set. Here "duplicate" means a second
  // file for id 12 under another extension, not the same name twice.
  lab_.SetScanArchive(fakes::ScanArchive::kDuplicateEntry);
  EXPECT_EQ(entries(download()).at(1).name, "12.jpg");
  lab_.SetScanArchive(fakes::ScanArchive::kEmptyEntry);
  EXPECT_EQ(entries(download()).at(1).uncompressedSize, 0u);
  lab_.SetScanArchive(fakes::ScanArchive::kLinkEntry);
  EXPECT_EQ(zip::zipEntryType(entries(download()).at(0)), zip::ZipEntryType::unsupported);
  // The archive still opens and lists its entries; the damage shows only when the entry is read.
  lab_.SetScanArchive(fakes::ScanArchive::kBadCRC);
  {
    std::string path = dir_.WriteFile("bad.zip", download());
    auto zip = zip::ZipReader::Open(path);
    ASSERT_TRUE(zip);
    auto stream = zip->open(zip->readDirectory()->at(0));
    ASSERT_TRUE(stream);
    char buf[64];
    veltrin::Status failed;
    // Reads until an error or a 0 that marks the end, because a CRC can be judged only once the
    // last byte is in. Reaching the end without an error leaves failed as a success, and the check
    // below then fails.
    for (;;) {
      auto n = stream->read(buf, sizeof buf);
      if (!n) {
        failed = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
    }
    EXPECT_FALSE(failed) << "a bad CRC must not read back cleanly";
  }
  // These bodies are not archives, yet the download reports success and passes them on byte for
  // byte, so telling them from a ZIP is left to the caller.
  for (auto [mode, body] : {std::pair{fakes::ScanArchive::kEmptyBody, ""},
                            {fakes::ScanArchive::kEmptyArray, "[]"},
                            {fakes::ScanArchive::kEmptyObject, "{}"},
                            {fakes::ScanArchive::kNull, "null"}}) {
    lab_.SetScanArchive(mode);
    EXPECT_EQ(download(), body);
  }
  // One whole archive, three read through entries, one with a bad CRC and four bodies without an
  // archive make 9.
  EXPECT_EQ(lab_.Counts().downloads, 9);
}

TEST_F(ExchangeFakes, EditCardSaveAppliesTheFormAndReportsWhatElseChanged) {
  fgis_.SetEditCard(
      31,
      Object(
          R"({"note":{"value":"старое"},"installPlace":{"value":"7"},)"
          R"("checkDocuments":{"data":[{"id":{"value":501},"docType":{"value":"1"},"docNumber":{"value":"С-1"}}]}})"));
  // Repeats the card as it stands and adds one document, whose id -1 marks a new row. installPlace
  // is the number 7 here and the string "7" on the card, which does not count as a change.
  const std::string form =
      R"({"equipment":[{"id":31,"alias":"equipment","value":{)"
      R"("note":{"alias":"equipment-0-note","value":"старое"},"installPlace":{"alias":"equipment-0-installPlace","value":7},)"
      R"("checkDocuments":{"alias":"equipment-0-checkDocuments","value":[)"
      R"({"alias":"equipment-0-checkDocuments","id":501,"value":{"docType":{"value":"1"},"docNumber":{"value":"С-1"}}},)"
      R"({"id":-1,"value":{"docType":{"value":"1"},"docNumber":{"value":"С-2"}}}]}}}]})";
  auto save = [&](const std::string& json) {
    Message reply;
    auto s = session_->FGISForm(Context::Background(), "POST", "development/equipments/save/31", {{"json", json}}, {},
                                intoMessage(reply));
    EXPECT_TRUE(s) << s.error().Text();
    return reply;
  };
  // The reply is a temporary that lives to the end of this statement; a pointer into it must not
  // be kept longer.
  EXPECT_EQ(Text(*save(form).Get("data").AsObject(), "status"), "success");
  Message card;
  ASSERT_TRUE(FGIS("GET", "development/equipments/edit/equipment/31", "", &card));
  // Points into card, which therefore has to stay unchanged while docs is in use.
  const json::Array* docs =
      card.Get("equipment").Get("data").AsArray()->at(0).Get("checkDocuments").Get("data").AsArray();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ(Ordered(docs->at(1).Get("docNumber")), R"({"value":"С-2"})");
  // Counts the added documents: row 501 was there before, so the save adds 1.
  EXPECT_EQ(fgis_.Counts().documents[31], 1);
  EXPECT_TRUE(fgis_.CardChanges(31).empty());

  // A form that changes a field and an earlier document is reported.
  std::string changed = form;
  for (auto [from, to] : {std::pair<std::string, std::string>{R"("value":"старое")", R"("value":"новое")"},
                          {R"("value":"С-1")", R"("value":"С-9")"}}) {
    // Each text has to be present in the form: if find fails, replace throws std::out_of_range.
    changed.replace(changed.find(from), from.size(), to);
  }
  save(changed);
  auto changes = fgis_.CardChanges(31);
  // Looks for the two entries by search, so other reported changes or another order do not matter.
  EXPECT_NE(std::find(changes.begin(), changes.end(), "field note"), changes.end());
  EXPECT_NE(std::find(changes.begin(), changes.end(), "checkDocuments row 501 docNumber"), changes.end());
}

TEST_F(ExchangeFakes, ProbeRunsOneHandlerAndPrintsEachMessage) {
  // The probe takes the handler's name and the command. Its output is one JSON line per message
  // and then a closing line with the result.
  Probe probe(ConnectMessage(), config_, "directories", R"({"cmd":"getStaff","requestId":"abcdefgh"})");
  auto lines = probe.Rest();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Cmd(Object(lines[0])), "StaffListFSA");
  EXPECT_EQ(lines[1], R"({"result":"ok"})");
}

// The gate keeps the handler waiting inside its FGIS call, so the kill lands at a known point of
// the job. The "loading" line was printed before that call.
TEST_F(ExchangeFakes, ProbeKilledAtAGateLeavesNoProcess) {
  auto gate = std::make_shared<fakes::Gate>();
  fgis_.Inject("POST api/v1/rpi/common/showcases/get", {.gate = gate});
  Probe probe(ConnectMessage(), config_, "protocolDraftList", R"({"cmd":"getDrafts"})");
  ASSERT_TRUE(gate->WaitArrived());
  EXPECT_EQ(Text(Object(probe.Line().value_or("{}")), "status"), "loading");
  const pid_t pid = probe.pid();
  probe.Kill();
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that has
  // not been waited for still exists as a zombie, so ESRCH also shows that Kill reaped it.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // A negative pid asks about the process group of that number, so a child process left behind in
  // the group would be found here.
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // Frees the fake's held request before the session sends its own. The fault covered one request,
  // so the next one meets no gate.
  gate->Release();
  // The fake serves on after its client died at the gate.
  EXPECT_TRUE(FGIS("POST", "api/v1/rpi/common/showcases/get", R"({"limit":1})"));
}

}  // namespace
}  // namespace veltrin::quillon::testing
