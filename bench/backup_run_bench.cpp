// A backup run from the loopback Harbrix fake over TLS into an empty
// destination, against `cp -r` of the same tree followed by `sha256sum` of
// every copied file and `sync -f` on the copy (the run makes its files
// durable, so the baseline must too). Source and copies lie on one file
// system (under $BENCH_DIR, else $TMPDIR, else /tmp), the cache is warm (the
// fake has read and hashed every file before the timing starts).
//
//   backup_run_bench large        2 GiB in 200 files of 1-50 MiB
//   backup_run_bench small [N]    N files of 1-16 KiB (default 200,000), also
//                                 with one syncfs per pack in place of one
//                                 fsync per file
//   backup_run_bench rss          peak RSS of a run over 10,000, 100,000 and
//                                 1,000,000 listed files (list, names, plan;
//                                 the fake then refuses the first pack)
//
// Run by hand; it prints one line per measurement.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <fmt/format.h>

#include "backup/backup_run.hpp"
#include "backup/pack_install.hpp"
#include "fakes/harbrix_server.hpp"

namespace fs = std::filesystem;
using namespace veltrin;

namespace {

std::string benchRoot() {
  for (const char* v : {"BENCH_DIR", "TMPDIR"}) {
    if (const char* p = std::getenv(v); p && *p) return p;
  }
  return "/tmp";
}

struct Workspace {
  fs::path root;
  Workspace() {
    std::string tmpl = benchRoot() + "/veltrin-run-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Writes `count` files whose sizes are drawn from [lo, hi] and scaled so that
// they add up to `total` (0: not scaled). The bytes written.
uint64_t makeTree(const fs::path& dir, size_t count, uint64_t lo, uint64_t hi, uint64_t total) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<uint64_t> dist(lo, hi);
  std::vector<uint64_t> sizes(count);
  uint64_t sum = 0;
  for (auto& s : sizes) sum += (s = dist(rng));
  if (total) {
    for (auto& s : sizes) s = std::clamp<uint64_t>(s * total / sum, lo, hi);
  }
  std::string block(1 << 20, '\0');
  for (auto& c : block) c = static_cast<char>(rng());
  uint64_t written = 0;
  for (size_t i = 0; i < count; ++i) {
    const fs::path p = dir / fmt::format("d{:03}", i / 1000) / fmt::format("f{:06}.bin", i);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    uint64_t left = sizes[i];
    block[0] = static_cast<char>(i);  // no two files alike
    while (left) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    written += sizes[i];
  }
  return written;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double timedRun(fakes::HarbrixServer& server, const std::string& caFile, const fs::path& dest) {
  backup::RunEnvironment env;
  env.http = {.proxyFromEnvironment = false, .extraCAFile = caFile};
  // Time spent in each stage, printed with the result.
  std::map<std::string, double> stages;
  std::string stage;
  auto mark = std::chrono::steady_clock::now();
  Context ctx = backup::WithProgress(Context::Background(), [&](const backup::Progress& p) {
    if (p.stage == stage) return;
    const auto now = std::chrono::steady_clock::now();
    stages[stage] += seconds(now - mark);
    stage = p.stage;
    mark = now;
  });
  const auto start = std::chrono::steady_clock::now();
  auto [result, err] =
      backup::RunWithOptions(ctx, server.Address(), std::string(fakes::HarbrixServer::kCode), dest.string(), {}, env);
  const double t = seconds(std::chrono::steady_clock::now() - start);
  stages[stage] += seconds(std::chrono::steady_clock::now() - mark);
  std::string line = "  stages:";
  for (const auto& [name, secs] : stages) {
    if (secs >= 0.05) line += fmt::format(" {} {:.1f}s", name.empty() ? "start" : name, secs);
  }
  std::printf("%s\n", line.c_str());
  if (!err) {
    std::fprintf(stderr, "run failed: %s\n", err.error().Text().c_str());
    std::exit(1);
  }
  return t;
}

double timedBaseline(const fs::path& src, const fs::path& dest) {
  const std::string cmd =
      fmt::format("cp -r '{0}' '{1}' && find '{1}' -type f -print0 | xargs -0 sha256sum > /dev/null && sync -f '{1}'",
                  src.string(), dest.string());
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "baseline failed\n");
    std::exit(1);
  }
  return seconds(std::chrono::steady_clock::now() - start);
}

int copyCase(bool large, size_t count) {
  Workspace ws;
  const fs::path src = ws.root / "src";
  const uint64_t bytes =
      large ? makeTree(src, 200, 1ull << 20, 50ull << 20, 2ull << 30) : makeTree(src, count, 1024, 16384, 0);
  fakes::TestCA ca;
  const std::string caFile = ca.WriteCAFile(ws.root);
  fakes::HarbrixServer server(ca);
  server.SetDatabaseBackup(std::nullopt);
  server.SetStoredPacks(true);
  server.LoadFolder(src.string());  // hashes the tree before the timing

  const double base = timedBaseline(src, ws.root / "baseline");
  const double run = timedRun(server, caFile, ws.root / "run");
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%s: %zu files, %.0f MiB\n", large ? "large" : "small", large ? size_t{200} : count, mib);
  std::printf("  cp -r + sha256sum + sync -f: %.2f s, %.1f MiB/s\n", base, mib / base);
  std::printf("  run (fsync per file):        %.2f s, %.1f MiB/s (%.2fx the baseline)\n", run, mib / run, base / run);
  if (!large) {
    backup::detail::seams().syncfsPerPack = true;
    const double packed = timedRun(server, caFile, ws.root / "run-syncfs");
    backup::detail::seams().syncfsPerPack = false;
    std::printf("  run (syncfs per pack):       %.2f s, %.1f MiB/s; per-file fsync takes %.0f%% of the run\n", packed,
                mib / packed, 100.0 * (run - packed) / run);
  }
  return 0;
}

// The fake in a process of its own, so that its list does not count.
int rssCase() {
  for (const size_t n : {size_t{10000}, size_t{100000}, size_t{1000000}}) {
    Workspace ws;
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    const pid_t fake = ::fork();
    if (fake == 0) {
      ::close(fds[0]);
      fakes::TestCA ca;
      const std::string caFile = ca.WriteCAFile(ws.root);
      fakes::HarbrixServer server(ca);
      std::vector<fakes::HarbrixFile> files(n);
      for (size_t i = 0; i < n; ++i) {
        files[i].path = fmt::format("d{:04}/f{:07}.bin", i / 1000, i);
        files[i].content.assign(1, 'x');
      }
      server.SetFiles(std::move(files));
      server.SetDatabaseBackup(std::nullopt);
      server.Queue("preparePack", fakes::HarbrixServer::Status(500));
      const std::string msg = server.Address() + "\n" + caFile + "\n";
      (void)::write(fds[1], msg.data(), msg.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string msg;
    char buf[512];
    for (ssize_t k; (k = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<size_t>(k));
    ::close(fds[0]);
    const size_t nl = msg.find('\n');
    const std::string address = msg.substr(0, nl);
    const std::string caFile = msg.substr(nl + 1, msg.size() - nl - 2);

    const auto start = std::chrono::steady_clock::now();
    const pid_t runner = ::fork();
    if (runner == 0) {
      backup::RunEnvironment env;
      env.http = {.proxyFromEnvironment = false, .extraCAFile = caFile};
      auto [result, err] =
          backup::RunWithOptions(Context::Background(), address, std::string(fakes::HarbrixServer::kCode),
                                 (ws.root / "dest").string(), {}, env);
      // The fake refuses the first pack: the list, the names and the plan are done.
      ::_exit(result.files == static_cast<int64_t>(n) && !err ? 0 : 2);
    }
    int status = 0;
    rusage usage{};
    ::wait4(runner, &status, 0, &usage);
    const double t = seconds(std::chrono::steady_clock::now() - start);
    ::kill(fake, SIGKILL);
    ::waitpid(fake, nullptr, 0);
    std::printf("rss: %7zu listed files: peak RSS %.1f MiB, %.1f s%s\n", n, usage.ru_maxrss / 1024.0, t,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : " (the run did not reach the plan)");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "large") return copyCase(true, 0);
  if (mode == "small") return copyCase(false, argc > 2 ? std::stoul(argv[2]) : 200000);
  if (mode == "rss") return rssCase();
  std::fprintf(stderr, "usage: backup_run_bench large|small [files]|rss\n");
  return 2;
}
