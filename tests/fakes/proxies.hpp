// Loopback proxies for tests: an HTTP CONNECT proxy (plain, or TLS for an
// "https" proxy) and a SOCKS5 proxy (RFC 1928, with RFC 1929 user/password),
// each with or without authentication, each logging what it saw.
//
//   fakes::ConnectProxy http({.username = "u", .password = "p"});
//   client options: .proxy = net::Proxy{.host = "127.0.0.1", .port = http.port(),
//                                       .username = "u", .password = "p"}
//   http.Log()[0].proxy_authorization  // "Basic dTpw"
//
//   fakes::Socks5Proxy socks({.username = "u", .password = "p"});
//   socks.Log()[0].methods             // {0x00, 0x02}
//
// Both tunnel to the address the client names (the test servers on
// 127.0.0.1 or localhost).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::fakes {

struct ConnectProxyOptions {
  // Basic credentials required when username is not empty (407 otherwise).
  std::string username;
  std::string password;
  // Answer every CONNECT with this status (e.g. 403, 407, 502) and close.
  std::optional<int> refuse_status;
  // Listen with TLS (an "https" proxy) using a certificate from this CA.
  const TestCA* ca = nullptr;
  // Accept connections, read whatever comes and never answer (until Stop).
  bool silent = false;
  // CONNECT targets ("host:port", as the client names them) tunnelled to a
  // port on 127.0.0.1 instead: a server with a public name played on loopback.
  std::map<std::string, uint16_t> redirects;
  // The port on 127.0.0.1 to listen on; a free one when 0.
  uint16_t port = 0;
};

struct ConnectLogEntry {
  uint64_t connection = 0;
  // "CONNECT", or the method of a plain-HTTP request in absolute form, which
  // the proxy sends on to its server (with "Connection: close"); other
  // requests are answered 405.
  std::string method;
  std::string target;  // "host:port" for CONNECT, else the absolute URL
  std::optional<std::string> proxy_authorization;
  int status = 0;  // what the proxy answered
};

class ConnectProxy {
 public:
  explicit ConnectProxy(ConnectProxyOptions options = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string URL() const;
  std::vector<ConnectLogEntry> Log() const;
  // Tunnels established.
  uint64_t Tunnels() const;
  // Connections accepted (also those a silent proxy never answers).
  uint64_t Accepted() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct Socks5ProxyOptions {
  // RFC 1929 credentials required when username is not empty: the proxy then
  // selects X'02' when offered and X'FF' otherwise; without, it selects
  // X'00' when offered and X'FF' otherwise.
  std::string username;
  std::string password;
  // Answer the connect request with this reply code (e.g. 0x02 not allowed,
  // 0x05 connection refused) in place of connecting.
  std::optional<uint8_t> reply_code;
};

struct Socks5LogEntry {
  uint64_t connection = 0;
  std::vector<uint8_t> methods;  // as offered by the client
  uint8_t selected = 0xFF;       // method chosen by the proxy
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool auth_ok = false;
  uint8_t command = 0;       // 1 = connect
  uint8_t address_type = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;          // domain name or address text
  uint16_t port = 0;
  std::optional<uint8_t> reply;  // reply code sent, if the request got that far
};

class Socks5Proxy {
 public:
  explicit Socks5Proxy(Socks5ProxyOptions options = {});
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  uint16_t port() const;
  std::string URL() const;  // "socks5://127.0.0.1:<port>"
  // One entry per connection, complete once the handshake has ended.
  std::vector<Socks5LogEntry> Log() const;
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::fakes
