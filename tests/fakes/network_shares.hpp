// A stand-in for the network-share layer: each share's connection state,
// the concurrent connections per server, and any code a test wants back.
//
//   auto shares = std::make_shared<fakes::FakeNetworkShares>();
//   shares->AddShare("\\\\srv\\share", "/tmp/t/share");           // reachable, not connected
//   shares->AddShare("\\\\srv\\admin", "/tmp/t/admin", "bob");    // already connected as bob
//   shares->QueueUserAnswer({.code = 1222, .text = "..."});       // next connectionUser answer
//   shares->QueueAddCode(1219);                                   // next add fails so
//   app->WithPeers({.networkShares = shares});
//   shares->MaxConnections("srv");                                // most connections at once
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "platform/network_shares.hpp"

namespace veltrin::fakes {

// Answers the share calls from a table keyed by lower-cased root, in which a share with a user set
// is connected. connectionUser, add and cancel first take the front of their own queue of scripted
// answers, whichever root was asked about, and fall back to the table when the queue is empty.
// Every change of a connection is followed by a recount that can raise the peak counts but never
// lowers them. One mutex covers the table, the queues and the counters, so a test may set up and
// inspect them while other threads make calls.
class FakeNetworkShares final : public platform::NetworkShares {
 public:
  // Adding a root again, in whatever letter case, overwrites its path and user. A share added as
  // connected counts towards the peaks at once.
  void AddShare(std::string_view root, std::string localPath, std::optional<std::string> connectedAs = std::nullopt) {
    std::lock_guard lock(mu_);
    share& s = shares_[key(root)];
    s.localPath = std::move(localPath);
    s.user = std::move(connectedAs);
    count();
  }
  void QueueUserAnswer(platform::ShareUser answer) {
    std::lock_guard lock(mu_);
    userAnswers_.push_back(std::move(answer));
  }
  // A queued 0 uses up its turn but lets that add go on to the table, so queueing 0 and then 1219
  // fails only the second add.
  void QueueAddCode(int code) {
    std::lock_guard lock(mu_);
    addCodes_.push_back(code);
  }
  void QueueCancelCode(int code) {
    std::lock_guard lock(mu_);
    cancelCodes_.push_back(code);
  }

  // Nullopt stands both for an unknown root and for a known share that is not connected.
  std::optional<std::string> ConnectedAs(std::string_view root) {
    std::lock_guard lock(mu_);
    auto it = shares_.find(key(root));
    if (it == shares_.end()) return std::nullopt;
    return it->second.user;
  }
  // Takes the bare server name, without backslashes. Asking about a server never connected to
  // stores a 0 for it, which is why the method is not const.
  int MaxConnections(std::string_view server) {
    std::lock_guard lock(mu_);
    return maxPerServer_[text::ToLower(server)];
  }
  // The most connections at once over every server.
  int MaxConnectionsAll() {
    std::lock_guard lock(mu_);
    return maxAll_;
  }
  int Adds() {
    std::lock_guard lock(mu_);
    return adds_;
  }
  int Cancels() {
    std::lock_guard lock(mu_);
    return cancels_;
  }
  std::string LastPassword() {
    std::lock_guard lock(mu_);
    return lastPassword_;
  }

  platform::ShareUser connectionUser(std::string_view root) override {
    std::lock_guard lock(mu_);
    // A scripted answer leaves the table as it is, so ConnectedAs may disagree with what the
    // caller was just told.
    if (!userAnswers_.empty()) {
      platform::ShareUser a = userAnswers_.front();
      userAnswers_.pop_front();
      return a;
    }
    auto it = shares_.find(key(root));
    if (it == shares_.end()) return {{}, platform::kNoNetOrBadPath, "сетевой путь не найден"};
    if (!it->second.user) return {{}, platform::kNotConnected, "не подключено"};
    return {*it->second.user, 0, {}};
  }

  platform::ShareOutcome add(std::string_view root, std::string_view login, std::string_view password) override {
    std::lock_guard lock(mu_);
    ++adds_;
    // Kept before the outcome is known, so a failed add also updates the password and the add
    // count.
    lastPassword_ = std::string(password);
    if (!addCodes_.empty()) {
      int code = addCodes_.front();
      addCodes_.pop_front();
      if (code != 0) return {code, "код " + std::to_string(code)};
    }
    auto it = shares_.find(key(root));
    if (it == shares_.end()) return {platform::kNoNetOrBadPath, "сетевой путь не найден"};
    // An existing connection gets its user replaced without an error; a conflict such as 1219 has
    // to be queued.
    it->second.user = std::string(login);
    count();
    return {};
  }

  platform::ShareOutcome cancel(std::string_view root) override {
    std::lock_guard lock(mu_);
    ++cancels_;
    if (!cancelCodes_.empty()) {
      int code = cancelCodes_.front();
      cancelCodes_.pop_front();
      // A scripted failure returns before the table is touched, so the share stays connected.
      if (code != 0) return {code, "код " + std::to_string(code)};
    }
    auto it = shares_.find(key(root));
    if (it == shares_.end() || !it->second.user) return {platform::kNotConnected, "не подключено"};
    it->second.user.reset();
    count();
    return {};
  }

  Result<std::string> localPath(std::string_view root) override {
    std::lock_guard lock(mu_);
    auto it = shares_.find(key(root));
    // The path is given out only while the share is connected; knowing it from AddShare is not
    // enough.
    if (it == shares_.end() || !it->second.user) {
      return Fail(errors::Tagged("сетевая папка " + std::string(root) + " не подключена", {errors::ErrNotExist}));
    }
    return it->second.localPath;
  }

 private:
  struct share {
    std::string localPath;
    // Nullopt means not connected; an empty string is still a connection, as add stores whatever
    // login it gets.
    std::optional<std::string> user;
  };

  static std::string key(std::string_view root) { return text::ToLower(root); }
  static std::string serverOf(const std::string& k) {
    // Skips the two leading backslashes: "\\srv\share" gives "srv". The key must have at least two
    // characters, or substr throws.
    std::string_view rest = std::string_view(k).substr(2);
    return std::string(rest.substr(0, rest.find('\\')));
  }
  // Counts the connections now and keeps the highest counts seen.
  void count() {
    // Callers hold mu_, which is not recursive, so no lock is taken here. With two shares
    // connected on srv and one on nas, srv counts 2, nas 1 and the total is 3.
    std::map<std::string, int> now;
    int all = 0;
    for (const auto& [k, s] : shares_) {
      if (!s.user) continue;
      ++now[serverOf(k)];
      ++all;
    }
    for (const auto& [server, n] : now) maxPerServer_[server] = std::max(maxPerServer_[server], n);
    // The peak of the simultaneous total, which can be lower than the sum of the per-server peaks
    // when those came at different times.
    maxAll_ = std::max(maxAll_, all);
  }

  std::mutex mu_;
  std::map<std::string, share> shares_;
  std::deque<platform::ShareUser> userAnswers_;
  std::deque<int> addCodes_;
  std::deque<int> cancelCodes_;
  std::map<std::string, int> maxPerServer_;
  int maxAll_ = 0;
  int adds_ = 0;
  int cancels_ = 0;
  std::string lastPassword_;
};

}  // namespace veltrin::fakes
