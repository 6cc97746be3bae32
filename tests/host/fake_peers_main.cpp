// veltrin-fakepeers --dir FOLDER [--code CODE] [--list-polls N] [--archive-device fixed|first]
//                   [--fgis-port P] [--lab-port P] [--state-port P] [--fgis-host HOST[:PORT]]
//                   [--proxy-port P] [--protocols N] [--linked prepare|refuse]
//
// Peers on loopback under one test CA, as one program:
// - a Harbrix Sync fake with a small tree (two files and a database dump)
//   that accepts the access code CODE (default 64 hex digits "fa4e…", as
//   a laboratory server issues them: a shorter code is refused by a run); with
//   --list-polls the file list is "not ready" that many times first, so a run
//   stays in its early stages;
//   The setup key the laboratory server would issue for it ("backupKey":
//   what to paste into the backup page) is sealed under a fixed
//   configuration key written to FOLDER/harbrix-config.key ("configKey"),
//   the file the program reads from /etc/veltrin/harbrix-config.key;
// - the laboratory's archive endpoint with one set (number "7", version 1)
//   under the fake's own access code ("archiveCode") and device token
//   ("archiveToken"); with --archive-device first it has no token of its own
//   and registers the first computer that comes with the access code (as a
//   program with its own device identity does), and "archiveToken" is not
//   printed;
// - FGIS (on --fgis-port when given) and the laboratory server of the
//   exchange (API under "/lims/api/", on --lab-port when given), with
//   --protocols laboratory protocols (ids 1..N, numbers "П-<id>", each with a
//   package and a small signed scan; default 20). --linked says what the
//   laboratory does when asked to prepare a protocol already linked to an
//   FGIS draft: prepare it again (default) or refuse it. The laboratory
//   server also serves a small page at "/" that drives a bridge from a
//   browser;
// - with --fgis-host, an HTTP CONNECT proxy that tunnels CONNECTs to that
//   name (port 443 unless given) to the FGIS fake, whose certificate then
//   names it too, and every other CONNECT to where it asks: an unchanged
//   build set to use it as its proxy reaches the fake (on --proxy-port when
//   given, so the proxy saved in the quillon's settings outlives a restart);
// - the state of the FGIS and laboratory fakes as JSON at GET <state>
//   (plain HTTP, on --state-port when given): {"fgis":{drafts, files,
//   counts},"lab":{protocols with status and link, counts}}.
// Creates FOLDER when missing. The CA's certificate is FOLDER/ca.pem and its
// key FOLDER/ca-key.pem (owner-only): a CA found there is used again, so
// that a program told to trust ca.pem keeps trusting the fakes after a
// restart; a new one is made (and written) when there is none, when the two
// do not belong together, or when the certificate expires within a day.
// Prints one line
// {"harbrix":"127.0.0.1:<port>","archive":"127.0.0.1:<port>",
//  "archiveCode":...[,"archiveToken":...],"ca":"<FOLDER>/ca.pem",
//  "configKey":"<FOLDER>/harbrix-config.key","backupKey":...,
//  "fgis":"https://127.0.0.1:<port>/","lab":"https://127.0.0.1:<port>/lims/api/",
//  "labOrigin":"https://127.0.0.1:<port>","fgisCode":<the FGIS connection code>,
//  "connect":<a bridge "connect" message for these two>,
//  "state":"http://127.0.0.1:<port>/state"[,"proxy":"http://127.0.0.1:<port>"]}
// once all accept connections, and runs until SIGTERM or SIGINT. A folder
// that cannot be made or written, or a port that is taken, is one line on
// standard error and exit status 1.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <memory>
#include <stdexcept>
#include <filesystem>
#include <optional>
#include <system_error>
#include <string>
#include <string_view>

#include <boost/system/system_error.hpp>

#include "core/json.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/harbrix_server.hpp"
#include "fakes/proxies.hpp"
#include "fakes/test_ca.hpp"

namespace {

// The fake installation's configuration key (for trying the backup edition
// only: it protects nothing).
constexpr const char* kConfigKey = "FakePeersConfigKey0123456789abcd";

using namespace veltrin;

int Usage(const char* problem) {
  std::fprintf(stderr,
               "veltrin-fakepeers: %s\nusage: veltrin-fakepeers --dir FOLDER [--code CODE] [--list-polls N]\n"
               "         [--fgis-port P] [--lab-port P] [--state-port P] [--fgis-host HOST[:PORT]]\n"
               "         [--proxy-port P] [--protocols N] [--linked prepare|refuse]\n",
               problem);
  return 2;
}

std::optional<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return text.str();
}

// Writes `text` to `path` through a temporary file beside it, with `mode`.
void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  const std::string temporary = path + ".new";
  std::remove(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false;
    done += n > 0 ? size_t(n) : 0;
  }
  if (fd >= 0 && (::fsync(fd) != 0 || ::close(fd) != 0)) ok = false;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw std::runtime_error("cannot write " + path);
  }
}

// The CA kept in `dir` (ca.pem and ca-key.pem), or a new one written there.
std::unique_ptr<fakes::TestCA> KeptCA(const std::string& dir) {
  const std::string certFile = dir + "/ca.pem", keyFile = dir + "/ca-key.pem";
  auto cert = ReadText(certFile);
  auto key = ReadText(keyFile);
  if (cert && key) {
    if (auto kept = fakes::TestCA::Load(*cert, *key)) return std::make_unique<fakes::TestCA>(std::move(*kept));
  }
  auto ca = std::make_unique<fakes::TestCA>();
  WriteText(keyFile, ca->KeyPEM(), 0600);
  WriteText(certFile, ca->CertPEM(), 0644);
  return ca;
}

template <class T>
bool Number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

json::Object Package(int64_t id) {
  const std::string number = "П-" + std::to_string(id);
  return json::Object{
      {"requisites",
       json::Object{{"protocolNumber", number}, {"protocolDate", "2024-03-05"}, {"protocolScan", nullptr}}},
      {"ALUserInfo", json::Object{{"name", "Испытательная лаборатория"}}},
  };
}

// The page at the laboratory's origin (an origin the bridge is told to
// admit): connects to a bridge, sends "connect" and "sendProt", shows every
// message that comes back.
std::string Page(const std::string& connect) {
  return R"(<!doctype html>
<meta charset="utf-8">
<title>veltrin-fakepeers</title>
<p>Bridge <input id="bridge" value="ws://127.0.0.1:1980/" size="30">
<button id="open">connect</button>
ids <input id="ids" value="1,2,3" size="20"> <button id="send">sendProt</button>
<pre id="log"></pre>
<script>
const connect = )" +
         connect + R"(;
let ws;
const log = (line) => { document.getElementById('log').textContent += line + '\n'; };
document.getElementById('open').onclick = () => {
  ws = new WebSocket(document.getElementById('bridge').value);
  ws.onopen = () => { ws.send(JSON.stringify(connect)); log('> connect'); };
  ws.onmessage = (e) => log('< ' + e.data);
  ws.onclose = (e) => log('closed ' + e.code + ' ' + e.reason);
};
document.getElementById('send').onclick = () => {
  const list = document.getElementById('ids').value.split(',').map((s) => Number(s.trim())).filter((n) => n > 0);
  const cmd = {cmd: 'sendProt', list, messID: 'm' + Date.now()};
  ws.send(JSON.stringify(cmd));
  log('> ' + JSON.stringify(cmd));
};
</script>
)";
}

int Run(int argc, char** argv);

// What the error of a failed set-up says: for a socket, the system's text.
std::string Reason(const std::exception& e) {
  if (const auto* s = dynamic_cast<const boost::system::system_error*>(&e)) return s->code().message();
  if (const auto* s = dynamic_cast<const std::system_error*>(&e)) return s->code().message();
  return e.what();
}

// The peer `make` builds, listening on `port` (any free one when 0); a
// failure names the peer and the port.
template <typename Make>
auto Listening(const char* what, uint16_t port, Make make) {
  try {
    return make();
  } catch (const std::exception& e) {
    std::string where = port ? " on 127.0.0.1:" + std::to_string(port) : "";
    throw std::runtime_error(std::string("cannot listen for ") + what + where + ": " + Reason(e));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever cannot be set up (a folder, a port taken) ends the program with
  // one line saying what.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrin-fakepeers: %s\n", e.what());
    return 1;
  }
}

namespace {

int Run(int argc, char** argv) {
  std::string dir;
  std::string code = "fa4efa4efa4efa4efa4efa4efa4efa4efa4efa4efa4efa4efa4efa4efa4efa4e";
  int polls = 0;
  uint16_t fgisPort = 0, labPort = 0, statePort = 0, proxyPort = 0;
  std::string fgisHost;
  int protocols = 20;
  auto linked = fakes::LinkedPreparation::kPrepareAgain;
  bool firstDevice = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value of " + std::string(arg)).c_str());
    std::string_view value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--code") {
      code = value;
    } else if (arg == "--list-polls") {
      if (!Number(value, polls) || polls < 0) return Usage("--list-polls needs a count");
    } else if (arg == "--fgis-port" || arg == "--lab-port" || arg == "--state-port" || arg == "--proxy-port") {
      uint16_t& port = arg == "--fgis-port"    ? fgisPort
                       : arg == "--lab-port"   ? labPort
                       : arg == "--state-port" ? statePort
                                               : proxyPort;
      if (!Number(value, port)) return Usage((std::string(arg) + " needs a port").c_str());
    } else if (arg == "--fgis-host") {
      fgisHost = value;
    } else if (arg == "--protocols") {
      if (!Number(value, protocols) || protocols < 0) return Usage("--protocols needs a count");
    } else if (arg == "--archive-device") {
      if (value != "fixed" && value != "first") return Usage("--archive-device is fixed or first");
      firstDevice = value == "first";
    } else if (arg == "--linked") {
      if (value == "prepare") {
        linked = fakes::LinkedPreparation::kPrepareAgain;
      } else if (value == "refuse") {
        linked = fakes::LinkedPreparation::kRefuse;
      } else {
        return Usage("--linked is prepare or refuse");
      }
    } else {
      return Usage(("unexpected argument " + std::string(arg)).c_str());
    }
  }
  if (dir.empty() || code.empty()) return Usage("--dir is required and --code cannot be empty");
  if (proxyPort != 0 && fgisHost.empty()) return Usage("--proxy-port needs --fgis-host");
  std::string proxied;  // "host:port" as a CONNECT names it
  if (!fgisHost.empty()) {
    proxied = fgisHost.find(':') == std::string::npos ? fgisHost + ":443" : fgisHost;
    fgisHost = proxied.substr(0, proxied.rfind(':'));
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::error_code made;
  std::filesystem::create_directories(dir, made);
  if (made) throw std::runtime_error("cannot create " + dir + ": " + made.message());
  auto ca = KeptCA(dir);
  const std::string caFile = dir + "/ca.pem";
  fakes::HarbrixServer harbrix(*ca, code);
  harbrix.SetFiles({{.path = "docs/a.txt", .content = "alpha"},
                    {.path = "docs/sub/b.txt", .content = "beta"},
                    {.path = "BD/db.dump", .content = "dump"}});
  harbrix.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
  if (polls > 0) harbrix.SetListPolls(polls);

  // The configuration key of the installation that the setup key is sealed
  // under: 32 letters and digits, readable by all, written by its owner only.
  const std::string configKeyFile = dir + "/harbrix-config.key";
  {
    FILE* f = std::fopen(configKeyFile.c_str(), "w");
    if (f == nullptr || std::fputs(kConfigKey, f) < 0 || std::fclose(f) != 0) return Usage("cannot write the key file");
    ::chmod(configKeyFile.c_str(), 0644);
  }
  const std::string backupKey = fakes::HarbrixSetupKey("https://" + harbrix.Address(), code, kConfigKey);

  fakes::ArchiveServer archive(*ca, std::string(fakes::ArchiveServer::kCode),
                               firstDevice ? std::string() : std::string(fakes::ArchiveServer::kToken));
  archive.AddSet(fakes::ArchiveServer::Set(7, 1, fakes::PackageSpec{.number = "7", .version = 1, .sourceId = 7}));

  auto fgis = Listening("FGIS", fgisPort, [&] {
    return std::make_unique<fakes::FGISServer>(*ca, fgisPort,
                                               fgisHost.empty() ? std::vector<std::string>{} : std::vector{fgisHost});
  });
  // Draft ids go on from where an earlier start could have left them (a
  // thousand for every second since 2026), so that a quillon's records of
  // earlier drafts never meet a new draft under the same id.
  fgis->SetNextDraftID(std::max<int64_t>(1, (int64_t(std::time(nullptr)) - 1767225600) * 1000 + 1));
  auto lab = Listening("the laboratory", labPort,
                       [&] { return std::make_unique<fakes::LabServer>(*ca, "/lims/api/", labPort); });
  lab->SetLinkedPreparation(linked);
  for (int64_t id = 1; id <= protocols; ++id) {
    lab->AddProtocol({.id = id,
                      .number = "П-" + std::to_string(id),
                      .package = Package(id),
                      .scan = "%PDF-1.4\n% signed scan of protocol " + std::to_string(id) + "\n%%EOF\n",
                      .date = "2024-03-05",
                      .customer = "ООО «Заказчик»"});
  }
  const std::string labOrigin = lab->http().URL();
  const std::string fgisCode = fakes::ConnectCode(fakes::FGISServer::DefaultCode());
  const json::Value connect(json::Object{{"cmd", "connect"},
                                         {"version", "9.0.0960"},
                                         {"api", lab->API()},
                                         {"head", json::Object{{"auth", "lab-token"}}},
                                         {"code", fgisCode}});
  const std::string connectText = json::Encode(connect, {.escapeHTML = true});
  lab->http().Route("GET", "/", [page = Page(connectText)](const fakes::RecordedRequest&) {
    return fakes::Reply{.headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = page};
  });

  std::unique_ptr<fakes::ConnectProxy> proxy;
  if (!proxied.empty()) {
    proxy = Listening("the proxy", proxyPort, [&] {
      return std::make_unique<fakes::ConnectProxy>(
          fakes::ConnectProxyOptions{.redirects = {{proxied, fgis->http().port()}}, .port = proxyPort});
    });
  }

  auto state = Listening("the state", statePort,
                         [&] { return std::make_unique<fakes::HttpServer>(fakes::ServerOptions{.port = statePort}); });
  state->Route("GET", "/state", [&fgis, &lab](const fakes::RecordedRequest&) {
    const json::Value all(json::Object{{"fgis", fgis->StateJSON()}, {"lab", lab->StateJSON()}});
    return fakes::Reply::Json(200, json::Encode(all, {.escapeHTML = false}));
  });

  json::Object line{
      {"harbrix", json::Value(harbrix.Address())},
      {"archive", json::Value(archive.Address())},
      {"archiveCode", json::Value(std::string(fakes::ArchiveServer::kCode))},
      {"ca", json::Value(caFile)},
      {"configKey", json::Value(configKeyFile)},
      {"backupKey", json::Value(backupKey)},
      {"fgis", json::Value(fgis->Base())},
      {"lab", json::Value(lab->API())},
      {"labOrigin", json::Value(labOrigin)},
      {"fgisCode", json::Value(fgisCode)},
      {"connect", connect},
      {"state", json::Value(state->URL("/state"))},
  };
  if (!firstDevice) line.Set("archiveToken", json::Value(std::string(fakes::ArchiveServer::kToken)));
  if (proxy) line.Set("proxy", json::Value(proxy->URL()));
  std::printf("%s\n", json::Encode(json::Value(std::move(line)), {.escapeHTML = false}).c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

}  // namespace
