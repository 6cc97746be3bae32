// A bridge on a kernel-chosen loopback port whose decoded messages go to a
// stand-in dispatcher, and browsers that connect to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/bridge.hpp"
#include "core/build_settings.hpp"
#include "fakes/bridge_client.hpp"

namespace veltrin::quillon::testing {

inline std::string makerOrigin() { return "https://" + std::string(settings::kWebDomain); }

struct Dispatched {
  std::shared_ptr<bridgePeer> peer;
  Message message;
};

class BridgeTest : public ::testing::Test {
 protected:
  ~BridgeTest() override { bridge.reset(); }

  // Builds and starts the bridge; `config` may set anything but the hooks.
  void StartBridge(BridgeConfig config = {}) {
    MakeBridge(std::move(config));
    auto started = bridge->Start();
    ASSERT_TRUE(started) << started.error().Text();
    address = bridge->Status().address;
  }

  void MakeBridge(BridgeConfig config = {}) {
    if (config.Address.empty()) config.Address = "127.0.0.1:0";
    config.DisableProxyFromEnvironment = true;
    config.OnChange = [this](const BridgeStatus&) {
      std::lock_guard lock(mu_);
      ++changes_;
      cv_.notify_all();
    };
    bridge = NewBridge(std::move(config));
    bridge->dispatch = [this](const std::shared_ptr<bridgeRun>&, const std::shared_ptr<bridgePeer>& peer,
                              Message message) {
      if (onDispatch) onDispatch();
      std::lock_guard lock(mu_);
      dispatched_.push_back({peer, std::move(message)});
      cv_.notify_all();
    };
  }

  fakes::BridgeClientOptions Browser() const { return {.address = address, .origins = {makerOrigin()}}; }

  // A browser that is upgraded and registered.
  std::unique_ptr<fakes::BridgeClient> Connect(fakes::BridgeClientOptions options) {
    int before = bridge->Status().browsers;
    auto browser = std::make_unique<fakes::BridgeClient>(std::move(options));
    EXPECT_EQ(browser->HTTPStatus(), 101);
    EXPECT_TRUE(WaitBrowsers(before + 1));
    return browser;
  }
  std::unique_ptr<fakes::BridgeClient> Connect() { return Connect(Browser()); }

  // Waits for the bridge's status (told through OnChange) to show `n` browsers.
  bool WaitBrowsers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      lock.unlock();
      bool ok = bridge->Status().browsers == n;
      lock.lock();
      return ok;
    });
  }

  std::optional<Dispatched> NextDispatched(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !dispatched_.empty(); })) return std::nullopt;
    auto d = std::move(dispatched_.front());
    dispatched_.pop_front();
    return d;
  }

  // The peer of a browser, found by having it send an object.
  std::shared_ptr<bridgePeer> PeerOf(fakes::BridgeClient& browser) {
    EXPECT_TRUE(browser.SendText(R"({"cmd":"hello"})"));
    auto d = NextDispatched();
    EXPECT_TRUE(d.has_value());
    return d ? d->peer : nullptr;
  }

  int Changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }

  std::unique_ptr<Bridge> bridge;
  std::string address;
  std::function<void()> onDispatch;  // runs on the bridge's I/O thread

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Dispatched> dispatched_;
  int changes_ = 0;
};

}  // namespace veltrin::quillon::testing
