// The exchange jobs against the laboratory and FGIS fakes: a session built by
// the real connectSession over loopback TLS, a recorder of the messages a job
// emits, and the job probe (quillon_job_probe) run as a child process that a
// test can kill at a gate.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exchange/item_ids.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"
#include "quillon/session_connect.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon::testing {

// Compact JSON in member order (encodeJSON sorts the members of open objects).
inline std::string Ordered(const json::Value& v) { return json::Encode(v, {.escapeHTML = false}); }

inline std::string Cmd(const Message& m) { return sessionText(memberOf(m, "cmd")); }
inline std::string Text(const Message& m, std::string_view key) { return sessionText(memberOf(m, key)); }

class PeersJobs : public ::testing::Test {
 protected:
  PeersJobs() : lab_(ca_), fgis_(ca_) {
    config_.AppVersion = "3.0.5";
    config_.Root = dir_.path().string();
    config_.FGISBase = fgis_.Base();
    config_.CAFile = ca_.WriteCAFile(dir_.path());
    config_.DisableProxyFromEnvironment = true;
    config_.AllowedOrigins = {lab_.http().URL()};
  }

  std::string ConnectMessage() const {
    return R"({"cmd":"connect","version":"9.0.0960","api":")" + lab_.API() +
           R"(","head":{"auth":"lab-token"},"code":")" + fakes::ConnectCode(fakes::FGISServer::DefaultCode()) + "\"}";
  }

  // A connected session; the fakes' logs start empty afterwards.
  std::shared_ptr<Session> Connect() {
    auto client = newBridgeClient(config_);
    EXPECT_TRUE(client) << client.error().Text();
    auto parsed = decodeJSON(ConnectMessage());
    auto session = connectSession(Context::Background(), *asObject(&*parsed), config_, *client);
    EXPECT_TRUE(session) << session.error().Text();
    lab_.http().ClearRequests();
    fgis_.http().ClearRequests();
    return session ? *session : nullptr;
  }

  // Runs `handler` on `command` in a probe process, kills the process once
  // `gate` holds its request, then lets that request go on.
  void KillAtGate(fakes::Gate& gate, const std::string& handler, const std::string& command);

  // The messages a job emits.
  struct Emitted {
    std::vector<Message> messages;
    Emit emit() {
      return [this](const Message& m) { messages.push_back(m); };
    }
  };

  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::LabServer lab_;
  fakes::FGISServer fgis_;
  BridgeConfig config_;
};

// One run of quillon_job_probe: its output lines as they come, and a kill
// of its whole process group.
class Probe {
 public:
  Probe(const std::string& connect, const BridgeConfig& config, const std::string& handler,
        const std::string& command) {
    auto child = platform::Start(
        platform::Command{.path = QUILLON_JOB_PROBE,
                          .argv = {"quillon_job_probe", "--connect", connect, "--fgis", config.FGISBase, "--ca",
                                   config.CAFile, "--root", config.Root, "--handler", handler, "--command", command},
                          .out = platform::Stream::kPipe,
                          .err = platform::Stream::kNull});
    EXPECT_TRUE(child) << child.error().Text();
    if (child) child_ = std::move(*child);
  }

  pid_t pid() const { return child_.Pid(); }

  // The next whole output line, or nullopt at the end of the output or after
  // `limit`.
  std::optional<std::string> Line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.Stdout(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_.Stdout(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  // Every line up to the end of the output.
  std::vector<std::string> Rest() {
    std::vector<std::string> lines;
    while (auto line = Line()) lines.push_back(*line);
    return lines;
  }

  // SIGKILL to the probe's process group, then reaped.
  void Kill() {
    EXPECT_TRUE(child_.Kill());
    EXPECT_TRUE(child_.WaitFor(std::chrono::seconds(15)));
  }

  platform::Child& child() { return child_; }

 private:
  platform::Child child_;
  std::string pending_;
};

inline void PeersJobs::KillAtGate(fakes::Gate& gate, const std::string& handler, const std::string& command) {
  Probe probe(ConnectMessage(), config_, handler, command);
  ASSERT_TRUE(gate.WaitArrived());
  probe.Kill();
  gate.Release();
}

}  // namespace veltrin::quillon::testing
