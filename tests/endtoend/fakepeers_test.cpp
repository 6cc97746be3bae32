// veltrin-fakepeers as someone trying the exchange runs it: the line it
// prints names every peer, and the FGIS and laboratory state is JSON.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "endtoend/quillon_process.hpp"
#include "fakes/closed_port.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

// The body of a plain GET of `url` ("http://127.0.0.1:<port>/path").
std::string Get(const std::string& url) {
  const std::string rest = url.substr(std::string("http://127.0.0.1:").size());
  const auto slash = rest.find('/');
  const int port = std::stoi(rest.substr(0, slash));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + rest.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "" : reply.substr(body + 4);
}

// Everything `fd` gives until it ends, or `limit`.
std::string ReadAll(int fd, std::chrono::milliseconds limit = 30s) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The folder is made when missing; the CONNECT proxy listens on the port
// asked for.
TEST(FakePeers, PrintsEveryPeerAndServesTheExchangeStateAsJSON) {
  fakes::TempDir dir;
  const auto folder = dir.path() / "not" / "yet";
  const uint16_t proxyPort = FreePort();
  auto child = platform::Start(platform::Command{
      .path = VELTRIN_FAKEPEERS_EXE,
      .argv = {"veltrin-fakepeers", "--dir", folder.string(), "--protocols", "3", "--linked", "refuse", "--fgis-host",
               "fgis.example.test", "--proxy-port", std::to_string(proxyPort)},
      .out = platform::Stream::kPipe});
  ASSERT_TRUE(child) << child.error().Text();
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (line.find('\n') == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited 30 s for the line of addresses, in vain";
    pollfd p{child->Stdout(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child->Stdout(), buf, sizeof buf);
    ASSERT_GT(n, 0) << "veltrin-fakepeers ended before it printed its addresses";
    line.append(buf, static_cast<size_t>(n));
  }
  auto parsed = json::Parse(line);
  ASSERT_TRUE(parsed) << line;
  const json::Value& peers = *parsed;
  for (const char* key : {"harbrix", "archive", "archiveCode", "archiveToken", "ca", "configKey", "backupKey", "fgis",
                          "lab", "labOrigin", "fgisCode", "state", "proxy"}) {
    EXPECT_TRUE(peers.Get(key).AsString() && !peers.Get(key).AsString()->empty()) << key;
  }
  EXPECT_TRUE(peers.Get("fgis").AsString()->starts_with("https://127.0.0.1:"));
  EXPECT_EQ(*peers.Get("proxy").AsString(), "http://127.0.0.1:" + std::to_string(proxyPort));
  EXPECT_EQ(*peers.Get("ca").AsString(), (folder / "ca.pem").string());
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "ca.pem"));
  EXPECT_TRUE(peers.Get("lab").AsString()->ends_with("/lims/api/"));
  EXPECT_EQ(*peers.Get("connect").Get("api").AsString(), *peers.Get("lab").AsString());
  EXPECT_EQ(*peers.Get("connect").Get("cmd").AsString(), "connect");

  auto state = json::Parse(Get(*peers.Get("state").AsString()));
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Get("fgis").Get("drafts").AsArray() && state->Get("fgis").Get("drafts").AsArray()->empty());
  EXPECT_EQ(state->Get("fgis").Get("counts").Get("creates").AsInt64(), 0);
  const json::Array* protocols = state->Get("lab").Get("protocols").AsArray();
  ASSERT_TRUE(protocols);
  ASSERT_EQ(protocols->size(), 3u);
  EXPECT_EQ(json::Encode((*protocols)[0], {.escapeHTML = false}),
            R"({"id":1,"number":"П-1","status":10,"fgisId":null})");
  EXPECT_EQ(state->Get("lab").Get("counts").Get("links").AsInt64(), 0);
  EXPECT_TRUE(child->Kill());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first line veltrin-fakepeers prints, once it serves, as JSON.
std::optional<json::Value> PeersLine(platform::Child& child) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (line.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pollfd p{child.Stdout(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(child.Stdout(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(n));
  }
  auto parsed = json::Parse(line);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The CA and its key stay in the folder: started again, the fakes serve
// under the CA a program was told to trust. A key that does not belong to
// the certificate, or a certificate that cannot be read, makes a new pair.
TEST(FakePeers, KeepsItsCAInTheFolderAcrossRestarts) {
  fakes::TempDir dir;
  const auto folder = dir.path() / "peers";
  const auto run = [&] {
    auto child = platform::Start(platform::Command{.path = VELTRIN_FAKEPEERS_EXE,
                                                   .argv = {"veltrin-fakepeers", "--dir", folder.string()},
                                                   .out = platform::Stream::kPipe});
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return false;
    auto line = PeersLine(*child);
    EXPECT_TRUE(line) << "no line of addresses";
    EXPECT_TRUE(child->Kill());
    return bool(line);
  };
  ASSERT_TRUE(run());
  const std::string cert = ReadFile((folder / "ca.pem").string());
  const std::string key = ReadFile((folder / "ca-key.pem").string());
  ASSERT_TRUE(fakes::TestCA::Load(cert, key)) << "the key is the certificate's";
  EXPECT_EQ(std::filesystem::status(folder / "ca-key.pem").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  ASSERT_TRUE(run());
  EXPECT_EQ(ReadFile((folder / "ca.pem").string()), cert) << "the same CA after a restart";
  EXPECT_EQ(ReadFile((folder / "ca-key.pem").string()), key);

  struct Case {
    const char* name;
    std::string cert, key;
  };
  const Case broken[] = {
      {"another CA's key", cert, fakes::TestCA().KeyPEM()},
      {"an unreadable certificate", "not a certificate", key},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.name);
    { std::ofstream(folder / "ca.pem", std::ios::trunc) << c.cert; }
    { std::ofstream(folder / "ca-key.pem", std::ios::trunc) << c.key; }
    ASSERT_TRUE(run());
    const std::string newCert = ReadFile((folder / "ca.pem").string());
    EXPECT_NE(newCert, cert);
    EXPECT_TRUE(fakes::TestCA::Load(newCert, ReadFile((folder / "ca-key.pem").string())));
  }
}

// A port that is taken and a folder that cannot be made are one line on
// standard error and exit status 1, not an abort.
TEST(FakePeers, WhatCannotBeSetUpIsOneLineAndExitStatusOne) {
  fakes::TempDir dir;
  const fakes::SilentPort taken;  // listening, so no SO_REUSEADDR bind takes it either
  ASSERT_NE(taken.port(), 0);
  const std::string port = std::to_string(taken.port());
  const std::string file = (dir.path() / "a file").string();
  { std::ofstream(file) << "x"; }

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"FGIS port taken", {"--fgis-port", port}},
      {"laboratory port taken", {"--lab-port", port}},
      {"proxy port taken", {"--fgis-host", "fgis.example.test", "--proxy-port", port}},
      {"folder under a file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"veltrin-fakepeers", "--dir",
                                     c.args.empty() ? file + "/sub" : (dir.path() / "peers").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = platform::Start(platform::Command{
        .path = VELTRIN_FAKEPEERS_EXE, .argv = argv, .out = platform::Stream::kPipe, .err = platform::Stream::kPipe});
    ASSERT_TRUE(child) << child.error().Text();
    // Its end first: a peer that runs on in spite of the taken port or the
    // folder never closes its streams, and one that prints its line of
    // addresses has set up after all. What it says fits in the pipes.
    pollfd ended[2] = {{child->PidFd(), POLLIN, 0}, {child->Stdout(), POLLIN, 0}};
    (void)::poll(ended, 2, 20000);
    ASSERT_TRUE(child->WaitFor(1s)) << "still running; it printed: " << ReadAll(child->Stdout(), 100ms)
                                    << ReadAll(child->Stderr(), 100ms);
    const std::string err = ReadAll(child->Stderr());
    ASSERT_TRUE(child->Exit());
    EXPECT_EQ(child->Exit()->code, 1) << err;
    EXPECT_TRUE(err.starts_with("veltrin-fakepeers: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(ReadAll(child->Stdout()), "");
  }
}

}  // namespace
}  // namespace veltrin::testing
