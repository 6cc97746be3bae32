// A bridge with its real command table over a loopback laboratory server and
// FGIS (TLS, the real connectSession), stand-in job handlers that run what
// the test scripts, a recording OnEvent, and browsers that speak in parsed
// messages.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/build_settings.hpp"
#include "fakes/bridge_client.hpp"
#include "fakes/eventually.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/message.hpp"

namespace veltrin::quillon::testing {

using Script =
    std::function<veltrin::Status(Session&, const Context&, const Message&, const Emit&, const recordImportFunc&)>;

inline Message Parse(std::string_view text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v) << text;
  const Message* m = v ? asObject(&*v) : nullptr;
  return m ? *m : Message{};
}

inline std::string Cmd(const Message& m) { return sessionText(memberOf(m, "cmd")); }
inline std::string Text(const Message& m, std::string_view key) { return sessionText(memberOf(m, key)); }

// One browser connection that reads whole messages as objects.
class Browser {
 public:
  explicit Browser(fakes::BridgeClientOptions options) : client(std::move(options)) {}

  bool Send(std::string_view json) { return client.SendText(json); }
  std::optional<Message> Next(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto text = client.Read(timeout);
    if (!text) return std::nullopt;
    return Parse(*text);
  }
  // The "cmd" of every message up to and including the first of `cmd`.
  std::vector<std::string> Until(std::string_view cmd, std::vector<Message>* seen = nullptr) {
    std::vector<std::string> cmds;
    while (auto m = Next()) {
      cmds.push_back(Cmd(*m));
      if (seen) seen->push_back(*m);
      if (cmds.back() == cmd) break;
    }
    return cmds;
  }
  // Sends a command the bridge does not know and reads up to its refusal:
  // everything the connection got before it.
  std::vector<Message> Drain() {
    EXPECT_TRUE(Send(R"({"cmd":"marker"})"));
    std::vector<Message> seen;
    while (auto m = Next()) {
      if (Cmd(*m) == "error" && Text(*m, "mess") == "неизвестная команда Quillon") return seen;
      seen.push_back(*m);
    }
    ADD_FAILURE() << "no reply to the marker";
    return seen;
  }

  fakes::BridgeClient client;
};

class JobsTest : public ::testing::Test {
 protected:
  JobsTest() : lab_(ca_), fgis_(ca_) {}
  ~JobsTest() override { bridge.reset(); }

  void SetUp() override { StartBridge(); }

  void StartBridge() {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Root = dir_.path().string();
    config.Address = "127.0.0.1:0";
    config.FGISBase = fgis_.Base();
    config.CAFile = ca_.WriteCAFile(dir_.path());
    config.DisableProxyFromEnvironment = true;
    config.AllowedOrigins = {lab_.http().URL()};
    config.OnEvent = [this](const Event& ev) {
      std::lock_guard lock(mu_);
      events_.push_back(ev);
      cv_.notify_all();
    };
    auto run = [this](Session& s, const Context& ctx, const Message& m, const Emit& emit,
                      const recordImportFunc& record) -> veltrin::Status {
      Script current;
      {
        std::lock_guard lock(mu_);
        current = script;
      }
      if (!current) return {};
      return current(s, ctx, m, emit, record);
    };
    JobHandlers handlers{
        .directories = run,
        .protocols = [run](Session& s, const Context& ctx, const Message& m,
                           const Emit& emit) { return run(s, ctx, m, emit, [](const equipmentImportResult&) {}); },
        .other = [run](Session& s, const Context& ctx, const Message& m,
                       const Emit& emit) { return run(s, ctx, m, emit, [](const equipmentImportResult&) {}); },
    };
    if (configure) configure(config);
    bridge = standIns ? NewBridge(std::move(config), std::move(handlers)) : NewBridge(std::move(config));
    bridge->clock = clock;
    if (connectDeadline.count() > 0) bridge->connectDeadline = connectDeadline;
    auto started = bridge->Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script = std::move(s);
  }

  std::unique_ptr<Browser> Open() {
    int before = bridge->Status().browsers;
    auto b = std::make_unique<Browser>(fakes::BridgeClientOptions{
        .address = bridge->Status().address, .origins = {"https://" + std::string(settings::kWebDomain)}});
    EXPECT_EQ(b->client.HTTPStatus(), 101);
    WaitFor([&] { return bridge->Status().browsers == before + 1; });
    return b;
  }

  std::string ConnectMessage(std::string_view attempt = "") const {
    std::string m = R"({"cmd":"connect","version":"9.0.0960","api":")" + lab_.API() +
                    R"(","head":{"auth":"lab-token"},"code":")" + fakes::ConnectCode(fakes::FGISServer::DefaultCode()) +
                    "\"";
    if (!attempt.empty()) m += R"(,"attemptId":")" + std::string(attempt) + "\"";
    return m + "}";
  }

  // A browser with a session.
  std::unique_ptr<Browser> Connected() {
    auto b = Open();
    EXPECT_TRUE(b->Send(ConnectMessage()));
    auto reply = b->Next();
    EXPECT_TRUE(reply && Cmd(*reply) == "changeStatus" && asBool(memberOf(*reply, "connect")) == true)
        << (reply ? encodeJSON(json::Value(*reply)) : "nothing");
    return b;
  }

  // Waits (up to 60 s: the thread sanitizer's runs use it too) until `done`
  // holds; a failure names `what`.
  void WaitFor(const std::function<bool()>& done, std::string_view what = "the bridge's state") {
    ASSERT_TRUE(veltrin::testing::Eventually(done, what, std::chrono::seconds(60)));
  }
  // Until every admitted job has sent its last message.
  void WaitDelivered() {
    WaitFor([&] { return bridge->viewForTesting().delivering == 0; }, "every job's last message");
  }

  // Until no status check is in flight.
  void WaitChecked() {
    WaitFor([&] { return !bridge->viewForTesting().statusChecking; }, "the status checks to end");
  }

  // The events so far once the job's final event (or `count` events) came.
  std::vector<Event> WaitEvents(const std::function<bool(const std::vector<Event>&)>& done) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done(events_); }))
        << "events so far: " << events_.size();
    return events_;
  }
  static bool HasFinal(const std::vector<Event>& evs) {
    for (const auto& e : evs) {
      if (e.ProtocolID == 0 && e.ExternalID == 0 && e.Level != "info" && e.Level != "progress") return true;
    }
    return false;
  }
  std::vector<Event> WaitFinal() { return WaitEvents(HasFinal); }
  // Until `n` jobs have begun (handed their start event).
  void WaitStarted(size_t n = 1) {
    WaitEvents([n](const std::vector<Event>& evs) {
      return size_t(std::count_if(evs.begin(), evs.end(), [](const Event& e) { return e.Level == "info"; })) >= n;
    });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::LabServer lab_;
  fakes::FGISServer fgis_;
  std::unique_ptr<Bridge> bridge;
  bool standIns = true;  // false: the product's handler table
  // Changes the configuration last, before the bridge is built.
  std::function<void(BridgeConfig&)> configure;
  Script script;                                   // guarded by mu_
  std::function<bridgeClock::time_point()> clock;  // the bridge's own when empty
  std::chrono::milliseconds connectDeadline{0};    // the bridge's own when 0

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Requests one FGIS route of the fake through the session, so that the
// job's recorder captures it.
inline veltrin::Status RequestFGIS(Session& s, const Context& ctx, std::string_view route) {
  json::Value out;
  return s.FGIS(ctx, "GET", route, nullptr, intoValue(out));
}

}  // namespace veltrin::quillon::testing
