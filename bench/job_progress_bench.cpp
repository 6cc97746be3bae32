// The cost of reporting progress to a run's progress writer against a bare
// std::mutex lock and unlock: a report must stay within 1.5 times that.
//
// Both run while a second thread of the process exists: glibc takes an
// uncontended mutex without atomic instructions while a process has one
// thread only, which no run ever is (the writer is a thread), so a
// single-threaded baseline would measure another kind of lock.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "backup/progress.hpp"
#include "storage/job_state.hpp"

namespace {

// A thread that waits, doing nothing, while it lives.
class ParkedThread {
 public:
  ParkedThread()
      : thread_([this] {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return done_; });
        }) {}
  ~ParkedThread() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

void BM_BareMutex(benchmark::State& state) {
  ParkedThread other;
  std::mutex mu;
  int64_t counter = 0;
  for (auto _ : state) {
    mu.lock();
    ++counter;
    mu.unlock();
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_BareMutex);

void BM_PublishProgress(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "veltrin-progress-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) {
    state.SkipWithError("mkdtemp");
    return;
  }
  auto writer = veltrin::storage::publishJobProgress<veltrin::backup::Progress>(dir + "/p.json");
  veltrin::backup::Progress p{.stage = "downloadingPack", .files = 1000, .total = 5000, .packs = 12};
  for (auto _ : state) {
    ++p.bytes;
    writer.publish(p);
  }
  writer.stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PublishProgress);

}  // namespace
