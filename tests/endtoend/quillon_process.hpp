// The real quillon executable under test: started with folders of its own,
// its bridge on a free loopback port, the laboratory and FGIS fakes played
// on loopback (FGIS through the quillon's own proxy setting, a CONNECT proxy
// that tunnels the FGIS host to the fake, whose certificate names it and is
// issued by the test CA the executable trusts), and a browser connected.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "fakes/bridge_client.hpp"
#include "fakes/eventually.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/proxies.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace veltrin::testing {

using namespace std::chrono_literals;

inline const json::Value& Member(const json::Value& v, std::string_view name) { return v.Get(name); }
inline std::string TextOf(const json::Value& v) { return v.AsString() ? *v.AsString() : std::string(); }
inline int64_t IntOf(const json::Value& v) { return v.AsInt64().value_or(0); }
inline bool TrueOf(const json::Value& v) { return v.AsBool() && *v.AsBool(); }

// "host:port" of an https base address ("https://host[:port]/"); empty when
// the base has a path (the fake serves FGIS at its root).
inline std::string FGISAuthority(std::string_view base) {
  constexpr std::string_view scheme = "https://";
  if (!base.starts_with(scheme)) return "";
  base.remove_prefix(scheme.size());
  const auto slash = base.find('/');
  if (slash == std::string_view::npos || slash + 1 != base.size()) return "";
  std::string authority(base.substr(0, slash));
  if (authority.find(':') == std::string::npos) authority += ":443";
  return authority;
}

// Whether a listener could bind 127.0.0.1:port now, as the bridge binds it.
inline bool PortFree(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

inline uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline json::Object Package(const std::string& number) {
  return json::Object{
      {"requisites",
       json::Object{{"protocolNumber", number}, {"protocolDate", "2024-03-05"}, {"protocolScan", nullptr}}},
      {"ALUserInfo", json::Object{{"name", "lab"}}},
  };
}

class QuillonProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    authority_ = FGISAuthority(VELTRIN_TEST_FGIS_BASE);
    if (authority_.empty()) GTEST_SKIP() << "the build's FGIS base has a path: " << VELTRIN_TEST_FGIS_BASE;
    fgis_.emplace(ca_, 0, std::vector{authority_.substr(0, authority_.rfind(':'))});
    proxy_.emplace(fakes::ConnectProxyOptions{.redirects = {{authority_, fgis_->http().port()}}});
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    const auto root = dir_.path();
    for (const char* sub : {"config", "runtime", "data", "cache", "profile"})
      std::filesystem::create_directories(root / sub);
    std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
    const std::map<std::string, std::string> own{
        {"HOME", root.string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_RUNTIME_DIR", (root / "runtime").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"VELTRIN_QUILLON_PROFILE", (root / "profile").string()},
        {"VELTRIN_QUILLON_LOCAL_ADDRESS", "127.0.0.1:" + std::to_string(port_)},
        {"VELTRIN_SYNC_CA_FILE", ca_.WriteCAFile(root)},
        {"VELTRIN_SYNC_ALLOWED_ORIGINS", lab_.http().URL()},
        {"GDK_BACKEND", "x11"},
        // No accessibility bus: the test reads nothing through it, and its
        // launcher would outlive every window the test kills.
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
    };
    // Each window gets a session bus of its own (see Start), never the one
    // the test runs in.
    const std::set<std::string> dropped{"https_proxy",
                                        "HTTP_PROXY",
                                        "http_proxy",
                                        "ALL_PROXY",
                                        "all_proxy",
                                        "NO_PROXY",
                                        "no_proxy",
                                        "VELTRIN_QUILLON_INSTALL_RESULT",
                                        "DBUS_SESSION_BUS_ADDRESS"};
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!own.contains(name) && !dropped.contains(name)) env_.push_back(entry);
    }
    for (const auto& [name, value] : own) env_.push_back(name + "=" + value);
    // The bus listens in the test's own folder: a daemon killed with its
    // window leaves no socket behind in /tmp.
    std::ofstream(root / "session-bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
           "  <listen>unix:dir="
        << (root / "runtime").string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <standard_session_servicedirs/>\n"
           "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
    std::filesystem::create_directories(root / "profile" / "VeltrinQuillon");
    std::ofstream(root / "profile" / "VeltrinQuillon" / "settings.json")
        << json::Encode(json::Value(json::Object{{"proxyAuth", false},
                                                 {"proxyEnabled", true},
                                                 {"proxyProtocol", "http"},
                                                 {"proxyHost", "127.0.0.1"},
                                                 {"proxyPort", std::to_string(proxy_->port())},
                                                 {"caFile", ""}}))
        << "\n";
  }

  void TearDown() override {
    if (child_) (void)child_->Kill();
  }

  // The executable started, nothing waited for. Its standard error goes on
  // in one file over every start. It runs on a session bus of its own,
  // whose daemon (and whatever the bus starts) shares the executable's
  // process group and so ends with it.
  void Launch() {
    auto child = platform::Start(platform::Command{
        .path = "/bin/sh",
        .argv = {"sh", "-c", R"(exec dbus-run-session --config-file="$2" -- "$0" 2>>"$1")", VELTRIN_QUILLON_EXE,
                 (dir_.path() / "quillon.err").string(), (dir_.path() / "session-bus.conf").string()},
        .env = env_});
    ASSERT_TRUE(child) << child.error().Text();
    child_.emplace(std::move(*child));
    ++starts_;
  }

  // The executable started, its bridge accepting, a browser connected.
  void Start() {
    Launch();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Eventually(
        [&] {
          browser_.reset(new fakes::BridgeClient(
              {.address = "127.0.0.1:" + std::to_string(port_), .origins = {lab_.http().URL()}, .timeout = 2000ms}));
          return browser_->HTTPStatus() == 101;
        },
        "the executable's bridge to accept a browser", 90s, 50ms))
        << "standard error of the executable:\n"
        << ErrorLog();
    ASSERT_TRUE(browser_->SendText(
        json::Encode(json::Value(json::Object{{"cmd", "connect"},
                                              {"version", "9.0.0960"},
                                              {"api", lab_.API()},
                                              {"head", json::Object{{"auth", "lab-token"}}},
                                              {"code", fakes::ConnectCode(fakes::FGISServer::DefaultCode())}}))));
    // The status sent on arrival says "not connected"; the connect's own
    // answer follows.
    std::string seen;
    for (;;) {
      auto m = Next(30s);
      ASSERT_TRUE(m) << "no connected status; seen: " << seen << "proxy tunnels " << proxy_->Tunnels()
                     << ", FGIS connections " << fgis_->http().Connections() << ", failed handshakes "
                     << fgis_->http().FailedHandshakes() << ", CONNECTs:" <<
          [&] {
            std::string all;
            for (const auto& e : proxy_->Log()) all += " " + e.target + " " + std::to_string(e.status);
            return all;
          }() << "\nstandard error of the executable:\n"
                     << ErrorLog();
      seen += json::Encode(*m) + "\n";
      if (TextOf(Member(*m, "cmd")) == "changeStatus" && TrueOf(Member(*m, "connect"))) break;
    }
  }

  // SIGKILL to the executable (and the page's helper processes in its group).
  void Kill() {
    browser_.reset();
    (void)child_->Kill();
    ASSERT_TRUE(child_->WaitFor(15s));
    child_.reset();
    ++kills_;
    // The page's helper processes end with it but may take a moment; the
    // next start needs the bridge's port free, so wait for it.
    ASSERT_TRUE(
        Eventually([&] { return PortFree(port_); }, "the killed processes to let go of the bridge's port", 60s, 20ms));
  }

  std::optional<json::Value> Next(std::chrono::milliseconds limit) {
    auto text = browser_->Read(limit);
    if (!text) return std::nullopt;
    auto v = json::Parse(*text);
    if (!v) return std::nullopt;
    return *v;
  }

  // Sends the batch and reads its messages: every result goes into
  // `results`. With `gate`, stops as soon as a request reaches it (the batch
  // then has not ended). True when the batch's summary came.
  bool RunBatch(const std::vector<int64_t>& ids, fakes::Gate* gate, std::map<int64_t, json::Value>& results) {
    json::Array list;
    for (int64_t id : ids) list.push_back(json::Value(id));
    const std::string messID = "m" + std::to_string(++batches_);
    const std::string command =
        json::Encode(json::Value(json::Object{{"cmd", "sendProt"}, {"list", std::move(list)}, {"messID", messID}}));
    EXPECT_TRUE(browser_->SendText(command));
    bool summary = false;
    std::vector<std::string> tail;
    EXPECT_TRUE(Eventually(
        [&] {
          if (gate && gate->arrived() > 0) return true;
          auto m = Next(gate ? 5ms : 200ms);
          if (!m) return false;
          tail.push_back(json::Encode(*m).substr(0, 300));
          if (tail.size() > 6) tail.erase(tail.begin());
          const std::string cmd = TextOf(Member(*m, "cmd"));
          // The previous batch's job may still be letting go of the
          // connection: the web application sends its command again.
          if (cmd == "error" && TextOf(Member(*m, "mess")) == "дождитесь завершения текущего задания Quillon") {
            EXPECT_TRUE(browser_->SendText(command));
          }
          if (cmd == "protocolResult") results[IntOf(Member(*m, "id"))] = *m;
          if (cmd == "editMessage" && m->AsObject() && m->AsObject()->Contains("title")) summary = true;
          return summary;
        },
        "the batch's summary or the kill point", 120s, 0ms))
        << "connection open: " << browser_->Open() << "; last messages:\n"
        <<
        [&] {
          std::string all;
          for (const auto& t : tail) all += t + "\n";
          return all;
        }()
        << "standard error of the executable:\n"
        << ErrorLog();
    return summary;
  }

  // The last lines the executable wrote to its standard error.
  std::string ErrorLog() const {
    std::ifstream in(dir_.path() / "quillon.err");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
  }

  // The journal as stored: journal.json, continued by the records of
  // journal.log when its first line names this journal.json's digest (what
  // the next start reads, before the keep rule).
  std::vector<json::Value> Journal() const {
    const auto folder = dir_.path() / "profile" / "VeltrinQuillon";
    const auto read = [](const std::filesystem::path& path) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    const std::string base = read(folder / "journal.json");
    std::vector<json::Value> entries;
    if (auto v = json::Parse(base); v && v->AsArray()) entries = *v->AsArray();
    std::vector<json::Value> added;
    std::set<std::string> dropped;
    std::istringstream log(read(folder / "journal.log"));
    std::string line;
    if (std::getline(log, line) && line == "VLJOURNAL1 " + sha256::Hex(base)) {
      while (std::getline(log, line) && !log.eof()) {
        if (line.size() < 18 || line.substr(0, 16) != sha256::Hex(line.substr(17)).substr(0, 16)) break;
        auto record = json::Parse(line.substr(17));
        if (!record || !record->AsObject()) break;
        if (const auto* add = record->Get("add").AsArray()) added.insert(added.end(), add->begin(), add->end());
        if (const auto* drop = record->Get("drop").AsArray()) {
          for (const auto& id : *drop) {
            if (const auto* text = id.AsString()) dropped.insert(*text);
          }
        }
      }
    }
    std::vector<json::Value> out(added.rbegin(), added.rend());
    out.insert(out.end(), entries.begin(), entries.end());
    std::erase_if(out, [&](const json::Value& e) {
      const auto* id = e.AsObject() ? e.Get("id").AsString() : nullptr;
      return id && dropped.contains(*id);
    });
    return out;
  }

  fakes::TempDir dir_;
  fakes::TestCA ca_;
  fakes::LabServer lab_{ca_};
  std::optional<fakes::FGISServer> fgis_;
  std::optional<fakes::ConnectProxy> proxy_;
  std::string authority_;
  uint16_t port_ = 0;
  std::vector<std::string> env_;
  std::optional<platform::Child> child_;
  std::unique_ptr<fakes::BridgeClient> browser_;
  int starts_ = 0, kills_ = 0, batches_ = 0;
};

}  // namespace veltrin::testing
