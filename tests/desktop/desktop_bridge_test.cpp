// A real Desktop in front of a bridge whose job reports every 50 ms: a
// refused command with a long list of protocols comes back while the journal
// is still busy, the job goes on, and the turned-away protocols reach
// "journal.json" in one write; a settings save whose credential store waits
// for the user holds up neither the job nor a status request.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "bridge/jobs_fixture.hpp"
#include "core/files_fault.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_settings.hpp"
#include "fakes/eventually.hpp"
#include "fakes/memory_credentials.hpp"

namespace veltrin::quillon::testing {
namespace {

using veltrin::testing::Eventually;

// A job that sends a progress text every 50 ms until it is stopped; with
// `percent` set the texts carry a percentage, so each is a journal event too.
Script ticking(const std::atomic<bool>& percent) {
  return [&percent](Session&, const Context& ctx, const Message&, const Emit& emit,
                    const recordImportFunc&) -> veltrin::Status {
    for (int n = 1; !ctx.Done(); ++n) {
      Message m;
      m.Set("cmd", "editMessage");
      m.Set("messID", "m");
      m.Set("mess", "шаг " + std::to_string(n));
      if (percent) m.Set("proc", intValue(n % 100));
      emit(m);
      (void)ctx.Sleep(std::chrono::milliseconds(50));
    }
    return ctx.Check();
  };
}

std::string sendProtOf(int count) {
  std::string m = R"({"cmd":"sendProt","attemptId":"r","list":[)";
  for (int id = 1; id <= count; ++id) {
    if (id > 1) m += ',';
    m += std::to_string(id);
  }
  return m + "]}";
}

class RefusalJournal : public JobsTest {
 protected:
  void SetUp() override {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:0";
    auto made = newDesktopWithSecrets((dir_.path() / "VeltrinQuillon").string(), config, newProxySecretStore(store_));
    ASSERT_TRUE(made) << made.error().Text();
    desktop = std::move(*made);
    Desktop* d = desktop.get();
    configure = [d](BridgeConfig& c) {
      c.OnEvent = [d](const Event& ev) { d->recordBridgeEvent(ev); };
      c.OnEvents = [d](const std::vector<Event>& evs) { d->recordBridgeEvents(evs); };
    };
    StartBridge();
    SetScript(ticking(percent));
    served = bridge.get();
  }
  void TearDown() override {
    bridge.reset();
    desktop.reset();
  }

  size_t notStarted() {
    const auto log = desktop->GetState().Journal;
    return size_t(std::count_if(log.begin(), log.end(), [](const DesktopEntry& e) {
      return e.NotStarted && e.Command == "sendProt" && e.Text == errBusyText;
    }));
  }

  // The batch of the newest journal entry and its number of entries.
  std::pair<std::string, size_t> newestBatch() {
    const auto log = desktop->GetState().Journal;
    if (log.empty()) return {};
    const std::string batch = log.front().BatchID;
    return {batch,
            size_t(std::count_if(log.begin(), log.end(), [&](const DesktopEntry& e) { return e.BatchID == batch; }))};
  }

  // Reads the job's progress texts up to the refusal; their number in `ticks`.
  static std::optional<Message> untilRefusal(Browser& b, int& ticks) {
    while (auto m = b.Next()) {
      if (Cmd(*m) != "editMessage") return m;
      ++ticks;
    }
    return std::nullopt;
  }

  // Stops the job and checks that it was still running and that the
  // connection is still open.
  void stopRunningJob(Browser& b) {
    ASSERT_TRUE(b.Send(R"({"cmd":"stop"})"));
    std::optional<Message> m;
    while ((m = b.Next()) && Text(*m, "mess").starts_with("шаг ")) {}
    ASSERT_TRUE(m);
    EXPECT_EQ(Text(*m, "mess"), "Задание остановлено. Проверьте уже выполненные действия");
    EXPECT_TRUE(b.Drain().empty());
    EXPECT_TRUE(Eventually([&] { return served->Status().activeJobs == 0; }, "the stopped job's end"));
  }

  std::atomic<bool> percent{false};
  Bridge* served = nullptr;  // the bridge the browsers use
  fakes::MemoryCredentialStore store_;
  std::unique_ptr<Desktop> desktop;
};

TEST_F(RefusalJournal, TheRefusalDoesNotWaitForTheJournal) {
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m"})"));
  auto first = b->Next();
  ASSERT_TRUE(first);
  ASSERT_EQ(Cmd(*first), "editMessage");

  files::fault::Reset();
  // Nothing can be journaled while the Desktop lock is held here.
  desktop->whileLockedForTesting([&](const std::vector<DesktopEntry>& journal) {
    ASSERT_TRUE(b->Send(sendProtOf(1000)));
    int ticks = 0;
    auto m = untilRefusal(*b, ticks);
    ASSERT_TRUE(m) << "no refusal while the journal was busy";
    EXPECT_EQ(Cmd(*m), "error");
    EXPECT_EQ(Text(*m, "mess"), errBusyText);
    EXPECT_EQ(Text(*m, "attemptId"), "r");
    // The job keeps reporting on the same connection meanwhile.
    for (int i = 0; i < 3; ++i) {
      auto tick = b->Next();
      ASSERT_TRUE(tick);
      EXPECT_EQ(Cmd(*tick), "editMessage");
    }
    EXPECT_TRUE(journal.empty());
  });
  EXPECT_TRUE(Eventually([&] { return notStarted() == 1000; }, "1000 not-started entries in the journal"));
  const auto steps = files::fault::Steps();
  files::fault::Disarm();
  EXPECT_EQ(
      std::count_if(steps.begin(), steps.end(),
                    [](const std::string& s) { return s.starts_with("rename ") && s.ends_with("/journal.json"); }),
      1);
  stopRunningJob(*b);
}

// The figures: how long the refusal of 1,000 protocols takes with real
// journal writes, and whether a job that journals its progress survives it.
TEST_F(RefusalJournal, AJobReportingEveryFiftyMillisecondsSurvivesALongRefusal) {
  percent = true;
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m"})"));
  ASSERT_TRUE(b->Next());

  std::string lastBatch;
  for (int round = 1; round <= 3; ++round) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(b->Send(sendProtOf(1000)));
    int ticks = 0;
    auto m = untilRefusal(*b, ticks);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(m);
    EXPECT_EQ(Text(*m, "mess"), errBusyText);
    EXPECT_TRUE(Eventually(
        [&] {
          auto [batch, count] = newestBatch();
          if (batch == lastBatch || count != 1000) return false;
          lastBatch = batch;
          return true;
        },
        "the refused protocols in the journal"));
    for (int i = 0; i < 3; ++i) {
      auto tick = b->Next();
      ASSERT_TRUE(tick);
      EXPECT_EQ(Cmd(*tick), "editMessage");
    }
    std::printf("refusal of 1000 protocols, round %d: answered after %lld ms\n", round,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("refusal_ms_" + std::to_string(round),
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_EQ(served->Status().activeJobs, 1);
  stopRunningJob(*b);
}

// A credential store whose put waits until the test lets it go, as a locked
// keyring does while it asks the user.
class SlowKeyring : public RefusalJournal {
 protected:
  void SetUp() override {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:0";
    proxySecretStore secrets = newProxySecretStore(store_);
    auto put = secrets.put;
    secrets.put = [this, put](std::string_view key, std::string_view password) {
      entered.set_value();
      released.wait();
      return put(key, password);
    };
    auto made = newDesktopWithSecrets((dir_.path() / "VeltrinQuillon").string(), config, std::move(secrets));
    ASSERT_TRUE(made) << made.error().Text();
    desktop = std::move(*made);
    StartBridge();
    SetScript(ticking(percent));
    // The Desktop works on the bridge the browsers use.
    ASSERT_TRUE(desktop->bridgeForTesting().Close());
    served = bridge.get();
    desktop->replaceBridgeForTesting(std::move(bridge));
  }
  void TearDown() override { desktop.reset(); }

  std::unique_ptr<Browser> connected() {
    auto b = std::make_unique<Browser>(fakes::BridgeClientOptions{
        .address = served->Status().address, .origins = {"https://" + std::string(settings::kWebDomain)}});
    EXPECT_EQ(b->client.HTTPStatus(), 101);
    EXPECT_TRUE(b->Send(ConnectMessage()));
    auto reply = b->Next();
    EXPECT_TRUE(reply && Cmd(*reply) == "changeStatus" && asBool(memberOf(*reply, "connect")) == true);
    return b;
  }

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

TEST_F(SlowKeyring, AJobAndAStatusRequestAreServedWhileThePasswordIsStored) {
  auto b = connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m"})"));
  ASSERT_TRUE(b->Next());

  DesktopSettings proxied;
  proxied.ProxyEnabled = true;
  proxied.ProxyAuth = true;
  proxied.ProxyHost = "127.0.0.1";
  proxied.ProxyPort = "3128";
  proxied.ProxyUsername = "u";
  proxied.ProxyPassword = "p";
  std::promise<veltrin::Status> saved;
  std::thread saving([&] { saved.set_value(desktop->SaveSettings(proxied)); });
  entered.get_future().wait();

  // The store is still waiting: the status request is answered, the job
  // keeps reporting, and the page's state can be read.
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus","attemptId":"s"})"));
  std::optional<Message> m;
  while ((m = b->Next()) && Cmd(*m) == "editMessage") {}
  ASSERT_TRUE(m);
  EXPECT_EQ(Cmd(*m), "changeStatus");
  EXPECT_EQ(Text(*m, "attemptId"), "s");
  EXPECT_EQ(asBool(memberOf(*m, "connect")), true);
  for (int i = 0; i < 3; ++i) {
    auto tick = b->Next();
    ASSERT_TRUE(tick);
    EXPECT_EQ(Cmd(*tick), "editMessage");
  }
  EXPECT_EQ(desktop->GetState().Bridge.activeJobs, 1);

  release.set_value();
  saving.join();
  auto result = saved.get_future().get();
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(desktop->GetState().Settings.ProxyPasswordSaved);
  EXPECT_EQ(store_.Secrets().size(), 1u);
  const std::string proxy = served->currentConfig().Proxy;
  EXPECT_NE(proxy.find("@127.0.0.1:3128"), std::string::npos) << proxy;
  stopRunningJob(*b);
}

}  // namespace
}  // namespace veltrin::quillon::testing
