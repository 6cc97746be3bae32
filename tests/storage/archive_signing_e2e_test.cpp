// Signing over the stand-in signing tools, their loopback time-stamp
// authority and the enhancement fakes: the crypto server of the custom
// method, and the laboratory server's relay of the "veltrin" method, which
// refuses any device token but this profile's.
#include <future>

#include <gtest/gtest.h>

#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/enhance_server.hpp"
#include "fakes/storage_peers.hpp"
#include "fakes/test_ca.hpp"
#include "signature/csp_tree.hpp"
#include "signature/enhance.hpp"
#include "storage/app.hpp"

namespace veltrin::storage {
namespace {

using fakes::ArchiveServer;

// Every test gets a fresh tree, certificate and App. Members are destroyed in reverse order, so
// app goes first and client, ca and tree outlive it; the enhancement callbacks reach client
// through the captured fixture, so keep app last.
class SigningEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thumb = tree.Issue();
    tsa = *csp::TimeStampAuthority::FromHome(tree.home().string());
    auto http = net::Client::New({.extraCAFile = ca.WriteCAFile(tree.root())});
    // A failed ASSERT in SetUp makes gtest skip the test body, so no test runs without a client.
    ASSERT_TRUE(http) << http.error().Text();
    client.emplace(signature::enhancementClient{.http = *http});

    platform::KnownFolders::Environment env;
    // Home, programData and the profile all sit below the temporary tree, which keeps one test's
    // state apart from another's.
    env.home = tree.root() / "home";
    env.uid = getuid();
    platform::KnownFolders::MachineFolders machine;
    machine.programFiles = tree.programs();
    machine.programData = tree.root() / "programdata";
    std::filesystem::create_directories(env.home);
    std::filesystem::create_directories(machine.programData);
    profile = tree.root() / "profile";
    std::filesystem::create_directories(profile);
    app = App::New(profile, nullptr);
    app->WithEdition("archive").WithFolders(platform::KnownFolders(env, machine));
    auto enhancement = std::make_shared<fakes::SignatureEnhancement>();
    // Both callbacks dereference client when they are called, not now, so a timeout that a test
    // sets later still applies to its exchanges.
    enhancement->remote = [this](const Context& ctx, std::string_view endpoint, std::string_view code,
                                 std::string_view sig) {
      return signature::enhanceWithClient(ctx, *client, endpoint, code, sig, "");
    };
    enhancement->relayed = [this](const Context& ctx, std::string_view endpoint, std::string_view code,
                                  std::string_view token, std::string_view sig) {
      return signature::EnhanceAtVeltrin(ctx, *client, endpoint, code, token, sig);
    };
    // Just the enhancement peer is supplied; no signature provider is passed here, unlike in the
    // plain-file fixture of the sibling test.
    app->WithPeers({.enhancement = enhancement});
  }

  // The temporary stream closes at the end of the statement, so the JSON is on disk before the
  // next call. Each call replaces the whole file, hence callers pass complete settings.
  void Settings(const std::string& json) { std::ofstream(profile + "/settings.json") << json; }

  // The number also goes into the scan's bytes, so sets with different numbers hold different
  // scans. The package path is reused and overwritten by each import. A failed import is recorded
  // and yields an empty id.
  std::string Import(const std::string& number = "12") {
    fakes::PackageSpec spec{
        .number = number,
        .files = {{"protocol.pdf", "%PDF protocol", "", ""}, {"scan.pdf", "scan bytes " + number, "scan", ""}}};
    const std::string pkg = tree.root() / "set.zip";
    fakes::writePackage(pkg, spec);
    auto store = AppTestPeer(*app).archiveStore();
    EXPECT_TRUE(store) << store.error().Text();
    auto e = store->Import(pkg);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->ID : "";
  }

  // Signs the scan and checks the kept signature with both check methods.
  void SignAndCheck() {
    const std::string id = Import();
    auto doc = app->archive().SignArchiveScan(Context::Background(), id, "scan.pdf", {thumb});
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->Format, "cades-x-long-type-1");
    // The offline check runs first, then the online one, both on the signature path that the
    // signing returned.
    for (bool online : {false, true}) {
      auto v = online ? app->archive().VerifyArchiveSignatureOnline(Context::Background(), id, "scan.pdf", doc->Path)
                      : app->archive().VerifyArchiveSignature(Context::Background(), id, "scan.pdf", doc->Path);
      ASSERT_TRUE(v) << v.error().Text();
      EXPECT_EQ(v->state, "valid") << v->message;
    }
  }

  signature::testing::CspTree tree;
  fakes::TestCA ca;
  std::string thumb;
  std::shared_ptr<csp::TimeStampAuthority> tsa;
  std::optional<signature::enhancementClient> client;
  std::string profile;
  std::shared_ptr<App> app;
};

TEST_F(SigningEndToEndTest, CustomCryptoServer) {
  // The server has to exist before the settings are written, because its URL goes into them; the
  // access code must be the same in both places.
  fakes::EnhanceServer crypto(ca, tsa, "crypto-code");
  Settings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveSignatureMethod":"custom",)"
           R"("archiveCryptoServer":")" +
           crypto.URL() + R"(","archiveCryptoServerAccessCode":"crypto-code"})");
  SignAndCheck();
}

TEST_F(SigningEndToEndTest, ACryptoServerThatHoldsItsReplyFailsABulkOfTwentySetsAtOnce) {
  // The crypto server takes the connection and then never answers, or
  // answers a byte at a time: the first scan waits out the exchange's
  // limit, and every later one fails at once with its text, unsent.
  using namespace std::chrono_literals;
  // The batch below takes this limit through the callback. Twenty scans each waiting 1 s would end
  // in about 20 s, still inside the 60 s allowed, so the request count further down is what proves
  // that later scans were not sent.
  client->timeout = 1s;
  struct Case {
    const char* name;
    fakes::EnhanceReply reply;
    std::string text;
  } cases[] = {
      {"no reply", fakes::EnhanceReply::kSilent, "не удалось связаться с КриптоСервером"},
      {"head, then drips", fakes::EnhanceReply::kDripBody, "не удалось прочитать ответ КриптоСервера"},
      {"dripping head", fakes::EnhanceReply::kDripHead, "не удалось связаться с КриптоСервером"},
  };
  // Counts on across the cases, giving set numbers 1 to 60: the archive is kept between cases, and
  // a number is not used twice.
  int set = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts with no recorded requests, so the count of one belongs to
    // this case alone.
    fakes::EnhanceServer crypto(ca, tsa, "crypto-code");
    crypto.service().SetReply(c.reply);
    Settings(R"({"archiveEnabled":true,"archiveServer":"https://lab.example","archiveSignatureMethod":"custom",)"
             R"("archiveCryptoServer":")" +
             crypto.URL() + R"(","archiveCryptoServerAccessCode":"crypto-code"})");
    std::vector<std::string> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(Import(std::to_string(++set)));
    auto plan = app->archive().PlanArchiveScanSigning(Context::Background(), ids, {thumb});
    ASSERT_TRUE(plan) << plan.error().Text();
    // Each set holds two files, but protocol.pdf is not a scan to sign, so twenty sets give 20 and
    // not 40.
    ASSERT_EQ(plan->toSign, 20);
    // Run on another thread so that a hang shows up as a failed wait. The future's destructor
    // still waits for the task, so a failed ASSERT leaves this scope only when the batch has
    // ended.
    auto pending = std::async(std::launch::async,
                              [&] { return app->archive().SignArchiveScans(Context::Background(), plan->token); });
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto r = pending.get();
    // The batch as a whole succeeds even though all its scans fail; the failures are told row by
    // row.
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->results.size(), 20u);
    EXPECT_EQ(r->failed, 20);
    for (const auto& row : r->results) {
      EXPECT_EQ(row.status, "failed") << row.number;
      EXPECT_NE(row.message.find(c.text), std::string::npos) << row.number << ": " << row.message;
    }
    EXPECT_EQ(crypto.service().Requests().size(), 1u);
    for (const auto& id : ids) {
      // The entry is read again from the store, so this checks what was kept and not just what the
      // rows report.
      auto entry = AppTestPeer(*app).archiveStore()->Get(id);
      ASSERT_TRUE(entry);
      for (const auto& d : entry->Documents) EXPECT_FALSE(d.Local) << d.Path;
    }
  }
}

TEST_F(SigningEndToEndTest, RelayAtTheLaboratoryWithThisProfilesDeviceToken) {
  // The server's origin first, to learn this profile's device token for it.
  auto probe = std::make_unique<ArchiveServer>(ca);
  const std::string origin = "https://127.0.0.1:" + std::to_string(probe->http().port());
  std::string token;
  {
    // The lock is held for this block alone and is gone before the signing calls below.
    auto lock = AppTestPeer(*app).openSettingsLock(true);
    ASSERT_TRUE(lock);
    auto device = AppTestPeer(*app).archiveDevice(origin);
    ASSERT_TRUE(device) << device.error().Text();
    token = device->Token;
  }
  // If the two tokens were equal, the refusal below would prove nothing.
  ASSERT_NE(token, ArchiveServer::kToken);
  // The access code is the one both relays expect, which leaves the device token as the sole
  // difference between the refused and the accepted signing.
  Settings(R"({"archiveEnabled":true,"archiveServer":")" + origin + R"(","archiveAccessCode":")" +
           std::string(ArchiveServer::kCode) + R"(","archiveSignatureMethod":"veltrin"})");

  // A relay that expects another computer's token refuses this one.
  fakes::EnhanceService stranger(tsa, std::string(ArchiveServer::kCode), std::string(ArchiveServer::kToken));
  probe->Mount("enhance", stranger.AsHandler());
  const std::string id = Import();
  EXPECT_FALSE(app->archive().SignArchiveScan(Context::Background(), id, "scan.pdf", {thumb}));
  auto entry = AppTestPeer(*app).archiveStore()->Get(id);
  ASSERT_TRUE(entry);
  for (const auto& d : entry->Documents) EXPECT_FALSE(d.Local) << d.Path;

  fakes::EnhanceService relay(tsa, std::string(ArchiveServer::kCode), token);
  // Mounted under the same name to take the place of the refusing relay; the server and its port
  // stay, so the settings remain valid.
  probe->Mount("enhance", relay.AsHandler());
  // The same scan is signed again on purpose: a refused attempt must leave it open to a later one.
  auto doc = app->archive().SignArchiveScan(Context::Background(), id, "scan.pdf", {thumb});
  ASSERT_TRUE(doc) << doc.error().Text();
  auto v = app->archive().VerifyArchiveSignature(Context::Background(), id, "scan.pdf", doc->Path);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->state, "valid") << v->message;
}

}  // namespace
}  // namespace veltrin::storage
