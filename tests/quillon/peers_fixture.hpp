// Test fixtures shared by the exchange-routine tests: a session whose client
// trusts a test CA and reaches loopback laboratory and FGIS fakes over TLS,
// and a reader over bytes held in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "fakes/eventually.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/session.hpp"
#include "quillon/transport.hpp"

namespace veltrin::quillon {

inline ByteReader bytesReader(std::string content) {
  auto data = std::make_shared<std::string>(std::move(content));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min(buf.size(), data->size() - *pos);
    std::copy_n(data->data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// Cancels once `server` has logged `count` requests, so that a cancellation
// lands while the request under test waits for its reply, never before it
// was sent. Joining the thread ends the wait.
inline std::jthread cancelWhenSeen(const fakes::HttpServer& server, size_t count, CancelFunc cancel) {
  return std::jthread([&server, count, cancel = std::move(cancel)](std::stop_token stop) {
    EXPECT_TRUE(veltrin::testing::Eventually([&] { return server.RequestCount() >= count || stop.stop_requested(); },
                                             "request " + std::to_string(count) + " to reach the server"));
    cancel();
  });
}

// The session's header sets are given by each test class.
class PeersFixture : public ::testing::Test {
 protected:
  PeersFixture(headerSet veltrinHeaders, headerSet fgisHeaders)
      : lab_(ca_),
        fgis_(ca_),
        session_(sessionBase{.API = lab_.API(),
                             .FGISBase = fgis_.Base(),
                             .Client = peersClient(),
                             .fgisHeaders = std::move(fgisHeaders),
                             .veltrinHeaders = std::move(veltrinHeaders)}) {}

  std::optional<net::Client> peersClient() {
    BridgeConfig config;
    config.CAFile = ca_.WriteCAFile(dir_.path());
    config.DisableProxyFromEnvironment = true;
    auto client = newBridgeClient(config);
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::optional(*client) : std::nullopt;
  }

  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::LabServer lab_;
  fakes::FGISServer fgis_;
  Session session_;
};

}  // namespace veltrin::quillon
