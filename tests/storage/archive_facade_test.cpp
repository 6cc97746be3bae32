#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <future>
#include <regex>
#include <thread>

#include "archive/archive_destroy.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_retention.hpp"
#include "archive/archive_sign.hpp"
#include "core/text.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/storage_peers.hpp"
#include "filelock/filelock.hpp"
#include "storage/bindings.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Complete enough for local signing: with an available provider, the signing status built on these
// settings has canSign true and no message.
const std::string kArchiveOn =
    R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code",)"
    R"("archiveSignatureMethod":"local","archiveTspUrl":"http://127.0.0.1:1/tsp"})";

// A provider that records which check ran and answers with its own name.
class recordingProvider final : public signature::Provider {
 public:
  // Public so that a test can change it after the app holds the provider; Status() hands out
  // whatever is here at the time of the call.
  signature::Status status{.available = true, .name = "stand-in", .message = ""};
  std::vector<std::string> checks;

  Result<signature::CertificateList> Certificates(const Context&) override {
    return signature::CertificateList{.certificates = {{.thumbprint = std::string(40, 'A'), .subject = "Иванов"}}};
  }
  veltrin::Status SignDetached(const Context&, const std::string&, const std::string&, const std::string&) override {
    // Signing through the provider fails on purpose. The one test that needs a local signature
    // gives the store a callback of its own instead.
    return Fail("not used");
  }
  veltrin::Status SignLong(const Context&, const std::string&, const std::string&, const std::string&,
                           const std::string&) override {
    return Fail("not used");
  }
  signature::Status Status() override { return status; }
  Result<signature::Verification> Verify(const Context&, const std::string& d, const std::string& s) override {
    return check("offline", d, s);
  }
  Result<signature::Verification> VerifyLong(const Context&, const std::string& d, const std::string& s) override {
    return check("long", d, s);
  }
  Result<signature::Verification> VerifyOnline(const Context&, const std::string& d, const std::string& s) override {
    return check("online", d, s);
  }

 private:
  Result<signature::Verification> check(const std::string& kind, const std::string& d, const std::string& s) {
    // Both paths must exist on disk at the time of the call, so a "valid" answer also shows that
    // real files were handed over, not just archive names.
    if (!fs::exists(d) || !fs::exists(s)) return Fail("copies missing");
    checks.push_back(kind);
    // The kind of check travels back in the provider field, which lets a test read from the result
    // which of the three methods was called.
    return signature::Verification{.state = "valid", .provider = kind};
  }
};

class FacadeTest : public StorageTest {
 protected:
  // Runs before each test body, so a test that needs other settings writes over these.
  void SetUp() override { WriteSettings(kArchiveOn); }

  std::shared_ptr<App> ArchiveApp(const std::string& edition = "archive") {
    auto app = MakeApp(edition);
    auto dialogs = std::make_shared<fakes::ArchiveDialogs>();
    // Captures the fixture, so the app must not outlive it. The answer is read when the dialog is
    // asked, not when the app is made: a test may set it later, and while it is still empty the
    // dialog counts as cancelled.
    dialogs->issuedSet = [this](std::string_view suggested) -> Result<std::string> {
      suggestions.emplace_back(suggested);
      return dialogAnswer;
    };
    app->WithPeers({.dialogs = dialogs, .signatures = provider});
    return app;
  }

  // Imports a set into the app's archive; its id.
  std::string Import(App& app, const fakes::PackageSpec& spec) {
    // Goes to the store directly, past the facade, so the import asks no dialog and leaves the
    // suggestions untouched.
    auto store = AppTestPeer(app).archiveStore();
    EXPECT_TRUE(store) << store.error().Text();
    // The counter gives each package a file of its own, pkg-1.zip, then pkg-2.zip, so a second
    // import in one test does not write over the first.
    const std::string pkg = tmp_ / ("pkg-" + std::to_string(++packages) + ".zip");
    fakes::writePackage(pkg, spec);
    auto e = store->Import(pkg);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->ID : "";
  }

  std::shared_ptr<recordingProvider> provider = std::make_shared<recordingProvider>();
  std::vector<std::string> suggestions;
  std::string dialogAnswer;
  int packages = 0;
};

const archive::IssueRequest kRequest{.Recipient = "ООО Заказчик", .Basis = "письмо №5"};

TEST_F(FacadeTest, BackupEditionRefusesEveryArchiveMethod) {
  auto app = ArchiveApp("backup");
  const Context& ctx = Context::Background();
  // Turns a success into "no error", so a method that is not refused shows up as a plain mismatch
  // under its name in the loop below.
  auto text = [](const auto& r) { return r ? std::string("no error") : r.error().Text(); };
  // The ids are made up and some requests are empty, yet the edition's message is expected from
  // each call. The edition must therefore be checked before arguments are validated or a set is
  // looked up.
  const std::vector<std::pair<const char*, std::string>> got = {
      {"ListArchive", text(app->archive().ListArchive())},
      {"ListArchiveEvents", text(app->archive().ListArchiveEvents())},
      {"ExportArchive", text(app->archive().ExportArchive("x", kRequest))},
      {"ExportArchiveToDirectory", text(app->archive().ExportArchiveToDirectory("x", tmp_ / "out", kRequest))},
      {"ConfirmArchiveIssue", text(app->archive().ConfirmArchiveIssue("x"))},
      {"CancelArchiveIssue", text(app->archive().CancelArchiveIssue("x", {"b"}))},
      {"SetArchiveRetention", text(app->archive().SetArchiveRetention("x", {}))},
      {"DestroyArchive", text(app->archive().DestroyArchive("x", {}))},
      {"GetArchiveFormSuggestions", text(app->archive().GetArchiveFormSuggestions(ctx))},
      {"GetSignatureStatus", text(app->archive().GetSignatureStatus())},
      {"GetSignatureCertificates", text(app->archive().GetSignatureCertificates(ctx))},
      {"VerifyArchiveSignature", text(app->archive().VerifyArchiveSignature(ctx, "x", "a", "b"))},
      {"VerifyArchiveSignatureOnline", text(app->archive().VerifyArchiveSignatureOnline(ctx, "x", "a", "b"))},
      {"ExportArchiveTransfer", text(app->archive().ExportArchiveTransfer())},
      {"ImportArchiveTransfer", text(app->archive().ImportArchiveTransfer())},
  };
  for (const auto& [name, error] : got) {
    EXPECT_EQ(error, "электронный архив доступен в программе Veltrin Архив") << name;
  }
  // ExportArchive would ask where to save; the refusal has to come before that dialog.
  EXPECT_TRUE(suggestions.empty());
}

TEST_F(FacadeTest, ArchiveSwitchedOffIsRefused) {
  WriteSettings(R"({"archiveEnabled":false})");
  // The combined edition does include the archive, so the refusal here can only come from the
  // setting.
  auto app = ArchiveApp("combined");
  EXPECT_EQ(app->archive().ListArchive().error().Text(), "электронный архив выключен на этом компьютере");
  EXPECT_EQ(app->archive().GetSignatureStatus().error().Text(), "электронный архив выключен на этом компьютере");
}

TEST_F(FacadeTest, BundleNames) {
  const Moment at = Moment::FromLocal(2025, 3, 4, 5, 6, 7);
  // The slash and the colon each become an underscore while the inner space stays.
  EXPECT_EQ(bundleName("12/34: A", 2, at), "Протокол-12_34_ A-v2-20250304-050607.zip");
  // Spaces and dots at both ends are dropped; the tab and each of the forbidden characters between
  // the letters turn into one underscore.
  EXPECT_EQ(bundleName(" ..a\tb|c*d?e\"f<g>h\\i. ", 1, at), "Протокол-a_b_c_d_e_f_g_h_i-v1-20250304-050607.zip");
  // Cutting keeps whole code points: 200 two-byte letters become 80.
  EXPECT_EQ(cutToBytes(std::string(400, 'a'), 160), std::string(160, 'a'));
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "ж";
  // 80 letters take 160 bytes; byte 161 would be the first half of the next letter, so it is left
  // out.
  EXPECT_EQ(text::CountRunes(cutToBytes(letters, 161)), 80u);
  // Three bytes in all: a limit of 2 falls inside the second letter, and only the first remains.
  EXPECT_EQ(cutToBytes("aж", 2), "a");
  EXPECT_EQ(transferName(at), "Архив-Veltrin-20250304-050607.zip");
}

TEST_F(FacadeTest, ExportArchiveAsksWithTheBundleNameAndCancelWritesNothing) {
  auto app = ArchiveApp();
  const std::string id = Import(*app, {.number = "12/34: A", .version = 2});

  // An invalid recipient fails before the dialog.
  auto bad = app->archive().ExportArchive(id, {.Recipient = " ", .Basis = "b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "укажите получателя выдачи, до 200 символов");
  EXPECT_TRUE(suggestions.empty());

  // Cancelled: an empty result, no issue recorded.
  auto cancelled = app->archive().ExportArchive(id, kRequest);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(cancelled->Path, "");
  EXPECT_EQ(cancelled->IssueID, "");
  ASSERT_EQ(suggestions.size(), 1u);
  // The time comes from the clock, so only its shape is checked: eight digits for the date, six
  // for the time.
  EXPECT_TRUE(std::regex_match(suggestions[0], std::regex("Протокол-12_34_ A-v2-\\d{8}-\\d{6}\\.zip")))
      << suggestions[0];
  EXPECT_TRUE(app->archive().ListArchiveEvents()->size() == 1);  // the import only

  // Chosen: the issue is prepared there by the acting employee.
  fs::create_directories(tmp_ / "out");
  dialogAnswer = tmp_ / "out/copy.zip";
  auto issued = app->archive().ExportArchive(id, kRequest);
  ASSERT_TRUE(issued) << issued.error().Text();
  EXPECT_TRUE(fs::exists(dialogAnswer));
  EXPECT_FALSE(issued->IssueID.empty());
  auto events = app->archive().ListArchiveEvents();
  ASSERT_TRUE(events && events->size() == 2);
  // Looked up by kind, so the test does not depend on the order in which events are listed.
  auto prepared =
      std::find_if(events->begin(), events->end(), [](const auto& e) { return e.Kind == "issue_prepared"; });
  ASSERT_NE(prepared, events->end());
  EXPECT_EQ(prepared->Actor, localActor());

  auto cancel = app->archive().CancelArchiveIssue(issued->IssueID, {"ошибка"});
  ASSERT_TRUE(cancel) << cancel.error().Text();
  EXPECT_EQ(cancel->Kind, "issue_cancelled");
}

TEST_F(FacadeTest, ExportArchiveToDirectory) {
  auto app = ArchiveApp();
  // 400 bytes of number, well over the length kept in a file name.
  std::string letters;
  for (int i = 0; i < 200; ++i) letters += "ж";
  const std::string id = Import(*app, {.number = letters});
  const std::string out = tmp_ / "out";
  fs::create_directories(out);

  // A relative path is refused even though a folder of that name exists under the test's own
  // folder; an empty path gets the same message.
  EXPECT_EQ(app->archive().ExportArchiveToDirectory(id, "out", kRequest).error().Text(),
            "выберите папку для сохранения копий");
  EXPECT_EQ(app->archive().ExportArchiveToDirectory(id, "", kRequest).error().Text(),
            "выберите папку для сохранения копий");

  auto first = app->archive().ExportArchiveToDirectory(id, out, kRequest);
  // The same set, folder and request again, most likely within the same second, so the time alone
  // could not keep the two names apart.
  auto second = app->archive().ExportArchiveToDirectory(id, out, kRequest);
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_NE(first->Path, second->Path);
  const std::string name = fs::path(first->Path).filename();
  // The number is cut to 80 letters, 160 bytes. With the prefix (17), version (4), time (15),
  // random part (13) and extension (4) the name takes 213 bytes, below the usual Linux limit of
  // 255.
  std::string expectedStart = "Протокол-";
  for (int i = 0; i < 80; ++i) expectedStart += "ж";
  expectedStart += "-v1-";
  EXPECT_TRUE(name.starts_with(expectedStart)) << name;
  EXPECT_TRUE(std::regex_match(name.substr(expectedStart.size()), std::regex("\\d{8}-\\d{6}-[a-z2-7]{12}\\.zip")))
      << name;
  EXPECT_TRUE(fs::exists(first->Path) && fs::exists(second->Path));
}

TEST_F(FacadeTest, LocalLongSignaturesAlwaysTakeTheLongCheck) {
  auto app = ArchiveApp();
  // The last file is a signature that came with the set and names scan.pdf as the file it signs;
  // it is the counterpart to the local one made below.
  const std::string id = Import(*app, {.files = {{"protocol.pdf", "%PDF protocol", "", ""},
                                                 {"scan.pdf", "scan", "scan", ""},
                                                 {"scan.pdf.sig", "lab signature", "signature", "scan.pdf"}}});
  auto store = AppTestPeer(*app).archiveStore();
  ASSERT_TRUE(store);
  // The callback stands in for the signing tool: it writes the signature to the path it is given.
  // The format passed here is what sets this signature apart from the laboratory's.
  auto local = store->SignScan(id, "scan.pdf", std::string(40, 'A'), "a", "cades-x-long-type-1",
                               [](const std::string&, const std::string& out) -> Status {
                                 std::ofstream(out, std::ios::binary) << "long signature";
                                 return {};
                               });
  ASSERT_TRUE(local) << local.error().Text();
  const Context& ctx = Context::Background();

  // For the local signature the online flag makes no difference; for the laboratory's it chooses
  // between the offline and the online check.
  struct Case {
    std::string signaturePath;
    bool online;
    std::string check;
  } cases[] = {
      {local->Path, false, "long"},
      {local->Path, true, "long"},
      {"scan.pdf.sig", false, "offline"},
      {"scan.pdf.sig", true, "online"},
  };
  for (const auto& c : cases) {
    auto v = c.online ? app->archive().VerifyArchiveSignatureOnline(ctx, id, "scan.pdf", c.signaturePath)
                      : app->archive().VerifyArchiveSignature(ctx, id, "scan.pdf", c.signaturePath);
    ASSERT_TRUE(v) << v.error().Text();
    EXPECT_EQ(v->provider, c.check) << c.signaturePath << " online=" << c.online;
  }
}

TEST_F(FacadeTest, SignatureStatus) {
  auto app = ArchiveApp();
  // `available` repeats the provider's answer, while `canSign` also needs settings that suit the
  // chosen method. When both are lacking, as in the row without provider and TSA, the provider's
  // message wins.
  struct Case {
    const char* name;
    bool available;
    std::string settings;
    bool canSign;
    std::string message;
  } cases[] = {
      {"ready", true, kArchiveOn, true, ""},
      {"no provider", false, kArchiveOn, false, "инструмент не найден"},
      {"no provider, no TSA", false, R"({"archiveEnabled":true,"archiveSignatureMethod":"local"})", false,
       "инструмент не найден"},
      {"no TSA", true, R"({"archiveEnabled":true,"archiveSignatureMethod":"local"})", false,
       "укажите адрес службы меток времени в настройках архива"},
      {"no code", true, R"({"archiveEnabled":true,"archiveSignatureMethod":"veltrin"})", false,
       "подключите электронный архив к серверу Veltrin"},
      {"no crypto server", true, R"({"archiveEnabled":true,"archiveSignatureMethod":"custom"})", false,
       "укажите адрес и код доступа к своему КриптоСерверу в настройках архива"},
  };
  for (const auto& c : cases) {
    // One app serves all rows, so the status has to follow the settings and the provider as they
    // are at each call.
    WriteSettings(c.settings);
    provider->status = {
        .available = c.available, .name = "stand-in", .message = c.available ? "" : "инструмент не найден"};
    auto s = app->archive().GetSignatureStatus();
    ASSERT_TRUE(s) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->available, c.available) << c.name;
    EXPECT_EQ(s->canSign, c.canSign) << c.name;
    EXPECT_EQ(s->signingMessage, c.message) << c.name;
    EXPECT_EQ(s->format, "cades-x-long-type-1");
  }
  // The settings are still those of the last row, which lack a crypto server, and again the
  // provider's message comes first. The exact string also pins the names and order of the JSON
  // fields.
  provider->status = {.available = false, .name = "stand-in", .message = "инструмент не найден"};
  auto json = json::Marshal(*app->archive().GetSignatureStatus());
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"available":false,"name":"stand-in","message":"инструмент не найден","canSign":false,)"
                   R"("signingMessage":"инструмент не найден","format":"cades-x-long-type-1"})");
}

// Makes a folder unwritable for this process: the mode without privileges,
// the immutable attribute for root; false where neither works.
bool setReadOnly(const std::string& path, bool on) {
  // Mode 0500 takes away writing but keeps reading and entering, so the folder can still be
  // listed. Root is not held back by mode bits, hence the attribute below.
  if (::geteuid() != 0) return ::chmod(path.c_str(), on ? 0500 : 0700) == 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The current flags are read first so that only the immutable bit changes and the folder's other
  // attributes survive.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  // False when the file system does not support the attribute or the process may not set it; the
  // caller then skips its test.
  return ok;
}

TEST_F(FacadeTest, EventsAreListedWhileADestructionCannotFinish) {
  auto app = ArchiveApp();
  const std::string id = Import(*app, {});
  auto store = AppTestPeer(*app).archiveStore();
  ASSERT_TRUE(store);
  const Moment now = Moment::Now().Local();
  // A calendar date in local time, counted from one fixed moment: if that falls on 4 March 2025,
  // day(-1) is "2025-03-03" and day(0) is "2025-03-04".
  auto day = [&](int offset) {
    auto f = now.Add(std::chrono::hours(24) * offset).Civil();
    return fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
  };
  // The retention period has to be over before a set may be destroyed, so it ends yesterday.
  ASSERT_TRUE(app->archive().SetArchiveRetention(id, {day(-1), "Истёк срок хранения"}));
  const std::string packages = store->Root + "/packages";
  if (!setReadOnly(packages, true)) GTEST_SKIP() << "the packages folder cannot be made read-only here";
  auto destroyed = app->archive().DestroyArchive(id, {"А-1", day(0), "Истёк срок хранения", "12"});
  // Listed while the folder is still read-only, but judged only after it is writable again: an
  // assertion that ended the test earlier would leave behind a folder that the cleanup cannot
  // empty.
  auto events = app->archive().ListArchiveEvents();
  ASSERT_TRUE(setReadOnly(packages, false));
  EXPECT_FALSE(destroyed);
  ASSERT_TRUE(events) << events.error().Text();
  EXPECT_FALSE(events->empty());
  // Once the folder is writable again the listing finishes the destruction.
  ASSERT_TRUE(app->archive().ListArchiveEvents());
  // The set's folder is named by its id. No second DestroyArchive was called, so its absence shows
  // that the listing carried the removal through.
  EXPECT_FALSE(fs::exists(packages + "/" + id));
}

TEST_F(FacadeTest, BoundUnderTheirNames) {
  std::set<std::string> names;
  // Copied into a set for lookup by name. Only presence is checked, so further bound methods do
  // not fail the test; a new archive method has to be added to this list by hand, and to the one
  // in the edition test.
  for (std::string_view n : boundMethodNames()) names.insert(std::string(n));
  for (const char* n :
       {"ListArchive", "ListArchiveEvents", "ExportArchive", "ExportArchiveToDirectory", "ConfirmArchiveIssue",
        "CancelArchiveIssue", "SetArchiveRetention", "DestroyArchive", "GetArchiveFormSuggestions",
        "GetSignatureStatus", "GetSignatureCertificates", "VerifyArchiveSignature", "VerifyArchiveSignatureOnline",
        "ExportArchiveTransfer", "ImportArchiveTransfer"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
}

}  // namespace
}  // namespace veltrin::storage
