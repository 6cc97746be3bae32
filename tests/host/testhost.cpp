#include "host/testhost.hpp"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "archivepull/archivepull_run.hpp"
#include "backup/backup_run.hpp"
#include "backup/harbrix_client.hpp"
#include "core/json.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/storage_peers.hpp"
#include "jobs/legacy_schedule.hpp"
#include "jobs/system_profile.hpp"
#include "jobs/tasks.hpp"
#include "net/client.hpp"
#include "core/log.hpp"
#include "host/scripted_methods.hpp"
#include "shell/call_envelope.hpp"
#include "platform/known_folders.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/run_stubs.hpp"
#include "storage/app.hpp"
#include "storage/bindings.hpp"
#include "storage/journal_exporter.hpp"
#include "webassets/webassets.hpp"

namespace veltrin::testhost {

namespace {

constexpr char kCallPath[] = "/__veltrin/call";
constexpr char kHost[] = "127.0.0.1";
// Enough threads that every call a test page keeps in flight has its own.
constexpr std::size_t kWorkerThreads = 32;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot open " + path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Fail("cannot read " + path);
  return text;
}

std::string ServedType(std::string_view type) {
  std::string out(type);
  if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") out += "; charset=utf-8";
  return out;
}

// The machine folders the test names in place of the built-in ones.
struct folderOverrides {
  std::optional<std::string> programFiles;
  std::optional<std::string> programData;
  std::optional<std::string> system;
  std::optional<std::string> configKeyFile;
};

}  // namespace
}  // namespace veltrin::testhost

template <>
struct veltrin::json::Record<veltrin::testhost::folderOverrides> {
  using T = veltrin::testhost::folderOverrides;
  static constexpr auto fields = std::tuple{
      json::Field{"programFiles", &T::programFiles},
      json::Field{"programData", &T::programData},
      json::Field{"system", &T::system},
      json::Field{"configKeyFile", &T::configKeyFile},
  };
};

namespace veltrin::testhost {
namespace {

// Generated sets: a scanned act, an electronic protocol and a few protocol
// fields, imported through the App's store.
Status SeedArchive(storage::App& app, const std::string& profile, int count) {
  auto store = storage::AppTestPeer(app).archiveStore();
  if (!store) return Fail(store.error());
  const std::string dir = profile + "/.seed";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("не удалось создать " + dir + ": " + ec.message());
  for (int i = 1; i <= count; ++i) {
    fakes::PackageSpec spec;
    spec.number = "П-" + std::to_string(i);
    spec.title = "Протокол испытаний " + std::to_string(i);
    spec.sourceId = 1000 + i;
    spec.files = {
        {"protocol.pdf", "%PDF protocol " + std::to_string(i), "electronic", ""},
        {"akt.pdf", "%PDF act " + std::to_string(i), "scan", ""},
    };
    spec.fields = {{"pdate", "2026-03-0" + std::to_string(1 + i % 9)},
                   {"status", "15"},
                   {"rcid", "Заявитель " + std::to_string(i)},
                   {"address", "Адрес " + std::to_string(i)},
                   {"ltp", "12"},
                   {"mtn", "2024-03"}};
    const std::string pkg = dir + "/set.zip";
    fakes::writePackage(pkg, spec);
    auto imported = store->Import(pkg);
    if (!imported) return Fail(imported.error());
  }
  return files::RemoveAll(dir);
}

Status BindStorage(shell::Bindings& bindings, const Options& options) {
  if (options.storage != "archive" && options.storage != "backup") return Fail("--storage: archive or backup");
  if (options.profile.empty() || options.profile.front() != '/') return Fail("--profile: an absolute folder");
  platform::KnownFolders::MachineFolders machine = platform::KnownFolders::MachineFolders::BuiltIn();
  if (!options.folders_json.empty()) {
    folderOverrides o;
    if (auto s = json::Unmarshal(options.folders_json, o, json::kStrict); !s) {
      return Fail(errors::Wrap(s.error(), "--folders"));
    }
    if (o.programFiles) machine.programFiles = *o.programFiles;
    if (o.programData) machine.programData = *o.programData;
    if (o.system) machine.system = *o.system;
    if (o.configKeyFile) machine.configKeyFile = *o.configKeyFile;
  }
  if (options.seed_sets > 0 && !std::filesystem::exists(options.profile + "/settings.json")) {
    // The archive connection of a seeded profile.
    std::filesystem::create_directories(options.profile);
    std::ofstream(options.profile + "/settings.json")
        << R"({"archiveServer": "https://lab.example", "archiveAccessCode": "seed-code"})";
  }
  std::string answer = options.dialog_path;
  auto app = storage::App::New(options.profile, fakes::DialogsAnswering(answer));
  app->WithEdition(options.storage)
      .WithSystemBackup(options.system)
      .WithFolders(platform::KnownFolders::FromProcess(machine));
  if (!options.ca_file.empty()) {
    const net::ClientOptions http{.proxyFromEnvironment = false, .extraCAFile = options.ca_file};
    app->WithPeers({.backupConnection = fakes::BackupConnectionOf(
                        [http](const Context& ctx, std::string_view server, const std::string& accessCode) {
                          return backup::CheckConnection(ctx, server, accessCode, http, {});
                        })});
    app->WithPeers({.backupRun = fakes::BackupEngineOf(
                        [http, folders = platform::KnownFolders::FromProcess(machine)](
                            const Context& ctx, std::string_view server, const std::string& accessCode,
                            const std::string& destination, const backup::RunOptions& runOptions) {
                          backup::RunEnvironment env;
                          env.http = http;
                          env.folders = folders;
                          return backup::RunWithOptions(ctx, server, accessCode, destination, runOptions, env);
                        })});
    auto client = net::Client::New(http);
    if (!client) return Fail(errors::Wrap(client.error(), "--ca-file"));
    app->WithPeers({.archiveRun = fakes::ArchivePullOf(
                        [client = *client, token = options.archive_token](
                            const Context& ctx, const archivepull::Connection& conn, const archive::Store& store) {
                          archivepull::Connection c = conn;
                          if (!token.empty()) c.Device.Token = token;
                          return archivepull::runConnected(ctx, client, c, store, std::chrono::minutes(5));
                        })});
  }
  // A system folder of the test's own holds the stand-in scheduled-task
  // tool: backup tasks go through it for the user running the host (the
  // previous product's task is looked up there through the App's folders).
  if (machine.system != platform::KnownFolders::MachineFolders::BuiltIn().system) {
    jobs::TaskEnvironment tasks;
    tasks.run = jobs::schtasksRunner(machine.system);
    tasks.validateBackupWorker = [](const std::string&, const std::string&) -> Result<bool> { return false; };
    tasks.currentUserSID = []() -> Result<std::string> { return jobs::userSID(geteuid()); };
    tasks.tempFolder = std::filesystem::temp_directory_path().string();
    // A test build's program may live anywhere; the store is the test's own.
    tasks.checkRootExecutable = [](const std::string&) { return Status{}; };
    tasks.checkRootProfile = [](const std::string&) { return Status{}; };
    app->WithPeers({.backupJobs = storage::BackupSchedulesOver(jobs::TaskScheduler(std::move(tasks)))});
  }
  // No file manager here: the folder the page asked to open is recorded.
  app->WithPeers({.fileManager = fakes::FileManagerOf([](const std::string& path) -> Status {
                    LogLine("testhost: открыть папку " + path);
                    return {};
                  })});
  if (options.seed_sets > 0) {
    if (auto s = SeedArchive(*app, options.profile, options.seed_sets); !s)
      return Fail(errors::Wrap(s.error(), "--seed-sets"));
  }
  storage::BindApp(bindings, std::move(app));
  if (options.storage == "archive")
    storage::BindJournalExporter(
        bindings, storage::NewJournalExporter([answer](std::string_view) -> Result<std::string> { return answer; }));
  return {};
}

}  // namespace

Status BindMethods(shell::Bindings& bindings, const Options& options) {
  if (!options.script.empty()) {
    auto text = ReadFile(options.script);
    if (!text) return Fail(text.error());
    if (auto bound = BindScripted(bindings, *text); !bound) {
      return Fail(errors::Wrap(bound.error(), options.script));
    }
  }
  if (!options.storage.empty()) return BindStorage(bindings, options);
  return {};
}

// httplib's stop() acts only on a loop that has begun: a stop between the
// bind and the loop's start was lost, and the loop then waited in accept for
// good. Shutting the bound socket down ends the loop whenever it comes: an
// accept on it fails at once, whether it is waiting already or starts later.
class StoppableHttp : public httplib::Server {
 public:
  void ShutDownListener() {
    const socket_t sock = svr_sock_.load();
    if (sock != INVALID_SOCKET) ::shutdown(sock, SHUT_RDWR);
  }
};

struct Server::Impl {
  const shell::Bindings& bindings;
  Context calls;
  StoppableHttp http;
  // The loop's course: a stop before Run keeps the loop from starting, and
  // one after it has returned leaves the (closed) socket alone.
  std::mutex stateMu;
  bool listening = false;
  bool stopped = false;
  bool returned = false;

  Impl(const shell::Bindings& b, Context c) : bindings(b), calls(std::move(c)) {
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    http.set_payload_max_length(shell::kMaxCallRequestBytes);

    http.Post(kCallPath, [this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      res.set_content(shell::DispatchCall(bindings, calls, req.body), "application/json; charset=utf-8");
    });
    http.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Cache-Control", "no-store");
      const webassets::Asset* asset = webassets::Find(req.path);
      if (!asset) {
        res.status = 404;
        res.set_content("not found: " + req.path, "text/plain; charset=utf-8");
        return;
      }
      res.set_content(asset->data.data(), asset->data.size(), ServedType(asset->contentType).c_str());
    });
  }
};

Server::Server(const shell::Bindings& bindings, Context calls)
    : impl_(std::make_unique<Impl>(bindings, std::move(calls))) {}
Server::~Server() { Stop(); }

Result<int> Server::Listen(int port) {
  std::lock_guard lock(impl_->stateMu);
  if (impl_->stopped) return Fail("cannot listen on " + std::string(kHost) + ": the server is stopped");
  int bound = port == 0 ? impl_->http.bind_to_any_port(kHost) : impl_->http.bind_to_port(kHost, port) ? port : -1;
  if (bound <= 0) return Fail("cannot listen on " + std::string(kHost) + ":" + std::to_string(port));
  impl_->listening = true;
  return bound;
}

void Server::Run() {
  {
    std::lock_guard lock(impl_->stateMu);
    if (!impl_->listening || impl_->stopped || impl_->returned) return;
  }
  // A stop from here on shuts the bound socket down, so the loop ends even
  // when it has not begun yet.
  impl_->http.listen_after_bind();
  std::lock_guard lock(impl_->stateMu);
  impl_->returned = true;
}

void Server::Stop() {
  std::lock_guard lock(impl_->stateMu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  if (!impl_->listening || impl_->returned) return;
  impl_->http.stop();              // a loop under way: closes the socket and wakes it
  impl_->http.ShutDownListener();  // a loop not begun yet: its accept fails at once
}

}  // namespace veltrin::testhost
