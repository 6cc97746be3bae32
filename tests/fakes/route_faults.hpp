// Scripted trouble for the routes of the exchange fakes (LabServer and
// FGISServer): each route has a key, and a test queues faults on a key for
// the route's next requests.
//
//   auto gate = std::make_shared<fakes::Gate>();
//   fgis.Inject("POST api/v1/rpi/common/protocols", {.gate = gate, .after_apply = true});
//   ... start the job ...
//   ASSERT_TRUE(gate->WaitArrived());   // the draft exists now, the reply waits
//   kill(probe, SIGKILL);
//   gate->Release();
//
// A fault applies to the next `count` requests of its key (kAlways: every one
// until Clear); faults queued on one key are used in order. What one fault
// does, in this order: park the request at `gate` (before the fake applied it,
// or after with `after_apply`); answer `reply` without applying anything, or
// drop the connection without applying (`drop` kDropUnapplied), or apply and
// then drop the reply (kApplyThenDrop) or reset the connection in the middle
// of the reply's body (kResetMidBody); add `headers` to the reply; hold the
// reply back by `delay`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace veltrin::fakes {

// Holds requests on arrival until the test releases it. One gate may hold
// any number of requests; Release lets all of them (and later ones) go.
class Gate {
 public:
  // Until a request has reached the gate; false after `timeout`.
  bool WaitArrived(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return arrived_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  int arrived() const {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  bool released() const {
    std::lock_guard lock(mu_);
    return released_;
  }
  // Called by the fake when a request reaches the gate.
  void Arrive() {
    std::lock_guard lock(mu_);
    ++arrived_;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool released_ = false;
};

enum class Drop {
  kNone,
  kDropUnapplied,  // close the connection; nothing applied
  kApplyThenDrop,  // apply, then close without a reply
  kResetMidBody,   // apply, send half the reply's body, reset
};

struct RouteFault {
  static constexpr int kAlways = -1;
  int count = 1;
  std::optional<Reply> reply;  // any status and body, answered instead; nothing applied
  Drop drop = Drop::kNone;
  Headers headers;  // e.g. {"X-Request-ID", "r-1"}, {"Traceparent", "00-...-01"}
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> gate;
  bool after_apply = false;  // the gate holds the request after the fake applied it
};

namespace detail {

// The fault queues of one fake, by route key.
class FaultTable {
 public:
  void Inject(const std::string& key, RouteFault fault) {
    std::lock_guard lock(mu_);
    queues_[key].push_back(std::move(fault));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    queues_.clear();
  }
  // The fault for the next request of the first key (most specific first)
  // that has one; its count goes down.
  std::optional<RouteFault> Take(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    for (const auto& key : keys) {
      auto it = queues_.find(key);
      if (it == queues_.end() || it->second.empty()) continue;
      RouteFault f = it->second.front();
      if (it->second.front().count != RouteFault::kAlways && --it->second.front().count <= 0) {
        it->second.pop_front();
      }
      return f;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<RouteFault>> queues_;
};

// Serves one request under the faults of `keys`: `apply` makes the change
// and builds the answer.
Reply Serve(FaultTable& faults, const std::vector<std::string>& keys, std::function<Reply()> apply);

}  // namespace detail
}  // namespace veltrin::fakes
