// One "sendProt" of a protocol with a large scan, against its baseline, over
// loopback TLS from the laboratory and FGIS fakes (the fake archive is a
// stored ZIP entry streamed from a file; the FGIS storage route keeps only a
// count and the SHA-256 of what it receives):
//
//   SendProt/<MiB>  the job probe (a child process, the job as it runs in the
//                   product): connect, package, scan archive download, scan
//                   upload, create, link; "peak_rss_mib" is the probe's own peak
//   CurlPair/<MiB>  curl downloading the same archive from the same route,
//                   plus curl -F uploading the same scan bytes to the same
//                   storage route
//
//   build/bin/protocol_send_bench --benchmark_min_time=0
//
// The target: SendProt/512 at 0.75x or better of CurlPair/512 (bytes_per_second
// counts the scan once for the download and once for the upload); the probe's
// peak RSS under 64 MiB, and no larger at 512 MiB than at 64 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin {
namespace {

namespace fs = std::filesystem;

struct Bench {
  fakes::TempDir dir;
  fakes::TestCA ca;
  fakes::LabServer lab{ca};
  fakes::FGISServer fgis{ca};
  std::string caFile = ca.WriteCAFile(dir.path());

  std::string connect() const {
    return R"({"cmd":"connect","version":"9.0.0960","api":")" + lab.API() +
           R"(","head":{"auth":"lab-token"},"code":")" + fakes::ConnectCode(fakes::FGISServer::DefaultCode()) + "\"}";
  }
};

Bench& State() {
  static Bench b;
  return b;
}

// The protocol whose scan has `mib` MiB: its id is the size.
int64_t protocolOf(size_t mib) {
  auto& b = State();
  const auto id = static_cast<int64_t>(mib);
  if (!b.lab.Protocol(id)) {
    const std::string number = "П-" + std::to_string(id);
    b.lab.AddProtocol({.id = id,
                       .number = number,
                       .package = *fakes::JsonLiteral(R"({"requisites": {"protocolNumber": ")" + number +
                                                      R"(", "protocolDate": "2024-03-05"}, "ALUserInfo": {}})")
                                       .AsObject(),
                       .scanSize = static_cast<uint64_t>(mib) << 20});
  }
  return id;
}

// The CPU seconds (user and system) of the last probe run.
double lastProbeCPU = 0;

// Runs the probe for one "sendProt"; its peak RSS in MiB, or -1 when it did
// not end well or the result was not a success.
double runProbe(int64_t id) {
  auto& b = State();
  const std::string out = (b.dir.path() / "probe.out").string();
  const std::string command = R"({"cmd":"sendProt","list":[)" + std::to_string(id) + R"(],"messID":"m"})";
  std::vector<std::string> args = {
      "quillon_job_probe",   "--connect", b.connect(), "--fgis",    b.fgis.Base(), "--ca", b.caFile, "--root",
      b.dir.path().string(), "--handler", "protocols", "--command", command};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fd, 1);
    ::execv(QUILLON_JOB_PROBE, argv.data());
    ::_exit(127);
  }
  ::close(fd);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().find(R"("cmd":"protocolResult")") == std::string::npos ||
      text.str().find(R"("ok":true)") == std::string::npos) {
    std::fprintf(stderr, "%s\n", text.str().c_str());
    return -1;
  }
  lastProbeCPU = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void SendProt(benchmark::State& state) {
  const size_t mib = static_cast<size_t>(state.range(0));
  const int64_t id = protocolOf(mib);
  double peak = 0, cpu = 0;
  for (auto _ : state) {
    const double rss = runProbe(id);
    if (rss < 0) return state.SkipWithError("the probe's send failed");
    peak = std::max(peak, rss);
    cpu += lastProbeCPU;
  }
  state.counters["probe_cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * (mib << 20)));
  state.counters["peak_rss_mib"] = peak;
}

Status curl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl",      "--silent", "--show-error", "--fail",
                                   "--noproxy", "*",        "--cacert",     State().caFile};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = platform::Run(
      Context::Background(),
      {.path = "/usr/bin/curl", .argv = argv, .out = platform::Stream::kPipe, .err = platform::Stream::kPipe});
  if (!run) return Fail(run.error());
  if (!run->exit.Success()) std::fprintf(stderr, "curl: %s\n", run->err.c_str());
  return run->exit.Check();
}

void CurlPair(benchmark::State& state) {
  auto& b = State();
  const size_t mib = static_cast<size_t>(state.range(0));
  const int64_t id = protocolOf(mib);
  const std::string archive = (b.dir.path() / "curl.zip").string();
  const std::string scan = (b.dir.path() / (std::to_string(id) + ".pdf")).string();
  const std::string body = R"({"action":"getScan","type":"download","list":[)" + std::to_string(id) + "]}";
  for (auto _ : state) {
    if (!curl({"--output", archive, "-H", "Content-Type: application/json", "-H", "auth: lab-token", "--data-binary",
               body, b.lab.API() + "laboratory/fgis/sync"})) {
      return state.SkipWithError("curl download failed");
    }
    state.PauseTiming();
    // The scan's bytes out of the stored entry, as the upload's file.
    {
      auto reader = zip::ZipReader::Open(archive);
      auto entries = reader ? reader->readDirectory() : Result<std::vector<zip::ZipEntry>>(Fail("no archive"));
      if (!entries || entries->empty()) return state.SkipWithError("no scan in the archive");
      auto stream = reader->open(entries->front());
      std::ofstream file(scan, std::ios::binary | std::ios::trunc);
      std::vector<char> buffer(1 << 20);
      for (;;) {
        auto n = stream ? stream->read(buffer.data(), buffer.size()) : Result<size_t>(0);
        if (!n) return state.SkipWithError("the scan does not read");
        if (*n == 0) break;
        file.write(buffer.data(), static_cast<std::streamsize>(*n));
      }
    }
    state.ResumeTiming();
    if (!curl({"--output", "/dev/null", "-H", "Authorization: Bearer " + std::string(fakes::FGISServer::kToken), "-F",
               "file=@" + scan + ";type=application/pdf", b.fgis.Base() + "api/v1/storage/common/files"})) {
      return state.SkipWithError("curl upload failed");
    }
  }
  fs::remove(archive);
  fs::remove(scan);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * (mib << 20)));
}

BENCHMARK(SendProt)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CurlPair)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrin
