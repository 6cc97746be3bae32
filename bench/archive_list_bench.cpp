// The bound ListArchive over $VELTRIN_BENCH_SETS sets (20,000 by default),
// from the call to the JSON text the page receives, against reading the
// same sets' records from disk and encoding them with the core JSON encoder
// (target: at most 2 times). The sets are the test host's seeded ones (two
// documents, six protocol fields), imported through the real store once
// into $TMPDIR (or /tmp) as veltrin-bench-listarchive-<n>/ and kept. Warm
// cache; run by hand:
//   build/bin/archive_list_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_record.hpp"
#include "core/json.hpp"
#include "fakes/app_test_peer.hpp"
#include "fakes/archive_package.hpp"
#include "shell/bindings.hpp"
#include "platform/known_folders.hpp"
#include "storage/app.hpp"
#include "storage/bindings.hpp"
#include "bench_env.hpp"

namespace {

using namespace veltrin;
namespace fs = std::filesystem;

using bench::envInt;
using bench::tempDir;

struct seeded {
  std::shared_ptr<storage::App> app;
  shell::Bindings bindings;
  std::string packages;  // the store's packages folder
  int sets = 0;
};

std::shared_ptr<storage::App> appOver(const std::string& base) {
  platform::KnownFolders::MachineFolders machine = platform::KnownFolders::MachineFolders::BuiltIn();
  machine.programData = base + "/programdata";
  auto app = storage::App::New(base + "/profile", nullptr);
  app->WithEdition("archive").WithFolders(platform::KnownFolders::FromProcess(machine));
  return app;
}

// The sets of the test host's --seed-sets.
void seed(const archive::Store& store, const std::string& base, int count) {
  const std::string pkg = base + "/set.zip";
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
    fakes::writePackage(pkg, spec);
    if (auto imported = store.Import(pkg); !imported) {
      fmt::print(stderr, "import: {}\n", imported.error().Text());
      std::exit(1);
    }
  }
  fs::remove(pkg);
}

// Fills `out` once: the archive seeded (or found from an earlier run) and
// its App bound.
void prepare(seeded& out) {
  out.sets = static_cast<int>(envInt("VELTRIN_BENCH_SETS", 20000));
  const std::string base = fmt::format("{}/veltrin-bench-listarchive-{}", tempDir(), out.sets);
  const bool fresh = !fs::exists(base + "/done");
  if (fresh) {
    fs::remove_all(base);
    fs::create_directories(base + "/profile");
    std::ofstream(base + "/profile/settings.json")
        << R"({"archiveServer": "https://lab.example", "archiveAccessCode": "seed-code"})";
  }
  out.app = appOver(base);
  auto store = storage::AppTestPeer(*out.app).archiveStore();
  if (!store) {
    fmt::print(stderr, "archive: {}\n", store.error().Text());
    std::exit(1);
  }
  if (fresh) {
    seed(*store, base, out.sets);
    std::ofstream(base + "/done") << "";
  }
  auto root = store->root();
  if (!root) {
    fmt::print(stderr, "archive root: {}\n", root.error().Text());
    std::exit(1);
  }
  out.packages = *root + "/" + std::string(archive::kPackagesDir);
  storage::BindApp(out.bindings, out.app);
}

seeded& seededArchive() {
  static seeded s;
  static const bool ready = (prepare(s), true);
  (void)ready;
  return s;
}

// The page's call: the bound method, its reply encoded.
void BM_ListArchive(benchmark::State& state) {
  seeded& s = seededArchive();
  const std::string method = std::string(storage::kAppMethodPrefix) + "ListArchive";
  size_t bytes = 0;
  for (auto _ : state) {
    auto reply = s.bindings.Call(Context::Background(), method, "[]");
    if (!reply) return state.SkipWithError(reply.error().Text().c_str());
    bytes = reply->size();
    benchmark::DoNotOptimize(reply->data());
  }
  state.counters["sets"] = s.sets;
  state.counters["reply_MiB"] = double(bytes) / (1 << 20);
}

// The baseline: every set's record read and checked from disk, and the
// entries encoded as one JSON array.
void BM_ReadAndEncodeRecords(benchmark::State& state) {
  seeded& s = seededArchive();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<archive::Entry> entries;
    entries.reserve(size_t(s.sets));
    for (const auto& dir : fs::directory_iterator(s.packages)) {
      auto rec = archive::readRecord(s.packages, dir.path().filename().string());
      if (!rec) return state.SkipWithError(rec.error().Text().c_str());
      entries.push_back(std::move(rec->Entry));
    }
    auto text = json::Marshal(entries);
    if (!text) return state.SkipWithError(text.error().Text().c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.counters["sets"] = s.sets;
  state.counters["reply_MiB"] = double(bytes) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_ReadAndEncodeRecords)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListArchive)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
