// A Desktop on loopback whose settings form points at a proxy of the test's
// own, with an FGIS fake behind it and the test CA trusted: the fixture of
// the proxy check's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/desktop_fixture.hpp"
#include "fakes/exchange_peers.hpp"

namespace veltrin::quillon::testing {

class ProxyFormTest : public DesktopTest {
 protected:
  ProxyFormTest() : fgis(ca) { ::unsetenv("VELTRIN_SYNC_CA_FILE"); }

  void SetUp() override {
    caFile = ca.WriteCAFile(tmp.path());
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:0";
    config.FGISBase = fgis.Base();
    auto made = newDesktopWithSecrets(root(), std::move(config), newProxySecretStore(store));
    ASSERT_TRUE(made) << made.error().Text();
    desktop = std::move(*made);
  }

  // The form with the proxy at 127.0.0.1:`port`, and its login when `user`
  // is given.
  DesktopSettings Form(std::string protocol, uint16_t port, std::string user = "", std::string password = "") {
    DesktopSettings s;
    s.ProxyEnabled = true;
    s.ProxyProtocol = std::move(protocol);
    s.ProxyHost = "127.0.0.1";
    s.ProxyPort = std::to_string(port);
    s.ProxyAuth = !user.empty();
    s.ProxyUsername = std::move(user);
    s.ProxyPassword = std::move(password);
    s.CAFile = caFile;
    return s;
  }

  fakes::TestCA ca;
  fakes::FGISServer fgis;
  std::string caFile;
  std::unique_ptr<Desktop> desktop;
};

}  // namespace veltrin::quillon::testing
