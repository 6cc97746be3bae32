// The Excel save of the journal as the page calls it: a 32 MiB workbook in
// Base64 inside the JSON call envelope, dispatched to JournalExporter.Save
// (parse, decode, workbook check, atomic write with fsync), against
// `base64 -d` of the same Base64 text into a file (the bare decode and write).
// Targets: at most 3x the baseline's time; peak_rss_MiB at most 5x the
// workbook (workbook_MiB).
//   build/bin/journal_export_bench --benchmark_min_time=2s
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base64.hpp"
#include "peak_rss.hpp"
#include "shell/call_envelope.hpp"
#include "storage/journal_exporter.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin {
namespace {

namespace fs = std::filesystem;
constexpr size_t kWorkbook = 32u << 20;

// A workbook of exactly kWorkbook bytes: the two parts the check reads and a
// stored filler entry.
std::string workbook() {
  auto build = [](size_t filler) {
    std::string bytes;
    zip::ZipWriter w([&](std::string_view chunk) -> Status {
      bytes.append(chunk);
      return {};
    });
    (void)w.add("[Content_Types].xml", zip::kZipDeflated, "<Types/>");
    (void)w.add("xl/workbook.xml", zip::kZipDeflated, "<workbook/>");
    (void)w.add("xl/media/filler.bin", zip::kZipStored, std::string(filler, 'p'));
    (void)w.close();
    return bytes;
  };
  const size_t overhead = build(1).size() - 1;
  return build(kWorkbook - overhead);
}

struct fixture {
  fs::path dir = fs::temp_directory_path() / ("veltrin-excel-bench-" + std::to_string(::getpid()));
  std::string envelope;  // the page's call, the one copy of the Base64 the process holds
  fixture() {
    fs::create_directories(dir);
    const std::string encoded = base64::Encode(workbook());
    std::ofstream(dir / "workbook.b64", std::ios::binary) << encoded;
    envelope = R"({"method":")" + std::string(storage::kJournalExporterSave) + R"(","args":["журнал.xlsx",")" +
               encoded + R"("]})";
  }
  ~fixture() { fs::remove_all(dir); }
};

fixture& shared() {
  static fixture f;
  return f;
}

void BM_SaveThroughDispatch(benchmark::State& state) {
  auto& f = shared();
  const std::string target = f.dir / "journal.xlsx";
  shell::Bindings bindings;
  storage::BindJournalExporter(
      bindings, storage::NewJournalExporter([&](std::string_view) -> Result<std::string> { return target; }));
  bench::resetPeakRSS();
  for (auto _ : state) {
    std::string reply = shell::DispatchCall(bindings, Context::Background(), f.envelope);
    if (reply != R"({"ok":true})") state.SkipWithError(reply.c_str());
  }
  state.counters["peak_rss_MiB"] = bench::peakRSSMiB();
  state.counters["workbook_MiB"] = static_cast<double>(kWorkbook) / (1 << 20);
}
BENCHMARK(BM_SaveThroughDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Base64DecodeToFile(benchmark::State& state) {
  auto& f = shared();
  const std::string in = f.dir / "workbook.b64";
  const std::string out = f.dir / "decoded.bin";
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0) ::_exit(127);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::execlp("base64", "base64", "-d", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("base64 -d failed");
  }
}
BENCHMARK(BM_Base64DecodeToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace veltrin
