// The whole-archive transfer over 200 sets (150 of 1 MiB and 50 of
// $VELTRIN_BENCH_LARGE_MIB MiB, 64 by default; each with a local signature)
// and 5,000 journal files, warm cache, beside the shell tools doing the same
// work:
//   ExportTransfer  vs  zip -0 -r -q of packages/, events/, lifecycle/; sha256sum of every file; sync
//   ImportTransfer  vs  unzip -q; sha256sum -c; sync
// Throughput is counted in bytes of the transfer ZIP. Peak RSS should follow
// the number of files, not their size: run again with
// VELTRIN_BENCH_LARGE_MIB=256 and compare peak_rss_MiB.
//
// List over $VELTRIN_BENCH_LIST_SETS sets (10,000 by default) with one local
// signature each is timed alone.
//
// The archives are generated once into $TMPDIR (or /tmp) as
// veltrin-bench-transfer-<MiB>/ and veltrin-bench-list-<n>/ and kept.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_list.hpp"
#include "archive/archive_transfer.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "zip/zip_writer.hpp"
#include "peak_rss.hpp"
#include "bench_env.hpp"

// Times a store's export, import and listing, with external commands run as child processes for
// comparison. The four transfer benchmarks share one lazily built fixture, so whichever runs first
// pays for generating the archive and exporting the reference ZIP, outside its timed loop. That
// ZIP is the input of both import benchmarks, and its size is the byte count behind all four
// throughput figures. The listing benchmark keeps a separate archive, filled by the same helper
// with small packages only.
extern char** environ;

namespace {

using namespace veltrin;
namespace fs = std::filesystem;

const std::string kServer = "https://lab.example.ru";
const std::string kThumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";

using bench::envInt;
using bench::tempDir;

using bench::peakRSSMiB;
using bench::resetPeakRSS;

// Runs `args` in `dir` with its output discarded.
bool run(std::vector<std::string> args, const std::string& dir = {}) {
  // The pointers refer to the strings' own buffers, so `args` is taken by value and must stay
  // unchanged until the spawn returns. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The folder changes in the child alone. This lets callers pass names relative to the archive
  // while the benchmark process stays where it is.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number directly. On failure there is no child to wait for.
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure, as does a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A package of one stored scan "scan.pdf" of `bytes` random bytes.
void writePackage(const std::string& path, const std::string& number, uint64_t bytes, std::mt19937_64& rng) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  zip::ZipWriter zip(zip::fileOutput(fd, path));
  (void)zip.create("scan.pdf", zip::kZipStored);
  sha256::Hasher h;
  // The scan is written in whole chunks of at most 1 MiB, so memory use does not grow with its
  // size: 64 MiB takes 64 passes, 4,096 bytes a single pass with a 4,096-byte chunk. A size above
  // 1 MiB that is not a multiple of it would be rounded up.
  std::string chunk(std::min<uint64_t>(bytes, 1 << 20), '\0');
  for (uint64_t done = 0; done < bytes; done += chunk.size()) {
    // Fills eight bytes per draw. A chunk length not divisible by 8 would leave its last bytes
    // unchanged.
    for (size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(chunk.data() + i, &v, 8);
    }
    // Hashes each chunk as it is written, so the digest is ready without reading the scan back.
    h.Update(chunk);
    (void)zip.write(chunk);
  }
  // The manifest follows the scan in the ZIP because it carries the digest, known only after the
  // last chunk.
  json::Array files;
  files.push_back(json::Object{{"path", "scan.pdf"}, {"sha256", sha256::ToHex(h.Finish())}, {"kind", "scan"}});
  json::Object m{{"number", number}, {"title", "Benchmark"}, {"version", 1}};
  m.Set("files", std::move(files));
  (void)zip.add("manifest.json", zip::kZipDeflated, json::Encode(json::Value(std::move(m))));
  (void)zip.close();
  ::close(fd);
}

// Imports `count` sets into `store`, the first `large` of `largeMiB` MiB and
// the rest of `smallBytes`, each signed locally.
void fillArchive(const archive::Store& store, const std::string& base, int count, int large, int64_t largeMiB,
                 uint64_t smallBytes) {
  // The fixed seed gives the same sequence in each run, and one generator carries on through all
  // sets, so their scans differ.
  std::mt19937_64 rng(42);
  // One scratch file serves every set: writePackage truncates it, and it is removed after the
  // loop.
  const std::string source = base + "/set.zip";
  for (int i = 0; i < count; ++i) {
    // The shift turns MiB into bytes: 64 becomes 67,108,864. With `large` at 0 every set takes
    // `smallBytes`.
    const uint64_t size = i < large ? static_cast<uint64_t>(largeMiB) << 20 : smallBytes;
    writePackage(source, fmt::format("B-{}", i), size, rng);
    auto e = store.Import(source);
    if (!e) {
      fmt::print(stderr, "import: {}\n", e.error().Text());
      std::exit(1);
    }
    // The callback writes 4,096 fixed bytes to the requested path, so no signing program is
    // started during generation.
    auto sig =
        store.SignScan(e->ID, "scan.pdf", kThumbprint, "Bench", "", [](const std::string&, const std::string& out) {
          std::ofstream(out, std::ios::binary) << std::string(4096, 's');
          return Status();
        });
    if (!sig) {
      fmt::print(stderr, "sign: {}\n", sig.error().Text());
      std::exit(1);
    }
  }
  fs::remove(source);
}

struct transferArchive {
  std::string base, root, out, zip, restored;
  archive::Store store;
  int64_t zipBytes = 0;
};

transferArchive& transferOf() {
  // Built once per process; a non-empty `base` tells later calls that the fixture is ready.
  static transferArchive a;
  if (!a.base.empty()) return a;
  const int64_t largeMiB = envInt("VELTRIN_BENCH_LARGE_MIB", 64);
  a.base = fmt::format("{}/veltrin-bench-transfer-{}", tempDir(), largeMiB);
  a.root = a.base + "/lab/archive";
  a.out = a.base + "/out";
  a.zip = a.out + "/transfer.zip";
  a.restored = a.base + "/restored";
  a.store = archive::Store{a.root, a.base + "/lab"};
  fs::create_directories(a.out);
  // events/ gets its final name only at the end of generation, so its presence means the sets and
  // the journal were both written.
  if (!fs::exists(a.root + "/events")) {
    fs::create_directories(a.root);
    fillArchive(a.store, a.base, 200, 50, largeMiB, 1 << 20);
    fs::create_directories(a.root + "/events.tmp");
    for (int i = 0; i < 5000; ++i) {
      archive::Event e;
      e.Kind = "export";
      // The remainder cycles through B-0 to B-199, giving each set 25 of the 5,000 events.
      e.Detail = fmt::format("B-{}, версия 1", i % 200);
      e.At = Moment::FromUnix(1770000000 + i);
      // Zero padding makes name order match time order, from event-00000 to event-04999.
      std::ofstream(fmt::format("{}/events.tmp/event-{:05}.json", a.root, i), std::ios::binary)
          << *json::Marshal(e, {.trailingNewline = true});
    }
    fs::rename(a.root + "/events.tmp", a.root + "/events");
  }
  // The archive is kept between runs, but the reference ZIP is exported anew in each process.
  fs::remove(a.zip);
  auto n = a.store.ExportTransfer(a.zip, kServer);
  if (!n) {
    fmt::print(stderr, "export: {}\n", n.error().Text());
    std::exit(1);
  }
  a.zipBytes = static_cast<int64_t>(fs::file_size(a.zip));
  return a;
}

void BM_ExportTransfer(benchmark::State& state) {
  transferArchive& a = transferOf();
  const std::string out = a.out + "/exported.zip";
  // Reset after transferOf(), so that generation and the reference export do not count towards the
  // peak.
  resetPeakRSS();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    auto n = a.store.ExportTransfer(out, kServer);
    if (!n) return state.SkipWithError(n.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * a.zipBytes);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
  fs::remove(out);
}

void BM_ExportBaseline(benchmark::State& state) {
  transferArchive& a = transferOf();
  const std::string out = a.out + "/baseline.zip";
  for (auto _ : state) {
    state.PauseTiming();
    // zip updates an archive that already exists, so a leftover file would change the work
    // measured.
    fs::remove(out);
    state.ResumeTiming();
    std::vector<std::string> zipArgs = {"zip", "-0", "-r", "-q", out};
    std::vector<std::string> sumArgs = {"find"};
    for (const char* top : {"packages", "events", "lifecycle"}) {
      // find fails on a starting folder that does not exist, which would fail the whole baseline.
      if (!fs::exists(a.root + "/" + top)) continue;
      zipArgs.emplace_back(top);
      sumArgs.emplace_back(top);
    }
    // The closing "+" passes many files to each sha256sum, so process start-up is not paid per
    // file.
    for (const char* arg : {"-type", "f", "-exec", "sha256sum", "{}", "+"}) sumArgs.emplace_back(arg);
    if (!run(zipArgs, a.root) || !run(sumArgs, a.root) || !run({"sync"})) {
      return state.SkipWithError("zip, sha256sum or sync failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * a.zipBytes);
  fs::remove(out);
}

void BM_ImportTransfer(benchmark::State& state) {
  transferArchive& a = transferOf();
  const archive::Store target{a.restored + "/archive", ""};
  fs::remove_all(a.restored);
  resetPeakRSS();
  for (auto _ : state) {
    state.PauseTiming();
    // Each import starts without the previous copy, and deleting that copy is not timed.
    fs::remove_all(a.restored);
    state.ResumeTiming();
    auto n = target.ImportTransfer(a.zip, kServer);
    if (!n) return state.SkipWithError(n.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * a.zipBytes);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
  fs::remove_all(a.restored);
}

void BM_ImportBaseline(benchmark::State& state) {
  transferArchive& a = transferOf();
  // The manifest's digests as sha256sum -c reads them.
  const std::string sums = a.out + "/SHA256SUMS";
  {
    // The enclosing block closes this stream before the timed loop, so sha256sum reads a complete
    // list.
    std::ofstream list(sums);
    for (const auto& e : fs::recursive_directory_iterator(a.root)) {
      const std::string rel = fs::relative(e.path(), a.root).string();
      // Lock files are left out: any listed file that unzip did not restore would make the check
      // fail.
      if (!e.is_regular_file() || rel.starts_with("locks/")) continue;
      std::ifstream in(e.path(), std::ios::binary);
      sha256::Hasher h;
      std::string buf(1 << 20, '\0');
      // A short last read sets the fail state but still delivers bytes, hence the gcount test. A
      // file of 1.5 MiB gives one full block, then half a block, then zero, which ends the loop.
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
      }
      list << sha256::ToHex(h.Finish()) << "  " << rel << "\n";
    }
  }
  const std::string dir = a.restored + "/baseline";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(a.restored);
    fs::create_directories(dir);
    state.ResumeTiming();
    // The listed names are relative, so sha256sum runs inside the unpacked folder, while `sums` is
    // an absolute path and still resolves there.
    if (!run({"unzip", "-q", a.zip, "-d", dir}) || !run({"sha256sum", "-c", "--quiet", sums}, dir) || !run({"sync"})) {
      return state.SkipWithError("unzip, sha256sum or sync failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * a.zipBytes);
  fs::remove_all(a.restored);
}

void BM_ListSigned(benchmark::State& state) {
  const int sets = static_cast<int>(envInt("VELTRIN_BENCH_LIST_SETS", 10000));
  const std::string base = fmt::format("{}/veltrin-bench-list-{}", tempDir(), sets);
  const archive::Store store{base + "/archive", base};
  // The marker is written last, and fillArchive exits the process on an error. An interrupted
  // generation therefore leaves no marker, and the next run wipes the folder and starts over.
  if (!fs::exists(base + "/done")) {
    fs::remove_all(base);
    fs::create_directories(base);
    fillArchive(store, base, sets, 0, 0, 4096);
    std::ofstream(base + "/done") << "";
  }
  for (auto _ : state) {
    auto list = store.List();
    if (!list) return state.SkipWithError(list.error().Text().c_str());
    benchmark::DoNotOptimize(list->size());
  }
  state.counters["sets"] = sets;
}

}  // namespace

// Wall-clock time is needed because the baselines work in child processes, whose CPU time is not
// part of this process's own. The iteration count is fixed at three, since a single pass is
// already long.
BENCHMARK(BM_ExportBaseline)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportTransfer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportBaseline)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportTransfer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListSigned)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
