#include "quillon/transport.hpp"

namespace veltrin::quillon {

net::ClientOptions bridgeClientOptions(const BridgeConfig& config) {
  net::ClientOptions options;
  options.extraCAFile = config.CAFile;
  // libcurl has one limit for the whole connection set-up (name lookup, TCP,
  // proxy handshake and TLS): 30 s of dialing plus the 10 s of the TLS
  // handshake, which also has a limit of its own.
  options.connectTimeout = std::chrono::seconds(40);
  options.tlsHandshakeTimeout = std::chrono::seconds(10);
  options.responseHeaderTimeout = std::chrono::seconds(300);
  return options;
}

Status configureBridgeProxy(net::ClientOptions& options, const BridgeConfig& config) {
  if (!config.Proxy.empty()) {
    auto proxy = net::ParseProxyURL(config.Proxy);
    if (!proxy) return Fail(proxy.error());
    options.proxy = *proxy;
    options.proxyFromEnvironment = false;
    return {};
  }
  options.proxy.reset();
  options.proxyFromEnvironment = !config.DisableProxyFromEnvironment;
  return {};
}

Result<net::Client> newBridgeClient(const BridgeConfig& config) {
  auto options = bridgeClientOptions(config);
  if (auto s = configureBridgeProxy(options, config); !s) {
    // The trusted-certificate file is judged before the proxy.
    if (auto client = net::Client::New(bridgeClientOptions(config)); !client) return Fail(client.error());
    return Fail(s.error());
  }
  return net::Client::New(std::move(options));
}

}  // namespace veltrin::quillon
