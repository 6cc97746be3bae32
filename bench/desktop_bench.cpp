// GetState of Desktop (bridge status, journal copy, staff issues recomputed
// per entry, then encoded as the page receives it) against encoding the same
// entries with the core JSON encoder alone. Run by hand, one case per
// process (the allocator's state after a 10,000-entry case skews the next):
//   for f in GetState/200 EncodeEntriesOnly/200 GetState/10000 EncodeEntriesOnly/10000; do
//     build/bin/desktop_bench --benchmark_filter="$f\$" --benchmark_min_time=1s; done
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/desktop.hpp"

namespace {

using namespace veltrin;
using namespace veltrin::quillon;

std::vector<DesktopEntry> Entries(int n) {
  std::vector<DesktopEntry> out;
  out.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    DesktopEntry e;
    e.FGISRequested = true;
    e.ID = "OPERATIONID0123456789ABCD:" + std::to_string(100000 + i);
    e.Command = "sendProt";
    e.Server = "https://lab.example.ru";
    e.Lab = "Испытательная лаборатория";
    e.Text = i % 10 == 0 ? "Не все сотрудники синхронизированы со ФГИС ФСА\n - Иванов - отсутствует роль Стажер для "
                           "проведения испытания\n\nОбновите роли сотрудников во ФГИС ФСА, затем в Veltrin: "
                           "Лаборатория → Синхронизация → Настройки → Сотрудники → \"Связать по СНИЛС\"."
                         : "Протокол отправлен во ФГИС как черновик";
    e.Level = "success";
    e.UpdatedAt = "2026-05-06T14:03:09+03:00";
    e.BatchID = "OPERATIONID0123456789ABCD";
    e.ProtocolID = 100000 + i;
    e.ProtocolNumber = "П-" + std::to_string(i);
    e.ExternalID = 9000000 + i;
    e.Technical = RequestTechnical{"POST", "/lk/api/protocols", 200, "req-1", "trace-1", "application/json"};
    out.push_back(std::move(e));
  }
  return out;
}

class Fixture {
 public:
  explicit Fixture(int n) {
    root_ = std::filesystem::temp_directory_path() / ("veltrin-desktop-bench-" + std::to_string(::getpid()));
    BridgeConfig config;
    config.Address = "127.0.0.1:0";
    auto d = newDesktopWithSecrets(root_.string(), config, {});
    if (!d) std::abort();
    desktop_ = std::move(*d);
    desktop_->setJournalForTesting(Entries(n));
  }
  ~Fixture() {
    desktop_.reset();
    std::filesystem::remove_all(root_);
  }
  Desktop& desktop() { return *desktop_; }

 private:
  std::filesystem::path root_;
  std::unique_ptr<Desktop> desktop_;
};

void BM_GetState(benchmark::State& state) {
  Fixture f(int(state.range(0)));
  for (auto _ : state) {
    auto text = json::Marshal(f.desktop().GetState());
    benchmark::DoNotOptimize(text);
  }
}

void BM_EncodeEntriesOnly(benchmark::State& state) {
  auto entries = Entries(int(state.range(0)));
  for (auto _ : state) {
    auto text = json::Marshal(entries);
    benchmark::DoNotOptimize(text);
  }
}

BENCHMARK(BM_GetState)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeEntriesOnly)->Arg(200)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
