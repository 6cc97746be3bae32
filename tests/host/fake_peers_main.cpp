// veltrin-fakepeers --dir FOLDER --code CODE [--list-polls N]
//
// The peers of the storage page's tests over the real App, as one program,
// both on loopback TLS under one test CA:
// - a Harbrix Sync fake with a small tree (two files and a database dump)
//   that accepts the access code CODE; with --list-polls the file list is
//   "not ready" that many times first, so a run stays in its early stages;
// - the laboratory's archive endpoint with one set (number "7", version 1)
//   under the fake's own access code and device token.
// Writes the CA's certificate to FOLDER/ca.pem, prints one line
// {"harbrix":"127.0.0.1:<port>","archive":"127.0.0.1:<port>",
//  "archiveCode":...,"archiveToken":...,"ca":"<FOLDER>/ca.pem"} once both
// accept connections, and runs until SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "fakes/archive_package.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/harbrix_server.hpp"
#include "fakes/test_ca.hpp"

namespace {

int Usage(const char* problem) {
  std::fprintf(stderr, "veltrin-fakepeers: %s\nusage: veltrin-fakepeers --dir FOLDER --code CODE [--list-polls N]\n",
               problem);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrin;
  std::string dir;
  std::string code;
  int polls = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage(("missing value of " + std::string(arg)).c_str());
    std::string_view value = argv[++i];
    if (arg == "--dir") {
      dir = value;
    } else if (arg == "--code") {
      code = value;
    } else if (arg == "--list-polls") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), polls);
      if (ec != std::errc() || end != value.data() + value.size() || polls < 0) return Usage("--list-polls needs a count");
    } else {
      return Usage(("unexpected argument " + std::string(arg)).c_str());
    }
  }
  if (dir.empty() || code.empty()) return Usage("--dir and --code are required");

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  fakes::TestCA ca;
  const std::string caFile = ca.WriteCAFile(dir);
  fakes::HarbrixServer harbrix(ca, code);
  harbrix.SetFiles({{.path = "docs/a.txt", .content = "alpha"},
                    {.path = "docs/sub/b.txt", .content = "beta"},
                    {.path = "BD/db.dump", .content = "dump"}});
  harbrix.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
  if (polls > 0) harbrix.SetListPolls(polls);

  fakes::ArchiveServer archive(ca);
  archive.AddSet(fakes::ArchiveServer::Set(7, 1, fakes::PackageSpec{.number = "7", .version = 1, .sourceId = 7}));

  const json::Value line(json::Object{
      {"harbrix", json::Value(harbrix.Address())},
      {"archive", json::Value(archive.Address())},
      {"archiveCode", json::Value(std::string(fakes::ArchiveServer::kCode))},
      {"archiveToken", json::Value(std::string(fakes::ArchiveServer::kToken))},
      {"ca", json::Value(caFile)},
  });
  std::printf("%s\n", json::Encode(line).c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
