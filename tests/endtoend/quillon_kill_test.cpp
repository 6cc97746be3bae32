// The real quillon executable against the laboratory and FGIS fakes, driven
// through its bridge as the web application drives it, and killed with
// SIGKILL in the middle of protocol batches; restarted, the batch resent.
//
// The executable talks to the FGIS address it was built with. The test
// plays that host on loopback: the quillon's own proxy setting names a
// CONNECT proxy that tunnels the FGIS host's CONNECTs to the FGIS fake (and
// every other CONNECT, the laboratory's, to where it asks), whose certificate
// names the host and is issued by the test CA the executable is told to
// trust (VELTRIN_SYNC_CA_FILE).
//
// The kill moments are drawn from a seeded generator (VELTRIN_KILL_SEED, or
// a fixed default): a request of the batch (which route, which occurrence,
// before or after the fake applied it) is held at a gate, and the process is
// killed while it waits there.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/bridge_client.hpp"
#include "fakes/eventually.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/proxies.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;

const json::Value& Member(const json::Value& v, std::string_view name) { return v.Get(name); }
std::string TextOf(const json::Value& v) { return v.AsString() ? *v.AsString() : std::string(); }
int64_t IntOf(const json::Value& v) { return v.AsInt64().value_or(0); }
bool TrueOf(const json::Value& v) { return v.AsBool() && *v.AsBool(); }

// "host:port" of an https base address ("https://host[:port]/"); empty when
// the base has a path (the fake serves FGIS at its root).
std::string FGISAuthority(std::string_view base) {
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
bool PortFree(uint16_t port) {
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

uint16_t FreePort() {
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

json::Object Package(const std::string& number) {
  return json::Object{
      {"requisites",
       json::Object{{"protocolNumber", number}, {"protocolDate", "2024-03-05"}, {"protocolScan", nullptr}}},
      {"ALUserInfo", json::Object{{"name", "lab"}}},
  };
}

// A request of a batch where the process may be killed: the route's key, and
// how many of its requests a batch of 20 sends.
struct KillRoute {
  bool fgis;
  const char* key;
  int perBatch;
};
constexpr KillRoute kKillRoutes[] = {
    {false, "laboratory/protocols/info", 20},
    {false, "laboratory/fgis/sync getProtocol", 1},
    {false, "laboratory/fgis/sync getScan download", 1},
    {true, "POST api/v1/storage/common/files", 20},
    {true, "POST api/v1/rpi/common/protocols", 20},
    {false, "laboratory/fgis/sync changeProtocol sent", 20},
};

class QuillonKilled : public ::testing::Test {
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

  // The executable started, its bridge accepting, a browser connected.
  void Start() {
    // Its standard error goes on in one file over every start. It runs on a
    // session bus of its own, whose daemon (and whatever the bus starts)
    // shares the executable's process group and so ends with it.
    auto child =
        platform::Start(platform::Command{.path = "/bin/sh",
                                          .argv = {"sh", "-c", R"(exec dbus-run-session -- "$0" 2>>"$1")",
                                                   VELTRIN_QUILLON_EXE, (dir_.path() / "quillon.err").string()},
                                          .env = env_});
    ASSERT_TRUE(child) << child.error().Text();
    child_.emplace(std::move(*child));
    ++starts_;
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

  std::vector<json::Value> Journal() const {
    std::ifstream in(dir_.path() / "profile" / "VeltrinQuillon" / "journal.json");
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::Parse(text.str());
    if (!v || !v->AsArray()) return {};
    return *v->AsArray();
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

TEST_F(QuillonKilled, BatchesKilledAtRandomMomentsAndResentGiveOneDraftEach) {
  unsigned seed = 49;
  if (const char* s = std::getenv("VELTRIN_KILL_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
  std::mt19937 rng(seed);
  constexpr int kProtocols = 20;
  constexpr int kMinTrials = 4, kMaxTrials = 12;
  constexpr auto kBudget = 150s;  // no new trial starts after this
  const auto began = std::chrono::steady_clock::now();

  int trials = 0, reportedSent = 0, blocked = 0, journalChecked = 0;
  Start();
  ASSERT_FALSE(HasFatalFailure());
  for (; trials < kMaxTrials && (trials < kMinTrials || std::chrono::steady_clock::now() - began < kBudget); ++trials) {
    const auto mode = trials % 2 ? fakes::LinkedPreparation::kRefuse : fakes::LinkedPreparation::kPrepareAgain;
    SCOPED_TRACE(
        "trial " + std::to_string(trials) +
        (trials % 2 ? ", laboratory refuses linked protocols" : ", laboratory prepares linked protocols again"));
    lab_.SetLinkedPreparation(mode);
    std::vector<int64_t> ids;
    for (int i = 1; i <= kProtocols; ++i) {
      const int64_t id = 1000 * (trials + 1) + i;
      ids.push_back(id);
      lab_.AddProtocol({.id = id,
                        .number = "П-" + std::to_string(id),
                        .package = Package("П-" + std::to_string(id)),
                        .scan = "%PDF-1.4 scan of " + std::to_string(id)});
    }

    // Every result the browser ever saw, by id.
    std::map<int64_t, std::vector<json::Value>> seen;
    const int killsThisTrial = 1 + static_cast<int>(rng() % 2);
    for (int k = 0; k < killsThisTrial; ++k) {
      const KillRoute& route = kKillRoutes[rng() % std::size(kKillRoutes)];
      const int skip = static_cast<int>(rng() % static_cast<unsigned>(route.perBatch));
      const bool afterApply = rng() % 2 == 0;
      SCOPED_TRACE(std::string("kill at ") + route.key + " #" + std::to_string(skip) +
                   (afterApply ? " after it was applied" : " before it was applied"));
      auto gate = std::make_shared<fakes::Gate>();
      fakes::RouteFault fault{.gate = gate, .after_apply = afterApply};
      if (!afterApply) fault.drop = fakes::Drop::kDropUnapplied;
      if (route.fgis) {
        if (skip > 0) fgis_->Inject(route.key, {.count = skip});
        fgis_->Inject(route.key, fault);
      } else {
        if (skip > 0) lab_.Inject(route.key, {.count = skip});
        lab_.Inject(route.key, fault);
      }
      std::map<int64_t, json::Value> results;
      const bool ended = RunBatch(ids, gate.get(), results);
      for (auto& [id, r] : results) seen[id].push_back(r);
      lab_.ClearFaults();
      fgis_->ClearFaults();
      // A batch that ended before its kill point leaves nothing parked.
      if (ended) gate->Release();
      if (!ended) {
        Kill();
        gate->Release();
        ASSERT_FALSE(HasFatalFailure());
        Start();
        ASSERT_FALSE(HasFatalFailure());
      }
    }

    // Resent without trouble until every protocol is settled.
    std::map<int64_t, json::Value> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      last.clear();
      ASSERT_TRUE(RunBatch(ids, nullptr, last));
      for (auto& [id, r] : last) seen[id].push_back(r);
      bool settled = last.size() == ids.size();
      for (const auto& [id, r] : last) {
        settled = settled && (TrueOf(Member(r, "ok")) ||
                              TextOf(Member(r, "message")).ends_with("Повторное создание заблокировано"));
      }
      if (settled) break;
    }

    const json::Value state = fgis_->StateJSON();
    std::map<std::string, int64_t> draftOf;  // protocol number -> draft id
    for (const auto& d : *Member(state, "drafts").AsArray()) {
      draftOf[TextOf(Member(d, "protocolNumber"))] = IntOf(Member(d, "id"));
    }
    const json::Value& perNumber = Member(Member(state, "counts"), "draftsPerNumber");
    for (int64_t id : ids) {
      SCOPED_TRACE("protocol " + std::to_string(id));
      const std::string number = "П-" + std::to_string(id);
      const int64_t drafts = IntOf(Member(perNumber, number));
      EXPECT_LE(drafts, 1);
      bool everSent = false;
      for (const auto& r : seen[id]) {
        if (!TrueOf(Member(r, "ok"))) continue;
        everSent = true;
        EXPECT_EQ(IntOf(Member(r, "externalId")), draftOf[number]);
      }
      if (everSent) {
        ++reportedSent;
        EXPECT_EQ(drafts, 1);
        EXPECT_EQ(lab_.Protocol(id)->fgisID, draftOf[number]);
        EXPECT_EQ(lab_.Protocol(id)->status, 20);
      }
      ASSERT_TRUE(last.contains(id));
      if (!TrueOf(Member(last[id], "ok"))) {
        // Killed before FGIS saw the create: the receipt blocks a second
        // create until someone checks FGIS by hand, and there is no draft.
        EXPECT_TRUE(TextOf(Member(last[id], "message")).ends_with("Повторное создание заблокировано"))
            << TextOf(Member(last[id], "message"));
        EXPECT_EQ(drafts, 0);
        ++blocked;
      }
    }

    // The journal says what the fakes hold.
    const std::set<int64_t> mine(ids.begin(), ids.end());
    std::vector<json::Value> entries;
    EXPECT_TRUE(Eventually(
        [&] {
          entries = Journal();
          std::set<int64_t> logged;
          for (const auto& e : entries) {
            if (TextOf(Member(e, "command")) == "sendProt") logged.insert(IntOf(Member(e, "protocolId")));
          }
          return std::includes(logged.begin(), logged.end(), mine.begin(), mine.end());
        },
        "a journal entry for every protocol of the batch"));
    for (const auto& e : entries) {
      const int64_t id = IntOf(Member(e, "protocolId"));
      if (TextOf(Member(e, "command")) != "sendProt" || !mine.contains(id)) continue;
      SCOPED_TRACE(json::Encode(e));
      const std::string number = "П-" + std::to_string(id);
      const int64_t fid = IntOf(Member(e, "externalId"));
      if (TextOf(Member(e, "level")) == "success") {
        EXPECT_GT(fid, 0);
        EXPECT_EQ(fid, draftOf[number]);
        EXPECT_EQ(lab_.Protocol(id)->fgisID, fid);
      } else if (fid > 0) {
        // A failure that names a draft names the protocol's one draft.
        EXPECT_EQ(fid, draftOf[number]);
      }
      ++journalChecked;
    }
  }
  const json::Value state = fgis_->StateJSON();
  std::printf(
      "seed %u: %d trials of %d protocols, %d starts, %d kills; %lld drafts created; "
      "%d protocols reported sent, %d blocked for a manual check; %d journal outcomes checked\n",
      seed, trials, kProtocols, starts_, kills_,
      static_cast<long long>(IntOf(Member(Member(state, "counts"), "creates"))), reportedSent, blocked, journalChecked);
  EXPECT_GE(trials, kMinTrials);
}

}  // namespace
}  // namespace veltrin::testing
