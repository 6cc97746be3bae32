// One "sendProt" batch of 1,000, 10,000 and 100,000 results through
// recordBridgeEvent of a real Desktop on disk, each result its own event
// (and so its own durable write), as a runner hands them on one by one.
// Against a baseline measured in the same run: a bare loop that appends a
// record of the same size to a file and fdatasyncs it, per result.
//   build/bin/journal_bench
// Reported per result (microseconds): the mean over the batch, over its
// first and its last 1,000 results, the bare append, and the ratio of the
// last 1,000 to the bare append (flat in the batch's size when a result
// costs what one result costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "desktop/desktop.hpp"

namespace {

using namespace veltrin;
using namespace veltrin::quillon;
using Clock = std::chrono::steady_clock;

constexpr int kWindow = 1000;
const std::string kOp = "OPERATIONID0123456789ABCD";

Event itemEvent(int i) {
  Event ev;
  ev.Server = "https://lab.example.ru";
  ev.Lab = "Испытательная лаборатория";
  ev.Command = "sendProt";
  ev.OperationID = kOp;
  ev.Level = "danger";
  // About 600 bytes of entry, as a refused draft's reason gives.
  ev.Text = "ФГИС отклонила создание черновика (HTTP 422). Validation failed: " + std::string(300, 'x');
  ev.ProtocolID = 100000 + i;
  ev.ProtocolNumber = "П-" + std::to_string(i);
  ev.Technical = RequestTechnical{"POST", "/api/v1/rpi/common/protocols", 422, "req-1", "trace-1", "application/json"};
  return ev;
}

std::filesystem::path benchRoot() {
  return std::filesystem::temp_directory_path() / ("veltrin-journal-bench-" + std::to_string(::getpid()));
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The bare baseline: `count` appends of `record` to one file, each followed
// by fdatasync; microseconds per append.
double bareAppend(const std::filesystem::path& root, const std::string& record, int count) {
  const std::string path = (root / "bare.log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const auto began = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (::write(fd, record.data(), record.size()) != ssize_t(record.size()) || ::fdatasync(fd) != 0) std::abort();
  }
  const double each = micros(Clock::now() - began) / count;
  ::close(fd);
  std::filesystem::remove(path);
  return each;
}

void BM_BatchResults(benchmark::State& state) {
  const int n = int(state.range(0));
  const auto root = benchRoot();
  for (auto _ : state) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    DesktopEntry sample;
    sample.ID = kOp + ":100000";
    sample.Text = itemEvent(0).Text;
    const std::string record = json::Marshal(sample).value() + std::string(200, ' ') + "\n";
    const double bare = bareAppend(root, record, kWindow);

    BridgeConfig config;
    config.Address = "127.0.0.1:0";
    auto made = newDesktopWithSecrets(root.string(), config, {});
    if (!made) std::abort();
    Desktop& d = **made;
    Event start = itemEvent(0);
    start.ProtocolID = 0;
    start.Level = "info";
    start.Text = "Задание запущено";
    d.recordBridgeEvent(start);

    Clock::duration first{}, last{};
    const auto began = Clock::now();
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      d.recordBridgeEvent(itemEvent(i));
      const auto took = Clock::now() - t0;
      if (i < kWindow) first += took;
      if (i >= n - kWindow) last += took;
    }
    const double mean = micros(Clock::now() - began) / n;
    const DesktopState after = d.GetState();
    if (after.Journal.size() != size_t(n) || !after.JournalError.empty()) std::abort();
    made->reset();

    state.counters["mean_us"] = mean;
    state.counters["first_1k_us"] = micros(first) / kWindow;
    state.counters["last_1k_us"] = micros(last) / kWindow;
    state.counters["bare_append_us"] = bare;
    state.counters["last_1k_vs_bare"] = micros(last) / kWindow / bare;
  }
  std::filesystem::remove_all(root);
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

BENCHMARK(BM_BatchResults)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
