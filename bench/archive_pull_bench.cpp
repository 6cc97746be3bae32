// The archive pull against its baseline, over loopback TLS from the fake
// archive server (which serves each package from a file, so its own memory
// stays small):
//
//   PullOneSet/<MiB>      a whole run that fetches and imports one set;
//                         "peak_rss_mib" is the run's own peak (it runs in a
//                         child process)
//   CurlPlusImport/<MiB>  curl --cacert fetching the same reply into a file,
//                         plus the import of that file alone
//   HeldRegister          a second run over 10,000 held, acknowledged sets
//                         in pages of 500 (time and peak RSS, no target)
//   DownloadLimit         a generated reply of 1 GiB + 1 bytes with no
//                         declared length is refused by the real limit
//
//   build/bin/archive_pull_bench --benchmark_filter='PullOneSet|CurlPlusImport'
//
// The target: PullOneSet/512 at 0.7x or better of CurlPlusImport/512, and
// the same peak RSS for 64 and 512 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "archivepull/archivepull_run.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "fakes/archive_server.hpp"
#include "platform/child_process.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
using archivepull::Connection;
using fakes::ArchiveServer;

struct Bench {
  fakes::TempDir dir;
  fakes::TestCA ca;
  ArchiveServer server{ca};
  std::string caFile = ca.WriteCAFile(dir.path());

  net::Client client() const {
    auto c = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = caFile});
    if (!c) std::abort();
    return *c;
  }

  Connection connection() const {
    return Connection{.Server = server.Address(),
                      .AccessCode = std::string(ArchiveServer::kCode),
                      .Device = {.Token = std::string(ArchiveServer::kToken), .ComputerName = "bench"}};
  }

  archivepull::runSeams seams() const {
    fs::create_directories(dir.path() / "downloads");
    return {.tempDir = (dir.path() / "downloads").string()};
  }
};

Bench& State() {
  static Bench bench;
  return bench;
}

// A package of one stored file of `mib` MiB, written to `path` piece by piece.
void writeLargePackage(const std::string& path, int64_t id, size_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  zip::ZipWriter w(zip::fileOutput(fd, path));
  std::string piece(1 << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 2654435761u) >> 13);
  sha256::Hasher hasher;
  // A failed write shows as a package the run or the import refuses.
  (void)w.create("protocol.pdf", zip::kZipStored);
  for (size_t i = 0; i < mib; ++i) {
    piece[0] = static_cast<char>(i);
    hasher.Update(piece);
    (void)w.write(piece);
  }
  fakes::PackageSpec spec{.number = std::to_string(id), .sourceId = id, .files = {}};
  json::Object m = fakes::packageManifest(spec);
  json::Object file;
  file.Set("path", "protocol.pdf");
  file.Set("sha256", sha256::ToHex(hasher.Finish()));
  json::Array files;
  files.push_back(json::Value(std::move(file)));
  m.Set("files", std::move(files));
  (void)w.add("manifest.json", zip::kZipDeflated, json::Encode(json::Value(std::move(m))));
  (void)w.close();
  ::close(fd);
}

// The rows of the large sets: above every id of the held register.
constexpr int64_t kLargeIds = 1000000;

// Leaves only the held register (if any) and the row `id` in the fake.
void onlyRow(ArchiveServer& server, int64_t id) {
  for (int64_t other : {kLargeIds + 64, kLargeIds + 512}) server.RemoveSet(other);
  if (id) server.AddSet({.id = id, .version = 1, .number = std::to_string(id)});
}

// Runs `fn` in a child process; its peak RSS in MiB, or -1.
double peakRSSOfChild(const std::function<bool()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string packagePath(size_t mib) {
  auto& b = State();
  const std::string path = (b.dir.path() / ("set-" + std::to_string(mib) + ".zip")).string();
  if (!fs::exists(path)) writeLargePackage(path, static_cast<int64_t>(kLargeIds + mib), mib);
  return path;
}

void PullOneSet(benchmark::State& state) {
  auto& b = State();
  const auto mib = static_cast<size_t>(state.range(0));
  const int64_t id = static_cast<int64_t>(kLargeIds + mib);
  const std::string path = packagePath(mib);
  // The fake serves this row's download from the file.
  ArchiveServer& server = b.server;
  onlyRow(server, id);
  const uint64_t size = fs::file_size(path);
  auto fd = std::make_shared<files::File>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  double rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const archive::Store store{(b.dir.path() / "pull/server").string(), (b.dir.path() / "pull").string()};
    fs::remove_all(b.dir.path() / "pull");
    fakes::Reply reply{.status = 200, .headers = {{"Content-Type", "application/zip"}}};
    reply.body_length = size;
    reply.body_source = [fd](uint64_t off, size_t max) {
      std::string out(max, '\0');
      ssize_t n = ::pread(fd->fd(), out.data(), max, static_cast<off_t>(off));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    };
    server.Queue("download", ArchiveServer::Raw(reply));
    state.ResumeTiming();
    rss = peakRSSOfChild([&] {
      auto [result, err] = archivepull::runConnected(Context::Background(), b.client(), b.connection(), store,
                                                     std::chrono::minutes(5), b.seams());
      if (!err) std::fprintf(stderr, "PullOneSet: %s\n", err.error().Text().c_str());
      return err && result.Imported == 1;
    });
    if (rss < 0) return state.SkipWithError("the run failed");
  }
  state.counters["peak_rss_mib"] = rss;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void CurlPlusImport(benchmark::State& state) {
  auto& b = State();
  const auto mib = static_cast<size_t>(state.range(0));
  const int64_t id = static_cast<int64_t>(kLargeIds + mib);
  const std::string path = packagePath(mib);
  onlyRow(b.server, id);
  const uint64_t size = fs::file_size(path);
  auto fd = std::make_shared<files::File>(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path);
  const std::string out = (b.dir.path() / "curl.zip").string();
  const std::string body = "{\"action\":\"download\",\"id\":" + std::to_string(id) + ",\"version\":1}";
  for (auto _ : state) {
    state.PauseTiming();
    const archive::Store store{(b.dir.path() / "curl/server").string(), (b.dir.path() / "curl").string()};
    fs::remove_all(b.dir.path() / "curl");
    fs::remove(out);
    fakes::Reply reply{.status = 200, .headers = {{"Content-Type", "application/zip"}}};
    reply.body_length = size;
    reply.body_source = [fd](uint64_t off, size_t max) {
      std::string s(max, '\0');
      ssize_t n = ::pread(fd->fd(), s.data(), max, static_cast<off_t>(off));
      s.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return s;
    };
    b.server.Queue("download", ArchiveServer::Raw(reply));
    state.ResumeTiming();
    auto run = platform::Run(
        Context::Background(),
        {.path = "/usr/bin/curl",
         .argv = {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--cacert", b.caFile, "--output", out,
                  "-H", "Content-Type: application/json", "-H", "Access-Code: " + std::string(ArchiveServer::kCode),
                  "-H", "X-Veltrin-Archive-Device-Token: " + std::string(ArchiveServer::kToken), "--data-binary", body,
                  b.server.http().URL(ArchiveServer::kPath)},
         .out = platform::Stream::kPipe,
         .err = platform::Stream::kPipe});
    if (!run || !run->exit.Success()) return state.SkipWithError("curl failed");
    auto imported = store.Import(out);
    if (!imported) return state.SkipWithError(imported.error().Text().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void HeldRegister(benchmark::State& state) {
  auto& b = State();
  const int kSets = std::getenv("HELD_SETS") ? std::atoi(std::getenv("HELD_SETS")) : 10000;
  const archive::Store store{(b.dir.path() / "held/server").string(), (b.dir.path() / "held").string()};
  static bool prepared = false;
  if (!prepared) {
    // Held and acknowledged: imported here, acknowledged there.
    const std::string scratch = (b.dir.path() / "held.zip").string();
    for (int id = 1; id <= kSets; ++id) {
      fakes::PackageSpec spec{.number = std::to_string(id), .sourceId = id};
      fakes::writePackage(scratch, spec);
      if (!store.Import(scratch)) return state.SkipWithError("import failed");
      b.server.AddSet({.id = id,
                       .version = 1,
                       .number = std::to_string(id),
                       .acknowledgedVersion = 1,
                       .package = std::make_shared<const std::string>(fakes::packageBytes(spec))});
    }
    prepared = true;
  }
  onlyRow(b.server, 0);
  b.server.SetPageSize(500);
  double rss = 0;
  for (auto _ : state) {
    rss = peakRSSOfChild([&] {
      auto [result, err] = archivepull::runConnected(Context::Background(), b.client(), b.connection(), store,
                                                     std::chrono::minutes(5), b.seams());
      if (!err) std::fprintf(stderr, "HeldRegister: %s\n", err.error().Text().c_str());
      return err && result.Skipped >= kSets && result.Imported == 0;
    });
    if (rss < 0) return state.SkipWithError("the run failed");
  }
  state.counters["peak_rss_mib"] = rss;
}

void DownloadLimit(benchmark::State& state) {
  auto& b = State();
  auto remote = archivepull::newRemote(b.client(), b.server.Address(), ArchiveServer::kCode,
                                       {.Token = std::string(ArchiveServer::kToken)});
  if (!remote) return state.SkipWithError(remote.error().Text().c_str());
  for (auto _ : state) {
    b.server.Queue("download", ArchiveServer::Generated(archivepull::kMaxDownload + 1, false));
    auto got = remote->download(Context::Background(), 1, 1, *b.seams().tempDir);
    if (got || got.error().Text() != "размер ZIP превышает 1 ГиБ") return state.SkipWithError("the limit did not hold");
  }
}

BENCHMARK(PullOneSet)->Arg(64)->Arg(512)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CurlPlusImport)->Arg(64)->Arg(512)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HeldRegister)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DownloadLimit)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrin
