// The cost of one import as the archive grows: 1,000 sets imported through
// Store::Import into an archive that holds no set (the baseline) and into one
// that holds $VELTRIN_BENCH_HELD sets (50,000 by default), in turns, three
// rounds of each. Counters: the median time per set of either and their
// ratio (target: at most 1.2). The held archive is seeded once into $TMPDIR
// (or /tmp) as veltrin-bench-import-<n>/ and kept (one set imported through
// the store, the others its files linked under their own ids); each round
// takes its 1,000 sets out of it again. A second measure takes a set of
// some size (12 files, 48 MiB unpacked, part of it barely compressible):
// the median seconds of its inspection and of its whole import, 15 of each.
// Run by hand, on the measurement cores:
//   taskset -c 0-1 build/bin/archive_import_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "archive/archive_import.hpp"
#include "archive/package_inspect.hpp"
#include "fakes/archive_package.hpp"
#include "bench_env.hpp"

namespace {

using namespace veltrin;
namespace fs = std::filesystem;

constexpr int kBatch = 1000;

using bench::envInt;
using bench::tempDir;

fakes::PackageSpec setSpec(const std::string& number, int64_t sourceId) {
  fakes::PackageSpec spec;
  spec.number = number;
  spec.title = "Протокол испытаний " + number;
  spec.sourceId = sourceId;
  spec.files = {
      {"protocol.pdf", "%PDF protocol " + number, "electronic", ""},
      {"akt.pdf", "%PDF act " + number, "scan", ""},
  };
  spec.fields = {{"pdate", "2026-03-01"}, {"status", "15"}};
  return spec;
}

[[noreturn]] void die(const std::string& what, const Error& err) {
  fmt::print(stderr, "{}: {}\n", what, err.Text());
  std::exit(1);
}

struct prepared {
  std::string base;
  int held = 0;
  std::vector<std::string> batch;  // the packages of one round
};

const prepared& setup() {
  static prepared p = [] {
    prepared out;
    out.held = static_cast<int>(envInt("VELTRIN_BENCH_HELD", 50000));
    out.base = fmt::format("{}/veltrin-bench-import-{}", tempDir(), out.held);
    if (!fs::exists(out.base + "/done")) {
      fs::remove_all(out.base);
      fs::create_directories(out.base + "/batch");
      // One set imported for real; the others are folders of their own ids
      // holding links to its files. An import reads no other set's files:
      // what it may pay for is the number of names in the folders.
      const archive::Store held{out.base + "/held/archive", ""};
      const std::string pkg = out.base + "/seed.zip";
      fakes::writePackage(pkg, setSpec("П-0", 1));
      auto first = held.Import(pkg);
      if (!first) die("seeding", first.error());
      fs::remove(pkg);
      const std::string packages = held.Root + "/packages", locks = held.Root + "/locks";
      for (int i = 1; i < out.held; ++i) {
        const std::string id = archive::archiveID("П-" + std::to_string(i), 1, 1 + i);
        fs::create_directory(packages + "/" + id);
        for (const char* file : {"entry.json", "package.zip"}) {
          fs::create_hard_link(packages + "/" + first->ID + "/" + file, packages + "/" + id + "/" + file);
        }
        std::ofstream(locks + "/" + id + ".lock");
      }
      for (int i = 0; i < kBatch; ++i) {
        fakes::writePackage(fmt::format("{}/batch/{}.zip", out.base, i),
                            setSpec("Б-" + std::to_string(i), 10'000'000 + i));
      }
      std::ofstream(out.base + "/done") << "";
    }
    for (int i = 0; i < kBatch; ++i) out.batch.push_back(fmt::format("{}/batch/{}.zip", out.base, i));
    return out;
  }();
  return p;
}

// Seconds per set for importing the batch into `store`; the imported sets
// are then taken out again (not timed) when `takeOut` is set.
double importBatch(const archive::Store& store, const std::vector<std::string>& batch, bool takeOut) {
  std::vector<std::string> ids;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& pkg : batch) {
    auto e = store.Import(pkg);
    if (!e) die("import", e.error());
    ids.push_back(e->ID);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (takeOut) {
    for (const std::string& id : ids) {
      fs::remove_all(store.Root + "/packages/" + id);
      fs::remove(store.Root + "/locks/" + id + ".lock");
    }
  }
  return took.count() / static_cast<double>(batch.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_ImportPerSet(benchmark::State& state) {
  const prepared& p = setup();
  const archive::Store held{p.base + "/held/archive", ""};
  std::vector<double> empty, full;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      const std::string fresh = fmt::format("{}/empty-{}", p.base, round);
      fs::remove_all(fresh);
      empty.push_back(importBatch(archive::Store{fresh + "/archive", ""}, p.batch, false));
      fs::remove_all(fresh);
      full.push_back(importBatch(held, p.batch, true));
    }
  }
  state.counters["held_sets"] = p.held;
  state.counters["ms_per_set_empty"] = median(empty) * 1e3;
  state.counters["ms_per_set_held"] = median(full) * 1e3;
  state.counters["ratio"] = median(full) / median(empty);
}

// A set of 12 files of 4 MiB: text that deflates well and bytes that do not.
const std::string& largePackage() {
  static const std::string path = [] {
    const std::string out = fmt::format("{}/veltrin-bench-import-large.zip", tempDir());
    fakes::PackageSpec spec = setSpec("Л-1", 42);
    spec.files.clear();
    uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 12; ++i) {
      std::string content;
      content.reserve(4 << 20);
      while (content.size() < (4u << 20)) {
        if (i % 2 == 0) {
          content += fmt::format("строка {} протокола испытаний {}\n", content.size(), i);
        } else {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          content.append(reinterpret_cast<const char*>(&x), sizeof x);
        }
      }
      spec.files.push_back({fmt::format("docs/file-{}.pdf", i), content, i == 0 ? "scan" : "", ""});
    }
    fakes::writePackage(out, spec);
    return out;
  }();
  return path;
}

void BM_LargeSet(benchmark::State& state) {
  const std::string& pkg = largePackage();
  std::vector<double> inspect, import;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      auto start = std::chrono::steady_clock::now();
      auto inspected = archive::inspectPackage(pkg);
      if (!inspected) die("inspection", inspected.error());
      inspect.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      const std::string fresh = fmt::format("{}/veltrin-bench-import-large-{}", tempDir(), round);
      fs::remove_all(fresh);
      start = std::chrono::steady_clock::now();
      auto e = archive::Store{fresh + "/archive", ""}.Import(pkg);
      if (!e) die("import", e.error());
      import.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      fs::remove_all(fresh);
    }
  }
  state.counters["ms_inspect_large"] = median(inspect) * 1e3;
  state.counters["ms_import_large"] = median(import) * 1e3;
}

}  // namespace

BENCHMARK(BM_LargeSet)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ImportPerSet)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
