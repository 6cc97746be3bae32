// Test fixtures shared by the exchange-routine tests: a session whose client
// trusts a test CA and reaches loopback laboratory and FGIS fakes over TLS,
// and a reader over bytes held in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "fakes/exchange_peers.hpp"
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

// The session's header sets are left to each test class.
class PeersFixture : public ::testing::Test {
 protected:
  PeersFixture() : lab_(ca_), fgis_(ca_) {
    BridgeConfig config;
    config.CAFile = ca_.WriteCAFile(dir_.path());
    config.DisableProxyFromEnvironment = true;
    auto client = newBridgeClient(config);
    EXPECT_TRUE(client) << client.error().Text();
    if (client) session_.Client = *client;
    session_.API = lab_.API();
    session_.FGISBase = fgis_.Base();
  }

  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::LabServer lab_;
  fakes::FGISServer fgis_;
  Session session_;
};

}  // namespace veltrin::quillon
