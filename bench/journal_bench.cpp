// One "sendProt" batch through recordBridgeEvent of a real Desktop on disk,
// against a bare loop that writes the same successive "journal.json"
// contents (write, fsync, rename, folder fsync). A running batch keeps all
// its items, so every event rewrites the whole batch so far: the cases time
// the batch's last 100 events, after the journal already holds the rest.
//   build/bin/journal_bench --benchmark_repetitions=3
// Reported: time per event (items_per_second inverted) and bytes written per
// event.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/files.hpp"
#include "core/json.hpp"
#include "desktop/desktop.hpp"

namespace {

using namespace veltrin;
using namespace veltrin::quillon;

constexpr int kTimed = 100;
const std::string kOp = "OPERATIONID0123456789ABCD";

Event itemEvent(int i) {
  Event ev;
  ev.Server = "https://lab.example.ru";
  ev.Lab = "Испытательная лаборатория";
  ev.Command = "sendProt";
  ev.OperationID = kOp;
  ev.Level = "success";
  ev.Text = "Протокол отправлен во ФГИС как черновик";
  ev.ProtocolID = 100000 + i;
  ev.ProtocolNumber = "П-" + std::to_string(i);
  ev.ExternalID = 9000000 + i;
  ev.Technical = RequestTechnical{"POST", "/lk/api/protocols", 200, "req-1", "trace-1", "application/json"};
  return ev;
}

DesktopEntry itemEntry(int i) {
  Event ev = itemEvent(i);
  DesktopEntry e;
  e.FGISRequested = false;
  e.ID = kOp + ":" + std::to_string(ev.ProtocolID);
  e.Command = ev.Command;
  e.Server = ev.Server;
  e.Lab = ev.Lab;
  e.Text = ev.Text;
  e.Level = "success";
  e.UpdatedAt = "2026-05-06T14:03:09+03:00";
  e.BatchID = kOp;
  e.ProtocolID = ev.ProtocolID;
  e.ProtocolNumber = ev.ProtocolNumber;
  e.ExternalID = ev.ExternalID;
  e.Technical = ev.Technical;
  return e;
}

std::filesystem::path benchRoot() {
  return std::filesystem::temp_directory_path() / ("veltrin-journal-bench-" + std::to_string(::getpid()));
}

// The journal of the batch's first `n` items, newest first, one text each.
std::vector<std::string> encodedItems(int n) {
  std::vector<std::string> out;
  for (int i = n - 1; i >= 0; --i) out.push_back(json::Marshal(itemEntry(i)).value());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string file = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) file += ',';
    file += items[i];
  }
  return file + "]\n";
}

void BM_RecordBatch(benchmark::State& state) {
  const int n = int(state.range(0));
  const auto root = benchRoot();
  const std::string before = joined(encodedItems(n - kTimed));
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (!files::WriteFileAtomic((root / "journal.json").string(), before, ".quillon-*.json")) std::abort();
    BridgeConfig config;
    config.Address = "127.0.0.1:0";
    auto made = newDesktopWithSecrets(root.string(), config, {});
    if (!made) std::abort();
    Desktop& d = **made;
    Event start = itemEvent(0);
    start.ProtocolID = start.ExternalID = 0;
    start.Level = "info";
    start.Text = "Задание запущено";
    d.recordBridgeEvent(start);
    state.ResumeTiming();
    for (int i = n - kTimed; i < n; ++i) {
      d.recordBridgeEvent(itemEvent(i));
      state.PauseTiming();
      bytes += std::filesystem::file_size(root / "journal.json");
      state.ResumeTiming();
    }
    state.PauseTiming();
    const DesktopState after = d.GetState();
    if (after.Journal.size() != size_t(n) || !after.JournalError.empty()) std::abort();
    made->reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(int64_t(state.iterations()) * kTimed);
  state.counters["bytes_per_event"] = double(bytes) / double(state.iterations() * kTimed);
}

// The same contents written by a bare loop; each file is joined from texts
// encoded beforehand.
void BM_BareWrites(benchmark::State& state) {
  const int n = int(state.range(0));
  const auto root = benchRoot();
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::vector<std::string> items = encodedItems(n - kTimed);
  std::vector<std::string> next;
  for (int i = n - kTimed; i < n; ++i) next.push_back(json::Marshal(itemEntry(i)).value());
  const std::string target = (root / "journal.json").string();
  const std::string temp = (root / ".quillon-bench.json").string();
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> log = items;
    state.ResumeTiming();
    for (const auto& item : next) {
      log.insert(log.begin(), item);
      const std::string file = joined(log);
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, file.data(), file.size()) != ssize_t(file.size()) || ::fsync(fd) != 0) std::abort();
      ::close(fd);
      if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
      int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0 || ::fsync(dir) != 0) std::abort();
      ::close(dir);
      bytes += file.size();
    }
  }
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(int64_t(state.iterations()) * kTimed);
  state.counters["bytes_per_event"] = double(bytes) / double(state.iterations() * kTimed);
}

BENCHMARK(BM_RecordBatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareWrites)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
