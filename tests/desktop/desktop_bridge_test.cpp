// A real Desktop in front of a bridge whose job reports every 50 ms: a
// refused command with a long list of protocols comes back while the journal
// is still busy, the job goes on, and the refusal reaches "journal.json" as
// one entry in one write, however long its list; a credential store that
// waits for the user holds up neither the job, nor a status request, nor the
// page's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "bridge/jobs_fixture.hpp"
#include "core/files_fault.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_settings.hpp"
#include "desktop/journal.hpp"
#include "exchange/item_ids.hpp"
#include "fakes/eventually.hpp"
#include "fakes/memory_credentials.hpp"
#include "stored_journal.hpp"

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

  // The journal's refusals of "sendProt" on a busy bridge.
  std::vector<DesktopEntry> refusals() {
    std::vector<DesktopEntry> out;
    for (auto& e : desktop->GetState().Journal) {
      if (e.NotStarted && e.Command == "sendProt" && e.Text.ends_with(errBusyText)) out.push_back(std::move(e));
    }
    return out;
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
  // One entry for the whole list: the command, the count, the first ids and
  // the reason.
  // Waited for until it comes, counted once it has: more entries than one
  // must fail at once, not when the wait gives up.
  EXPECT_TRUE(Eventually([&] { return !refusals().empty(); }, "the refusal in the journal"));
  const auto refused = refusals();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].Text,
            "Не запущено протоколов: 1000 (1, 2, 3, 4, 5, 6, 7, 8, 9, 10 и ещё 990): " + std::string(errBusyText));
  EXPECT_EQ(refused[0].Level, "warning");
  EXPECT_TRUE(refused[0].BatchID.empty());
  EXPECT_EQ(desktop->GetState().Journal.size(), 1u);
  const auto steps = files::fault::Steps();
  files::fault::Disarm();
  // One record appended to the journal's log, and journal.json not
  // rewritten.
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(),
                          [](const std::string& s) { return s.starts_with("sync ") && s.ends_with("/journal.log"); }),
            1);
  EXPECT_EQ(
      std::count_if(steps.begin(), steps.end(), [](const std::string& s) { return s.ends_with("/journal.json"); }), 0);
  stopRunningJob(*b);
}

// A write job stopped halfway may have changed FGIS: whatever its command,
// its entry is an uncertain outcome that the bounds keep, as a protocol of a
// stopped batch is; a stopped read job is a plain warning the bounds take.
TEST_F(RefusalJournal, AStoppedWriteJobIsJudgedUncertainWhateverItsCommand) {
  const std::pair<std::string, bool> cases[] = {
      {"sendOtherData", true}, {"updateAddress", true}, {"importSI", true}, {"getStaff", false}, {"getDrafts", false},
  };
  auto b = Connected();
  for (const auto& [command, writes] : cases) {
    ASSERT_TRUE(b->Send(R"({"cmd":")" + command + R"(","messID":"m","list":["vocation-1"]})"));
    auto first = b->Next();
    ASSERT_TRUE(first) << command;
    stopRunningJob(*b);
  }
  const auto stopped = [&] {
    std::map<std::string, DesktopEntry> out;
    for (auto& e : desktop->GetState().Journal) {
      if (e.Text == "Задание остановлено. Проверьте уже выполненные действия") out[e.Command] = std::move(e);
    }
    return out;
  };
  auto entries = stopped();
  for (const auto& [command, writes] : cases) {
    ASSERT_TRUE(entries.contains(command)) << command;
    EXPECT_EQ(entries[command].Uncertain, writes) << command;
    EXPECT_EQ(entries[command].Level, "warning") << command;
    // What it was about, so that only an outcome for the same records
    // settles it.
    Message job;
    job.Set("cmd", command);
    job.Set("list", json::Array{json::Value("vocation-1")});
    EXPECT_EQ(entries[command].Subject, jobSubject(command, job)) << command;
    EXPECT_EQ(entries[command].Subject.empty(), !writes) << command;
  }
  std::vector<Event> settled;
  for (size_t i = 0; i < kJournalMaxEntries; ++i) {
    Event ev;
    ev.Command = "getEquipments";
    ev.OperationID = "later" + std::to_string(i);
    ev.Level = "success";
    ev.Text = "Готово";
    settled.push_back(std::move(ev));
  }
  desktop->recordBridgeEvents(settled);
  entries = stopped();
  for (const auto& [command, writes] : cases) EXPECT_EQ(entries.contains(command), writes) << command;
}

// The figures: how long the refusal of 1,000 protocols takes with real
// journal writes, and whether a job that journals its progress survives it.
TEST_F(RefusalJournal, AJobReportingEveryFiftyMillisecondsSurvivesALongRefusal) {
  percent = true;
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m"})"));
  ASSERT_TRUE(b->Next());

  for (size_t round = 1; round <= 3; ++round) {
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(b->Send(sendProtOf(1000)));
    int ticks = 0;
    auto m = untilRefusal(*b, ticks);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(m);
    EXPECT_EQ(Text(*m, "mess"), errBusyText);
    EXPECT_TRUE(Eventually([&] { return refusals().size() >= round; }, "the refusal in the journal"));
    ASSERT_EQ(refusals().size(), round);
    for (int i = 0; i < 3; ++i) {
      auto tick = b->Next();
      ASSERT_TRUE(tick);
      EXPECT_EQ(Cmd(*tick), "editMessage");
    }
    std::printf("refusal of 1000 protocols, round %zu: answered after %lld ms\n", round,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    RecordProperty("refusal_ms_" + std::to_string(round),
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
  EXPECT_EQ(served->Status().activeJobs, 1);
  stopRunningJob(*b);
}

// A "sendProt" batch that reports a result for each of its protocols every
// 2 ms, then keeps reporting progress until it is stopped.
Script batch() {
  return [](Session&, const Context& ctx, const Message& message, const Emit& emit,
            const recordImportFunc&) -> veltrin::Status {
    if (Cmd(message) == "sendProt") {
      for (int64_t id : protocolIDs(memberOf(message, "list"))) {
        if (ctx.Done()) return ctx.Check();
        Message r;
        r.Set("cmd", "protocolResult");
        r.Set("id", intValue(id));
        r.Set("ok", true);
        r.Set("message", "Черновик создан");
        emit(r);
        (void)ctx.Sleep(std::chrono::milliseconds(2));
      }
    }
    for (int n = 1; !ctx.Done(); ++n) {
      Message m;
      m.Set("cmd", "editMessage");
      m.Set("messID", "m");
      m.Set("mess", "шаг " + std::to_string(n));
      emit(m);
      (void)ctx.Sleep(std::chrono::milliseconds(50));
    }
    return ctx.Check();
  };
}

// The figures: a second tab's "sendProt" of 100,000 protocols, refused while
// a batch runs, is one journal entry; the batch's results and the entries
// before it stay, "journal.json" stays within its bound, and the page's
// state is read well within its poll interval of 1 s.
TEST_F(RefusalJournal, ARefusalOfAHundredThousandProtocolsCostsTheJournalOneEntry) {
  SetScript(batch());
  std::vector<Event> earlier;
  for (int i = 0; i < 150; ++i) {
    Event ev;
    ev.Server = "https://lab.example.ru";
    ev.Command = "getStaff";
    ev.OperationID = "EARLIER" + std::to_string(i);
    ev.Level = "success";
    ev.Text = "Список сотрудников получен";
    earlier.push_back(ev);
  }
  desktop->recordBridgeEvents(earlier);

  auto running = Connected();
  ASSERT_TRUE(running->Send(R"({"cmd":"sendProt","list":[)" + [] {
    std::string list;
    for (int id = 900001; id <= 900040; ++id) list += (list.empty() ? "" : ",") + std::to_string(id);
    return list;
  }() + R"(],"messID":"m"})"));
  const auto results = [&] {
    const auto log = desktop->GetState().Journal;
    return size_t(std::count_if(log.begin(), log.end(),
                                [](const DesktopEntry& e) { return e.ProtocolID > 900000 && e.Level == "success"; }));
  };
  EXPECT_TRUE(Eventually([&] { return results() == 40; }, "the running batch's 40 results in the journal"));

  auto second = Connected();
  ASSERT_TRUE(second->Send(sendProtOf(100000)));
  auto refusal = second->Next();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(Text(*refusal, "mess"), errBusyText);
  EXPECT_TRUE(Eventually([&] { return !refusals().empty(); }, "the refusal in the journal"));
  ASSERT_EQ(refusals().size(), 1u);
  EXPECT_TRUE(refusals()[0].Text.starts_with("Не запущено протоколов: 100000 (1, 2, 3,")) << refusals()[0].Text;

  // The page's state, read as it polls.
  std::chrono::steady_clock::duration slowest{};
  DesktopState state;
  for (int i = 0; i < 20; ++i) {
    const auto began = std::chrono::steady_clock::now();
    state = desktop->GetState();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - began);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(slowest).count();
  EXPECT_EQ(state.Journal.size(), 150u + 40u + 1u);
  EXPECT_EQ(results(), 40u);
  EXPECT_EQ(std::count_if(state.Journal.begin(), state.Journal.end(),
                          [](const DesktopEntry& e) { return e.ID.starts_with("EARLIER"); }),
            150);
  EXPECT_LT(ms, 1000) << "the page polls every second";
  const auto bytes = StoredJournalBytes((dir_.path() / "VeltrinQuillon").string());
  EXPECT_LE(bytes, kJournalMaxBytes + 3);
  std::printf(
      "refusal of 100000 protocols while a batch runs: journal.json %llu bytes, %zu entries; "
      "GetState at most %lld us\n",
      static_cast<unsigned long long>(bytes), state.Journal.size(), static_cast<long long>(us));
  RecordProperty("journal_bytes", int(bytes));
  RecordProperty("get_state_us", int(us));
  ASSERT_TRUE(running->Send(R"({"cmd":"stop"})"));
  EXPECT_TRUE(Eventually([&] { return served->Status().activeJobs == 0; }, "the stopped job's end"));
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
      if (holdPut) {
        entered.set_value();
        released.wait();
      }
      return put(key, password);
    };
    auto get = secrets.get;
    secrets.get = [this, get](std::string_view key) {
      if (holdGet.exchange(false)) {
        entered.set_value();
        released.wait();
      }
      return get(key);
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

  // Whether the store's put waits, and whether its next get does.
  bool holdPut = true;
  std::atomic<bool> holdGet{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
};

DesktopSettings authenticatedProxy(std::string password) {
  DesktopSettings proxied;
  proxied.ProxyEnabled = true;
  proxied.ProxyAuth = true;
  proxied.ProxyHost = "127.0.0.1";
  proxied.ProxyPort = "3128";
  proxied.ProxyUsername = "u";
  proxied.ProxyPassword = std::move(password);
  return proxied;
}

// A store whose get waits until the test lets it go: each operation that
// reads the stored proxy password (the listener's start, a settings save
// and a proxy check without a typed password) leaves the page's state, the
// job's messages and a status request flowing meanwhile.
class BlockingGet : public SlowKeyring, public ::testing::WithParamInterface<std::string> {};

TEST_P(BlockingGet, ThePageAndTheJobAreServedWhileTheStoredPasswordIsRead) {
  holdPut = false;
  percent = true;  // every message of the job is journaled too
  // Connected before the proxy (which nobody serves) is set.
  auto b = connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m"})"));
  ASSERT_TRUE(b->Next());
  ASSERT_TRUE(desktop->SaveSettings(authenticatedProxy("p")));
  ASSERT_EQ(store_.Secrets().size(), 1u);

  holdGet = true;
  std::promise<veltrin::Status> done;
  std::thread reading([&] {
    const std::string op = GetParam();
    if (op == "RetryListener") done.set_value(desktop->RetryListener());
    if (op == "SaveSettings") done.set_value(desktop->SaveSettings(authenticatedProxy("")));
    if (op == "CheckProxy") done.set_value(desktop->CheckProxy(Context::Background(), authenticatedProxy("")));
  });
  entered.get_future().wait();

  // The store still waits: the page's state comes back, the status request
  // is answered and the job keeps reporting.
  auto state = std::async(std::launch::async, [&] { return desktop->GetState(); });
  const bool answered = state.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "GetState waited for the credential store";
  ASSERT_TRUE(b->Send(R"({"cmd":"getStatus","attemptId":"s"})"));
  std::optional<Message> m;
  while ((m = b->Next(std::chrono::seconds(5))) && Cmd(*m) == "editMessage") {}
  EXPECT_TRUE(m && Cmd(*m) == "changeStatus") << "no answer to the status request";
  for (int i = 0; answered && i < 3; ++i) {
    auto tick = b->Next(std::chrono::seconds(5));
    EXPECT_TRUE(tick && Cmd(*tick) == "editMessage");
  }
  if (answered) {
    EXPECT_EQ(state.get().Bridge.activeJobs, 1);
  }

  release.set_value();
  reading.join();
  auto result = done.get_future().get();
  if (GetParam() != "CheckProxy") {
    EXPECT_TRUE(result) << result.error().Text();
  }
  EXPECT_TRUE(desktop->GetState().Settings.ProxyPasswordSaved);
  EXPECT_NE(served->currentConfig().Proxy.find("u:p@127.0.0.1:3128"), std::string::npos);
  stopRunningJob(*b);
}

INSTANTIATE_TEST_SUITE_P(Reads, BlockingGet, ::testing::Values("RetryListener", "SaveSettings", "CheckProxy"),
                         [](const auto& info) { return info.param; });

TEST_F(SlowKeyring, AJobAndAStatusRequestAreServedWhileThePasswordIsStored) {
  auto b = connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"getDrafts","messID":"m"})"));
  ASSERT_TRUE(b->Next());

  const DesktopSettings proxied = authenticatedProxy("p");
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
