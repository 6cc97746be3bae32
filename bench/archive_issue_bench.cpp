// Issuing an archived set, over sets of 64 MiB and 1 GiB made of stored
// (incompressible) scans, warm cache, beside the shell tools doing the same
// amount of work:
//   whole set, no local signature    vs  cp package.zip out; sha256sum out; sync out
//   whole set, one local signature   vs  zip -0 -q out.zip package.zip sig; sha256sum package.zip; sync out.zip
//   selection, one local signature   vs  the same zip baseline
// Throughput is counted in bytes of package.zip. The sets are generated once
// into $TMPDIR (or /tmp) as veltrin-bench-issue-<MiB>/ and kept.
//
// Counters: peak_rss_MiB is the peak resident size during the case alone
// (the peak is reset before it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_issue.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_record.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "zip/zip_writer.hpp"
#include "peak_rss.hpp"

// POSIX leaves this declaration to the program; run passes it on so that the shell tools inherit
// the benchmark's environment.
extern char** environ;

namespace {

using namespace veltrin;
namespace fs = std::filesystem;

// Only an absolute TMPDIR counts: unset, empty or relative values fall back to /tmp, so the kept
// sets don't depend on the working directory.
std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? t : "/tmp";
}

using bench::peakRSSMiB;
using bench::resetPeakRSS;

// True only when the program started and exited normally with 0; death by a signal is false.
// `args` is taken by value because argv needs writable strings, and it must not change once argv
// points into it. Standard output is dropped, standard error stays visible.
bool run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp looks argv[0] up in PATH and returns the error number itself, so errno isn't
  // consulted.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One imported set of about `mib` MiB: protocol.pdf and Akt.pdf (scans of
// half the size each, stored), and a local signature of protocol.pdf.
struct benchSet {
  std::string base, archive, out, id, package, signature;
  archive::Store store;
};

// Builds each size at most once per process and reuses what an earlier run left on disk. The
// returned reference stays valid while other sizes are added, because std::map doesn't move its
// elements.
benchSet& setOf(int64_t mib) {
  static std::map<int64_t, benchSet> sets;
  if (auto it = sets.find(mib); it != sets.end()) return it->second;
  benchSet s;
  s.base = fmt::format("{}/veltrin-bench-issue-{}", tempDir(), mib);
  s.archive = s.base + "/archive";
  s.out = s.base + "/out";
  s.store = archive::Store{s.archive, s.base + "/archive"};
  fs::create_directories(s.out);

  // Slightly under the 1 GiB package limit for the large set.
  const uint64_t half = (static_cast<uint64_t>(mib) << 19) - (1 << 20);
  const std::string source = s.base + "/set.zip";
  // The archive folder's existence alone decides whether a set is generated; remove the base
  // folder after changing the contents below.
  if (!fs::exists(s.archive)) {
    int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    zip::ZipWriter zip(zip::fileOutput(fd, source));
    // The fixed seed gives the same bytes at each generation. Both files draw from one running
    // sequence, so their contents differ.
    std::mt19937_64 rng(42);
    json::Array files;
    std::string chunk(1 << 20, '\0');
    for (const char* name : {"protocol.pdf", "Akt.pdf"}) {
      (void)zip.create(name, zip::kZipStored);
      sha256::Hasher h;
      // `half` is a whole number of MiB, so 1 MiB chunks hit it exactly: for 64 it is 32 - 1 = 31
      // MiB per file, for 1024 it is 511, or 1022 MiB of scans together.
      for (uint64_t done = 0; done < half; done += chunk.size()) {
        // Each draw fills 8 bytes; the chunk size must stay a multiple of 8 or the last memcpy
        // would run past its end.
        for (size_t i = 0; i < chunk.size(); i += 8) {
          const uint64_t v = rng();
          std::memcpy(chunk.data() + i, &v, 8);
        }
        // Hashed while being written, so no file is held whole in memory; the manifest comes last
        // because it needs both digests.
        h.Update(chunk);
        (void)zip.write(chunk);
      }
      files.push_back(json::Object{{"path", name}, {"sha256", sha256::ToHex(h.Finish())}, {"kind", "scan"}});
    }
    json::Object m{{"number", "B-1"}, {"title", "Benchmark"}, {"version", 1}};
    m.Set("files", std::move(files));
    (void)zip.add("manifest.json", zip::kZipDeflated, json::Encode(json::Value(std::move(m))));
    (void)zip.close();
    ::close(fd);
    auto e = s.store.Import(source);
    if (!e) {
      fmt::print(stderr, "import: {}\n", e.error().Text());
      std::exit(1);
    }
    fs::remove(source);
  }
  // The id is read from the folder name, since a run that finds the archive on disk has no import
  // result to take it from. This relies on the archive holding one set.
  for (const auto& e : fs::directory_iterator(s.archive + "/packages")) s.id = e.path().filename().string();
  s.package = s.archive + "/packages/" + s.id + "/package.zip";

  // The local signature, in the store's layout.
  const std::string thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The NUL is appended as a char: inside a string literal it would end the text and drop out of
  // the hash.
  const std::string sigId = sha256::Hex(std::string("protocol.pdf") + '\0' + thumbprint);
  const std::string folder = s.archive + "/packages/" + s.id + "/local-signatures/" + sigId;
  s.signature = folder + "/signature.sig";
  if (!fs::exists(s.signature)) {
    fs::create_directories(folder);
    const std::string bytes(4096, 's');
    std::ofstream(s.signature, std::ios::binary) << bytes;
    // The digest covers the same bytes as written to signature.sig, so the two must change
    // together. `path` is relative to the set's folder.
    json::Object r{{"path", "local-signatures/" + sigId + "/signature.sig"},
                   {"sha256", sha256::Hex(bytes)},
                   {"kind", "signature"},
                   {"signs", "protocol.pdf"},
                   {"local", true},
                   {"signedAt", "2026-03-01T10:00:00Z"},
                   {"signedBy", "Bench"},
                   {"thumbprint", thumbprint}};
    std::ofstream(folder + "/record.json", std::ios::binary) << json::Encode(json::Value(std::move(r))) << "\n";
  }
  return sets.emplace(mib, std::move(s)).first->second;
}

// Moves the whole signature folder, record included, between the set and a parking place under the
// same base, so switching cases is a rename and rewrites nothing. If the folder to be moved isn't
// there, nothing happens.
void setSignature(benchSet& s, bool present) {
  const std::string folder = fs::path(s.signature).parent_path().string();
  const std::string parked = s.base + "/parked-signature";
  if (present && fs::exists(parked)) fs::rename(parked, folder);
  if (!present && fs::exists(folder)) fs::rename(folder, parked);
}

// Removes issued files and the archive's events folder, so that iterations don't pile up output or
// events. A missing events folder is no error.
void clearOut(benchSet& s) {
  for (const auto& e : fs::directory_iterator(s.out)) fs::remove(e.path());
  fs::remove_all(s.archive + "/events");
}

// The signature is put in place or parked before the warm-up, so the warm-up issues the same
// content as the timed loop. Without `kinds` the whole set is issued.
void issueCase(benchmark::State& state, bool signature, std::optional<std::vector<std::string>> kinds) {
  benchSet& s = setOf(state.range(0));
  setSignature(s, signature);
  clearOut(s);
  const auto size = static_cast<int64_t>(fs::file_size(s.package));
  (void)s.store.PrepareIssue(s.id, s.out + "/warm.zip", {"Получатель", "Основание", kinds}, "Bench");  // warm cache
  // Reset only after generation and warm-up, whose memory would otherwise count towards the peak.
  resetPeakRSS();
  for (auto _ : state) {
    state.PauseTiming();
    clearOut(s);
    state.ResumeTiming();
    auto r = s.store.PrepareIssue(s.id, s.out + "/issued.zip", {"Получатель", "Основание", kinds}, "Bench");
    if (!r) return state.SkipWithError(r.error().Text().c_str());
  }
  state.SetBytesProcessed(state.iterations() * size);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
  clearOut(s);
}

void BM_IssueWhole(benchmark::State& state) { issueCase(state, false, std::nullopt); }
void BM_IssueWholeSigned(benchmark::State& state) { issueCase(state, true, std::nullopt); }
void BM_IssueSelectionSigned(benchmark::State& state) { issueCase(state, true, std::vector<std::string>{"protocol"}); }

// The cat call reads the package into the page cache before timing starts. The signature's state
// doesn't matter here, as only package.zip is read.
void BM_CopyBaseline(benchmark::State& state) {
  benchSet& s = setOf(state.range(0));
  clearOut(s);
  const std::string out = s.out + "/out";
  (void)run({"cat", s.package});
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
    // The commands run in order and stop at the first failure. Starting the three processes is
    // part of the measured time.
    if (!run({"cp", s.package, out}) || !run({"sha256sum", out}) || !run({"sync", out})) {
      return state.SkipWithError("cp, sha256sum or sync failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(s.package)));
  clearOut(s);
}

void BM_ZipBaseline(benchmark::State& state) {
  benchSet& s = setOf(state.range(0));
  // zip takes the signature as an input file, so it must be in place whatever case ran before.
  setSignature(s, true);
  clearOut(s);
  const std::string out = s.out + "/out.zip";
  for (auto _ : state) {
    state.PauseTiming();
    // zip adds to an archive that already exists, so the previous output has to go first.
    fs::remove(out);
    state.ResumeTiming();
    // -0 stores without compressing; -j drops the folder names from the entries.
    if (!run({"zip", "-0", "-q", "-j", out, s.package, s.signature}) || !run({"sha256sum", s.package}) ||
        !run({"sync", out})) {
      return state.SkipWithError("zip, sha256sum or sync failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(s.package)));
  clearOut(s);
}

}  // namespace

// The arguments are the MiB passed to setOf. Real time is needed because the baselines work in
// child processes, whose CPU time isn't counted as this process's own.
#define ISSUE_SIZES ->Arg(64)->Arg(1024)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_CopyBaseline) ISSUE_SIZES;
BENCHMARK(BM_IssueWhole) ISSUE_SIZES;
BENCHMARK(BM_ZipBaseline) ISSUE_SIZES;
BENCHMARK(BM_IssueWholeSigned) ISSUE_SIZES;
BENCHMARK(BM_IssueSelectionSigned) ISSUE_SIZES;
