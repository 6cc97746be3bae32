/*
 * Exercises the signing of archive scans over plain files, where a signature is a prefix followed
 * by the scan's bytes. With the custom method a scan passes from SignDetached to the online check,
 * then to the enhancement callback, and its reply to the long check before it is kept. A batch
 * takes two calls: a plan yields a one-time token, and the signing spends it. The fixture's
 * counters and hooks show how far a scan got and make a chosen call fail, while its hand-moved
 * clock expires plans. Counters run on through a test, so tests that need exact counts reset them
 * first.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "core/scope_guard.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/eventually.hpp"
#include "fakes/storage_peers.hpp"
#include "signature/enhance.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

// The file provider ignores the thumbprint and lists no certificates; the value matters just where
// the finished document is compared with it.
const std::string kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
// Each role has its own host and code, so a mix-up shows in what was sent. Some tests edit this
// text by searching for a fragment: if a fragment is renamed here, find returns npos and replace
// throws.
const std::string kCustom =
    R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code",)"
    R"("archiveSignatureMethod":"custom","archiveCryptoServer":"https://crypto.example","archiveCryptoServerAccessCode":"c-code",)"
    R"("archiveTspUrl":"http://tsa.example/tsp"})";

// Reads in binary, so the comparison is byte for byte. A file that cannot be opened gives an empty
// string, which VerifyLong then reports as invalid.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A provider over plain files: a BES signature is "bes:" and the scan, a long
// one "long:" and the scan; the checks can be told to refuse.
class fileProvider final : public signature::Provider {
 public:
  bool rejectOnline = false;
  bool rejectLong = false;
  // Counts SignDetached alone, so it stays 0 when the provider makes the long signature itself.
  int besMade = 0;

  Result<signature::CertificateList> Certificates(const Context&) override { return {}; }
  // Called first by each signing with its context (a tool that hangs).
  std::function<veltrin::Status(const Context&)> onSign;

  veltrin::Status SignDetached(const Context& ctx, const std::string& data, const std::string& sig,
                               const std::string&) override {
    // Runs before the count and the write, so a refusal or a stop here leaves neither a counted
    // signature nor a file.
    if (onSign) {
      if (auto s = onSign(ctx); !s) return s;
    }
    ++besMade;
    // The stream is a temporary and closes with the statement, so the file is complete on return.
    // A scan "1 scan 1" becomes "bes:1 scan 1".
    std::ofstream(sig, std::ios::binary) << "bes:" << readAll(data);
    return {};
  }
  // Writes the long form in one step, without onSign and without counting in besMade.
  veltrin::Status SignLong(const Context&, const std::string& data, const std::string& sig, const std::string&,
                           const std::string&) override {
    std::ofstream(sig, std::ios::binary) << "long:" << readAll(data);
    return {};
  }
  signature::Status Status() override { return {.available = true, .name = "files"}; }
  // Passes any input, so a failure in these tests does not come from this check.
  Result<signature::Verification> Verify(const Context&, const std::string&, const std::string&) override {
    return signature::Verification{.state = "valid"};
  }
  Result<signature::Verification> VerifyLong(const Context&, const std::string& data, const std::string& sig) override {
    // The signature must match the scan byte for byte after its prefix, so one made for another
    // scan is refused too.
    if (rejectLong || readAll(sig) != "long:" + readAll(data)) {
      return signature::Verification{.state = "invalid", .message = "подпись не является CAdES-X Long Type 1"};
    }
    return signature::Verification{.state = "valid"};
  }
  Result<signature::Verification> VerifyOnline(const Context&, const std::string&, const std::string&) override {
    // Reports the state "error" and not "invalid": a chain that could not be confirmed must stop
    // the signing as well.
    if (rejectOnline) return signature::Verification{.state = "error", .message = "цепочка не подтверждена"};
    return signature::Verification{.state = "valid"};
  }
};

// The callbacks set up here capture the fixture, so hooks, counters and the clock can be changed
// after the App is built.
class SigningTest : public StorageTest {
 protected:
  void SetUp() override {
    WriteSettings(kCustom);
    app = MakeApp("archive");
    enhancement->remote = [this](const Context&, std::string_view endpoint, std::string_view code,
                                 std::string_view bes) -> Result<std::string> {
      // The call is counted and recorded before the hook may fail it, so a refused call still
      // appears in enhanced and sent.
      ++enhanced;
      sent.emplace_back(endpoint, code);
      if (onEnhance) {
        if (auto s = onEnhance(enhanced); !s) return Fail(s.error());
      }
      // Catches a signing that sends anything but the detached signature's bytes, such as the scan
      // itself.
      if (!bes.starts_with("bes:")) return Fail("not a BES signature");
      // Dropping the four characters of "bes:" turns "bes:1 scan 1" into "long:1 scan 1", which is
      // what VerifyLong compares with.
      return "long:" + std::string(bes.substr(4));
    };
    // The clock callback reads now at each call, so a test moves the time by adding to that
    // member.
    app->WithPeers({.signatures = provider, .enhancement = enhancement, .signingClock = fakes::SigningClockOf([this] {
                                                                          return now;
                                                                        })});
  }

  // A set with `scans` scans (scan1.pdf ...); its id.
  std::string Import(const std::string& number, int scans) {
    fakes::PackageSpec spec{.number = number};
    // The number and the index both go into the bytes, so sets with different numbers share no
    // scan content. Zero scans gives a set without files.
    for (int i = 1; i <= scans; ++i) {
      spec.files.push_back({fmt::format("scan{}.pdf", i), number + " scan " + std::to_string(i), "scan", ""});
    }
    auto store = AppTestPeer(*app).archiveStore();
    EXPECT_TRUE(store) << store.error().Text();
    const std::string pkg = tmp_ / ("pkg-" + number + ".zip");
    fakes::writePackage(pkg, spec);
    auto e = store->Import(pkg);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->ID : "";
  }

  // Uses a context that is not cancelled; the cancel test calls the App directly to pass its own.
  Result<ArchiveScanSigningPlan> Plan(const std::vector<std::string>& ids) {
    return app->archive().PlanArchiveScanSigning(Context::Background(), ids, {kThumbprint});
  }

  // Keeps the order of the rows, which tests compare with the order of sets in the plan and of
  // scans within each set.
  std::vector<std::string> Statuses(const ArchiveScanSigningResult& r) {
    std::vector<std::string> out;
    for (const auto& row : r.results) out.push_back(row.status);
    return out;
  }

  // Files anywhere under the test folder whose names end with `suffix`.
  std::vector<std::string> FilesEndingWith(const std::string& suffix) {
    std::vector<std::string> out;
    // Walks the whole test folder, so a leftover is found in whichever subfolder it was put.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
      if (e.path().string().ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  }

  std::shared_ptr<App> app;
  // Shared with the App, so flags and callbacks changed on these objects during a test take effect
  // on the next signing.
  std::shared_ptr<fileProvider> provider = std::make_shared<fileProvider>();
  std::shared_ptr<fakes::SignatureEnhancement> enhancement = std::make_shared<fakes::SignatureEnhancement>();
  // Counts calls of the remote callback; a test's own relayed callback does not add to it.
  int enhanced = 0;
  std::vector<std::pair<std::string, std::string>> sent;
  // Receives the value of enhanced after the increment, so the first call after a reset to 0 is
  // call 1.
  std::function<Status(int call)> onEnhance;
  // Moves only when a test adds to it, so a plan's expiry does not depend on how long the test
  // runs.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(SigningTest, OneScanThroughTheRemoteEnhancement) {
  const std::string id = Import("1", 1);
  auto doc = app->archive().SignArchiveScan(Context::Background(), id, "scan1.pdf", {kThumbprint});
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Format, "cades-x-long-type-1");
  EXPECT_EQ(doc->Thumbprint, kThumbprint);
  EXPECT_EQ(doc->SignedBy, localActor());
  ASSERT_EQ(sent.size(), 1u);
  // The code must be the crypto server's own and not the laboratory's "a-code", which stands in
  // the same settings.
  EXPECT_EQ(sent[0], std::make_pair(std::string("https://crypto.example"), std::string("c-code")));
  // The detached signature is an intermediate file and must be gone once the long one is kept.
  EXPECT_TRUE(FilesEndingWith(".bes").empty());
}

TEST_F(SigningTest, RelayedMethodSendsThisComputersDeviceToken) {
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code",)"
                R"("archiveSignatureMethod":"veltrin"})");
  const std::string id = Import("1", 1);
  std::vector<std::string> relayed;
  // Replaces the relayed callback after the App was built. It records address, code and token as
  // one line, so a single comparison covers the three values and the number of calls.
  enhancement->relayed = [&](const Context&, std::string_view endpoint, std::string_view code, std::string_view token,
                             std::string_view bes) -> Result<std::string> {
    relayed.push_back(fmt::format("{} {} {}", endpoint, code, token));
    return "long:" + std::string(bes.substr(4));
  };
  auto doc = app->archive().SignArchiveScan(Context::Background(), id, "scan1.pdf", {kThumbprint});
  ASSERT_TRUE(doc) << doc.error().Text();
  auto lock = AppTestPeer(*app).openSettingsLock(false);  // let go by the signer
  ASSERT_TRUE(lock) << lock.error().Text();
  // Asked for after the signing, this must return the identity the signer used: the token has to
  // stay the same from one request to the next.
  auto device = AppTestPeer(*app).archiveDevice("https://lab.example");
  ASSERT_TRUE(device) << device.error().Text();
  EXPECT_EQ(relayed, (std::vector<std::string>{"https://lab.example/api/laboratory/protocols/archivesync a-code " +
                                               device->Token}));
  // The relayed method must not also go through the crypto server's callback.
  EXPECT_EQ(enhanced, 0);
}

TEST_F(SigningTest, UnconfirmedSignaturesAreNeitherSentNorKept) {
  const std::string id = Import("1", 1);
  // The online check comes before sending, so its refusal must leave the enhancement count at 0.
  provider->rejectOnline = true;
  auto online = app->archive().SignArchiveScan(Context::Background(), id, "scan1.pdf", {kThumbprint});
  ASSERT_FALSE(online);
  EXPECT_NE(online.error().Text().find("цепочка не подтверждена"), std::string::npos) << online.error().Text();
  EXPECT_EQ(enhanced, 0);

  provider->rejectOnline = false;
  // Now the detached signature is confirmed and sent, which makes the count 1, but the reply fails
  // the long check and must be dropped.
  provider->rejectLong = true;
  auto longCheck = app->archive().SignArchiveScan(Context::Background(), id, "scan1.pdf", {kThumbprint});
  ASSERT_FALSE(longCheck);
  EXPECT_NE(longCheck.error().Text().find("подпись не является CAdES-X Long Type 1"), std::string::npos)
      << longCheck.error().Text();
  EXPECT_EQ(enhanced, 1);
  // Neither the intermediate nor the refused final signature may stay on disk, and the set's
  // documents must be unchanged as well.
  EXPECT_TRUE(FilesEndingWith(".bes").empty());
  EXPECT_TRUE(FilesEndingWith(".sig").empty());
  auto entry = AppTestPeer(*app).archiveStore()->Get(id);
  ASSERT_TRUE(entry);
  for (const auto& d : entry->Documents) EXPECT_FALSE(d.Local) << d.Path;
}

TEST_F(SigningTest, MethodsWithoutTheirSettings) {
  const std::string id = Import("1", 1);
  // The first case has no time-stamp address. The second names the server but gives no access
  // code; the same method works with a code in the relayed test above.
  struct Case {
    std::string settings;
    std::string text;
  } cases[] = {
      {R"({"archiveEnabled":true,"archiveSignatureMethod":"local"})",
       "укажите адрес службы меток времени в настройках архива"},
      {R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveSignatureMethod":"veltrin"})",
       "подключите электронный архив к серверу Veltrin"},
  };
  for (const auto& c : cases) {
    WriteSettings(c.settings);
    EXPECT_EQ(app->archive().SignArchiveScan(Context::Background(), id, "scan1.pdf", {kThumbprint}).error().Text(),
              c.text);
    // Planning must refuse with the same text as signing one scan, so the user learns of the gap
    // before confirming a batch.
    EXPECT_EQ(Plan({id}).error().Text(), c.text);
  }
  // "local" with its service signs through the provider alone.
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveSignatureMethod":"local",)"
                R"("archiveTspUrl":"http://tsa.example"})");
  auto doc = app->archive().SignArchiveScan(Context::Background(), id, "scan1.pdf", {kThumbprint});
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(enhanced, 0);
  // The "local" method goes through SignLong, so neither a detached signature nor an enhancement
  // call is made.
  EXPECT_EQ(provider->besMade, 0);
}

TEST_F(SigningTest, PlanTicketsAndExpiry) {
  const std::string a = Import("1", 2);
  // A set without scans, to show that it keeps its place in the plan and adds nothing to sign.
  const std::string b = Import("2", 0);
  EXPECT_EQ(Plan({}).error().Text(), "выберите комплекты для подписания");

  // Repeated ids collapse to their first place: {a, a, b, a} gives the entries a, b, and the two
  // scans of a are counted once, so toSign is 2.
  auto plan = Plan({a, a, b, a});
  ASSERT_TRUE(plan) << plan.error().Text();
  ASSERT_EQ(plan->entries.size(), 2u);
  EXPECT_EQ(plan->entries[0].id, a);
  EXPECT_EQ(plan->entries[1].id, b);
  EXPECT_TRUE(plan->entries[1].scans.empty());
  EXPECT_EQ(plan->toSign, 2);
  EXPECT_EQ(plan->token.size(), 26u);

  // A second plan replaces the first ticket.
  auto second = Plan({a});
  ASSERT_TRUE(second);
  // Trying the replaced token must not use up the current one, which is spent successfully just
  // below.
  EXPECT_EQ(app->archive().SignArchiveScans(Context::Background(), plan->token).error().Text(),
            "подготовьте план массового подписания");
  auto done = app->archive().SignArchiveScans(Context::Background(), second->token);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(Statuses(*done), (std::vector<std::string>{"signed", "signed"}));
  // Taken once.
  EXPECT_EQ(app->archive().SignArchiveScans(Context::Background(), second->token).error().Text(),
            "подготовьте план массового подписания");

  // Expired at 900 seconds, then unknown.
  auto late = Plan({a});
  ASSERT_TRUE(late);
  // Exactly 900 seconds already counts as expired, so the limit itself lies outside the plan's
  // life.
  now += std::chrono::seconds(900);
  EXPECT_EQ(app->archive().SignArchiveScans(Context::Background(), late->token).error().Text(),
            "срок подтверждения истёк. Подготовьте новый план");
  // The first late attempt also removes the plan, hence the different text on the second.
  EXPECT_EQ(app->archive().SignArchiveScans(Context::Background(), late->token).error().Text(),
            "подготовьте план массового подписания");
}

TEST_F(SigningTest, EverythingSignedNeedsNoSigner) {
  const std::string a = Import("1", 2);
  auto first = Plan({a});
  ASSERT_TRUE(first);
  ASSERT_TRUE(app->archive().SignArchiveScans(Context::Background(), first->token));
  // Two scans were signed, so this is 2; the second batch must leave it there.
  const int calls = enhanced;

  // The relayed method would need the device identity: none is made.
  WriteSettings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveAccessCode":"a-code",)"
                R"("archiveSignatureMethod":"veltrin"})");
  // The method has changed since the signing, yet both scans still count as signed: the kept
  // signatures decide, not the current settings.
  auto plan = Plan({a});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_EQ(plan->toSign, 0);
  EXPECT_EQ(plan->alreadySigned, 2);
  auto r = app->archive().SignArchiveScans(Context::Background(), plan->token);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Statuses(*r), (std::vector<std::string>{"alreadySigned", "alreadySigned"}));
  EXPECT_EQ(r->alreadySigned, 2);
  // A row for a scan signed earlier still carries its signature.
  EXPECT_TRUE(r->results[0].signature);
  EXPECT_EQ(enhanced, calls);
  // The device file must not appear when there is nothing to sign, neither from planning nor from
  // running the batch.
  EXPECT_FALSE(fs::exists(root() + "/archive-device.json"));
}

TEST_F(SigningTest, ChangesBetweenTheStepsRefuseTheBatch) {
  // One set serves all the cases, since a refused batch must leave its scans unsigned. The case
  // that really signs scan2.pdf comes last because its effect cannot be undone by rewriting the
  // settings.
  const std::string a = Import("1", 2);
  // Each change touches one value: "tsa" becomes "tsb" in the host, and the 8 characters replaced
  // for the method include both quotes, which keeps the JSON valid.
  struct Case {
    const char* name;
    std::function<void()> change;
    bool joined;
  } cases[] = {
      {"TSA address", [&] { WriteSettings(std::string(kCustom).replace(kCustom.find("tsa.example"), 3, "tsb")); }},
      {"crypto server",
       [&] { WriteSettings(std::string(kCustom).replace(kCustom.find("crypto.example"), 6, "krypto")); }},
      {"its code", [&] { WriteSettings(std::string(kCustom).replace(kCustom.find("c-code"), 6, "d-code")); }},
      {"method", [&] { WriteSettings(std::string(kCustom).replace(kCustom.find(R"("custom")"), 8, R"("local")")); }},
      {"a scan signed meanwhile",
       [&] { ASSERT_TRUE(app->archive().SignArchiveScan(Context::Background(), a, "scan2.pdf", {kThumbprint})); }},
  };
  for (const auto& c : cases) {
    // Puts the settings back before planning, so each case differs from its plan by its own change
    // alone.
    WriteSettings(kCustom);
    auto plan = Plan({a});
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Text();
    c.change();
    // Taken after the change, because signing a scan meanwhile makes an enhancement call of its
    // own.
    const int calls = enhanced;
    auto r = app->archive().SignArchiveScans(Context::Background(), plan->token);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), "состав архива или настройки подписи изменились. Подготовьте новый план") << c.name;
    EXPECT_TRUE(errors::Is(r.error(), errArchiveSigningPlanChanged)) << c.name;
    EXPECT_EQ(enhanced, calls) << c.name;
  }

  // A set destroyed by act since: the change joined with the read failure.
  WriteSettings(kCustom);
  const std::string b = Import("2", 1);
  auto plan = Plan({b});
  ASSERT_TRUE(plan);
  // Hides the fixture's steady clock of the same name: retention and destruction need calendar
  // dates from the real clock.
  const veltrin::Moment now = veltrin::Moment::Now().Local();
  auto day = [&](int offset) {
    auto f = now.Add(std::chrono::hours(24) * offset).Civil();
    return fmt::format("{:04d}-{:02d}-{:02d}", f.year, f.month, f.day);
  };
  // The retention date is set to yesterday so that the set is already past it when it is destroyed
  // with today's date.
  ASSERT_TRUE(app->archive().SetArchiveRetention(b, {day(-1), "Истёк срок хранения"}));
  auto destroyed = app->archive().DestroyArchive(b, {"А-1", day(0), "Истёк срок хранения", "2"});
  ASSERT_TRUE(destroyed) << destroyed.error().Text();
  auto r = app->archive().SignArchiveScans(Context::Background(), plan->token);
  ASSERT_FALSE(r);
  // The change must still be found by errors::Is when the read failure is joined to it, so callers
  // can treat both forms alike.
  EXPECT_TRUE(errors::Is(r.error(), errArchiveSigningPlanChanged));
  EXPECT_TRUE(
      r.error().Text().starts_with("состав архива или настройки подписи изменились. Подготовьте новый план: "
                                   "не удалось прочитать выбранный архивный комплект: "))
      << r.error().Text();
}

TEST_F(SigningTest, RateLimitStopsSendingAndCancelStopsTheRest) {
  // A 429, and a service that cannot be reached (no connection, no reply
  // in time): the scans after the first such failure fail at once with its
  // text, none of them sent. Any other failure of one scan stops nothing.
  const Error unreachable =
      errors::Tagged("не удалось связаться с КриптоСервером", {signature::ErrEnhancementUnreachable});
  struct Case {
    std::string name;
    Error failure;
    std::vector<std::string> statuses;
    int sent;
  };
  // The batch runs a1, a2, b1, c1, c2, and c2 is signed beforehand. The third enhancement call is
  // b1: after a stopping failure c1 is not sent and the count stays 3, while after one bad reply
  // c1 goes out as the fourth call.
  const std::vector<Case> cases = {
      {"rate limited",
       errors::Wrap(signature::ErrEnhancementRateLimited, "усиление подписи"),
       {"signed", "signed", "failed", "failed", "alreadySigned"},
       3},
      {"unreachable",
       errors::Wrap(unreachable, "усиление подписи"),
       {"signed", "signed", "failed", "failed", "alreadySigned"},
       3},
      {"one bad reply",
       Error("КриптоСервер вернул некорректный файл подписи"),
       {"signed", "signed", "failed", "signed", "alreadySigned"},
       4},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    // Rounds use the numbers 1 to 3, 101 to 103 and 201 to 203, so the sets do not collide in the
    // one archive, nor with set 4 below.
    const std::string a = Import(std::to_string(100 * i + 1), 2);
    const std::string b = Import(std::to_string(100 * i + 2), 1);
    const std::string c = Import(std::to_string(100 * i + 3), 2);
    // From the second round on, the previous hook is still installed here. The count goes on from
    // 3 to 4, so that hook, which fails call 3, lets this signing pass.
    ASSERT_TRUE(app->archive().SignArchiveScan(Context::Background(), c, "scan2.pdf", {kThumbprint}));
    // Must follow the signing above, which also counts; otherwise the third call would fall on
    // another scan.
    enhanced = 0;
    onEnhance = [&k](int call) -> Status {
      if (call == 3) return Fail(k.failure);
      return {};
    };
    auto plan = Plan({a, b, c});
    ASSERT_TRUE(plan);
    auto r = app->archive().SignArchiveScans(Context::Background(), plan->token);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Statuses(*r), k.statuses);
    EXPECT_EQ(enhanced, k.sent);
    EXPECT_NE(r->results[2].message.find(errors::UserText(k.failure)), std::string::npos) << r->results[2].message;
    if (k.statuses[3] == "failed") {
      // The scan that was not sent repeats the first failure's message exactly, so the user sees
      // the real cause on each row.
      EXPECT_EQ(r->results[3].message, r->results[2].message);
    }
  }
  onEnhance = nullptr;

  // Cancelled during the second scan: it and every later scan are "canceled".
  const std::string d = Import("4", 3);
  auto [ctx, cancel] = WithCancel(Context::Background());
  enhanced = 0;
  // The hook cancels but returns success, so the "canceled" status must come from the context and
  // not from a failed enhancement. The init capture copies cancel out of the structured binding.
  onEnhance = [&, cancel = cancel](int call) -> Status {
    if (call == 2) cancel();
    return {};
  };
  auto again = app->archive().PlanArchiveScanSigning(ctx, {d}, {kThumbprint});
  ASSERT_TRUE(again);
  auto stopped = app->archive().SignArchiveScans(ctx, again->token);
  // A cancelled batch still returns its rows, so the scan signed before the stop is reported and
  // not lost.
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_EQ(Statuses(*stopped), (std::vector<std::string>{"signed", "canceled", "canceled"}));
  EXPECT_EQ(stopped->canceled, 2);
  // The second call was already under way when it was cancelled; the third scan must not be sent.
  EXPECT_EQ(enhanced, 2);
}

TEST_F(SigningTest, StopEndsTheSigningUnderWay) {
  const std::string a = Import("1", 1);
  const std::string b = Import("2", 2);
  // The tool hangs (waiting for a PIN, say) until its context ends, or until
  // the test lets it go after a stop that did not end it.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool letGo = false;
  provider->onSign = [&](const Context& ctx) -> veltrin::Status {
    // The wait below gives up the mutex while it sleeps, so the test thread can read started and
    // set letGo. It wakes every 10 ms because the end of the context does not notify the condition
    // variable.
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    while (!letGo && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(10));
    // The context is asked after the wait, so a stop is reported as an error, while a plain
    // release lets the signing go on.
    if (auto e = ctx.Err()) return Fail(*e);
    return {};
  };
  // started is not reset, so n counts over the whole test: 1 for the single scan, 2 for the first
  // scan of the batch. Gives false after 60 seconds.
  auto startedOnce = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return started >= n; });
  };
  // A signing the stop left running is let go before its future goes away
  // (which waits for it): the test fails with its message, not at the
  // runner's limit.
  std::future<Result<archive::Document>> one;
  std::future<Result<ArchiveScanSigningResult>> many;
  // Declared after the futures and so destroyed before them: the hook is released first, and only
  // then do the futures' destructors wait for their tasks.
  ScopeGuard release{[&] {
    std::lock_guard lock(mu);
    letGo = true;
    cv.notify_all();
  }};
  constexpr auto kStopLimit = std::chrono::seconds(20);

  // One scan from the card: stopped, and told as stopped.
  one = std::async(std::launch::async, [&] {
    return app->archive().SignArchiveScan(Context::Background(), a, "scan1.pdf", {kThumbprint});
  });
  ASSERT_TRUE(startedOnce(1)) << "the signing never reached the tool";
  // Called from the test thread while the signing is blocked in the tool, so the stop must not
  // wait for that signing to finish.
  ASSERT_TRUE(app->archive().CancelArchiveSigning());
  ASSERT_TRUE(veltrin::testing::EndsWithin(one, "the signing of one scan to end after the stop", kStopLimit));
  auto r = one.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(errors::UserText(r.error()), "подписание остановлено");
  // The error must also be recognisable as a cancellation, not just carry the text for the user.
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));

  // A batch: the scan in hand and the rest are "canceled", nothing sent.
  enhanced = 0;
  // The stopped scan of a was not signed, so the plan holds three scans: two of b, then one of a.
  // The batch hangs on b's first scan.
  auto plan = Plan({b, a});
  ASSERT_TRUE(plan);
  many = std::async(std::launch::async,
                    [&] { return app->archive().SignArchiveScans(Context::Background(), plan->token); });
  ASSERT_TRUE(startedOnce(2)) << "the batch never reached the tool";
  ASSERT_TRUE(app->archive().CancelArchiveSigning());
  ASSERT_TRUE(veltrin::testing::EndsWithin(many, "the batch to end after the stop", kStopLimit));
  auto batch = many.get();
  // As with a cancelled context, a stopped batch succeeds and tells the stop in its rows.
  ASSERT_TRUE(batch) << batch.error().Text();
  EXPECT_EQ(Statuses(*batch), (std::vector<std::string>{"canceled", "canceled", "canceled"}));
  EXPECT_EQ(enhanced, 0);

  // With nothing under way a stop does nothing, and the next signing runs
  // whole.
  provider->onSign = nullptr;
  ASSERT_TRUE(app->archive().CancelArchiveSigning());
  // Signing a scan right after the idle stop shows that a stop is not remembered and applied to
  // later work.
  auto again = app->archive().SignArchiveScan(Context::Background(), a, "scan1.pdf", {kThumbprint});
  EXPECT_TRUE(again) << again.error().Text();
}

}  // namespace
}  // namespace veltrin::storage
