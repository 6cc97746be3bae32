// A browser stand-in for the loopback bridge: one WebSocket connection whose
// upgrade request can carry any Host, path and Origin lines, which sends
// text, binary and fragmented messages of any size and reads the next
// message with a deadline. It runs on the calling thread: nothing is read
// unless Read or WaitClosed is running, so a test that stops calling them
// stops reading (a small receive buffer makes the server's writes stall
// sooner).
//
//   fakes::BridgeClient browser({.address = bridge->Status().address,
//                                .origins = {"https://veltrin.ru"}});
//   ASSERT_EQ(browser.HTTPStatus(), 101);
//   browser.SendText(R"({"cmd":"getStatus"})");
//   auto reply = browser.Read();   // std::optional<std::string>
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::fakes {

struct BridgeClientOptions {
  std::string address;  // where to connect: "127.0.0.1:1980", "[::1]:1980"
  // The Host header: `address` when unset; left out with noHost.
  std::optional<std::string> host;
  bool noHost = false;
  std::string path = "/";
  std::vector<std::string> origins;          // one Origin line each; none when empty
  int receiveBuffer = 0;                     // SO_RCVBUF before connecting, when > 0
  std::chrono::milliseconds timeout{10000};  // of the connect and the upgrade
};

class BridgeClient {
 public:
  explicit BridgeClient(BridgeClientOptions options);
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  // The status of the answer to the upgrade request (101 when upgraded; 0
  // when none came) and the body of a refusal with its Content-Type.
  int HTTPStatus() const;
  const std::string& Body() const;
  const std::string& ContentType() const;
  bool Open() const;

  // One whole message; false when the connection failed.
  bool SendText(std::string_view payload);
  bool SendBinary(std::string_view payload);
  // One message in several frames (a continuation per part after the first).
  bool SendFragments(const std::vector<std::string>& parts, bool binary = false);

  // The next whole message; nullopt when the connection ended or nothing came
  // in time (a read that timed out goes on with the next call).
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads (and drops) messages until the server ends the connection: true,
  // or the time is up: false.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes the server has sent that no Read has taken yet (0 once closed):
  // above 0 while nothing is read, a write of the server has begun.
  size_t Unread() const;
  void Close();
  // The code and reason of the server's close frame once a read has ended
  // with it; 0 and "" when none came.
  int CloseCode() const;
  std::string CloseReason() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::fakes
