// The backup list reader with the path rules and the duplicate-path index,
// over generated lists of 1 and 5 million entries read from a file, beside
// `LC_ALL=C sort -S 64M -u` over the same paths, one per line.
//
// Lists: nested folders (top folders, ten subfolders each, about a thousand
// files in each subfolder), paths of 20 to 120 bytes, every third top folder
// and every other file name in Cyrillic. They are generated once into
// $TMPDIR (or /tmp) as veltrin-bench-list-<n>.json and .txt and kept.
//
// Counters: peak_rss_MiB is the peak resident size during the run alone
// (the peak is reset before it), scratch_B_per_path the size of the index's
// scratch file over the number of paths.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "backup/list_reader.hpp"
#include "backup/local_path.hpp"
#include "backup/path_index.hpp"
#include "backup/plan_file.hpp"
#include "peak_rss.hpp"

extern char** environ;

namespace {

using namespace veltrin;

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? t : "/tmp";
}

// Streams the list and the plain path file for `entries` entries.
class listWriter {
 public:
  listWriter(const std::string& json, const std::string& txt)
      : json_(std::fopen(json.c_str(), "w")), txt_(std::fopen(txt.c_str(), "w")) {}
  ~listWriter() {
    std::fclose(json_);
    std::fclose(txt_);
  }

  void generate(int64_t entries) {
    std::fputs("[", json_);
    int64_t made = 0;
    for (int top = 0; made < entries; ++top) {
      const std::string topName = top % 3 == 0 ? fmt::format("Папка {}", top) : fmt::format("dir-{}", top);
      std::fputs(top ? ",\n" : "\n", json_);
      openFolder(topName);
      ++made;
      for (int sub = 0; sub < 10 && made < entries; ++sub) {
        const std::string subPath = fmt::format("{}/sub-{}", topName, sub);
        std::fputs(sub ? "," : "", json_);
        openFolder(subPath);
        ++made;
        for (int f = 0; f < 1000 && made < entries; ++f, ++made) {
          std::fputs(f ? "," : "", json_);
          fileEntry(subPath, made);
        }
        closeFolder(subPath);
      }
      closeFolder(topName);
    }
    std::fputs("\n]\n", json_);
  }

 private:
  void openFolder(const std::string&) { std::fputs("{\"children\":[", json_); }
  void closeFolder(const std::string& path) {
    fmt::print(json_, R"(],"path":"{}","size":0,"mtime":1700000000,"is_dir":true}})", path);
    fmt::print(txt_, "{}\n", path);
  }
  void fileEntry(const std::string& folder, int64_t n) {
    // A path of 20 to 120 bytes: the folder, a name and padding.
    const size_t want = 20 + static_cast<size_t>((n * 7919) % 101);
    std::string path = n % 2 ? fmt::format("{}/Отчёт {}", folder, n) : fmt::format("{}/report-{}", folder, n);
    while (path.size() + 4 < want) path += n % 2 ? "ж" : "x";
    path += ".txt";
    fmt::print(json_, R"({{"path":"{}","size":{},"mtime":1700000000,"is_dir":false,"children":[]}})", path, n % 65536);
    fmt::print(txt_, "{}\n", path);
  }

  std::FILE* json_;
  std::FILE* txt_;
};

// The list files for `entries`, generated when missing.
std::pair<std::string, std::string> listFiles(int64_t entries) {
  const std::string base = fmt::format("{}/veltrin-bench-list-{}", tempDir(), entries);
  const std::string json = base + ".json", txt = base + ".txt";
  struct stat st {};
  if (::stat(json.c_str(), &st) != 0 || ::stat(txt.c_str(), &st) != 0) {
    listWriter(json + ".part", txt + ".part").generate(entries);
    std::rename((json + ".part").c_str(), json.c_str());
    std::rename((txt + ".part").c_str(), txt.c_str());
  }
  return {json, txt};
}

using bench::peakRSSMiB;
using bench::resetPeakRSS;

void BM_ReadListAndIndex(benchmark::State& state) {
  const int64_t entries = state.range(0);
  const std::string json = listFiles(entries).first;
  const auto folders = platform::KnownFolders::FromProcess();
  int64_t seen = 0;
  double scratchPerPath = 0;
  resetPeakRSS();
  for (auto _ : state) {
    const int fd = ::open(json.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return state.SkipWithError("cannot open the list");
    const backup::ByteSource source = [fd](std::span<char> out) -> Result<size_t> {
      const ssize_t n = ::read(fd, out.data(), out.size());
      if (n < 0) return Fail(errors::FromErrno("read", "list"));
      return static_cast<size_t>(n);
    };
    auto scratch = backup::newPlanFile("paths", folders);
    if (!scratch) return state.SkipWithError(scratch.error().Text().c_str());
    const int scratchFd = ::dup(scratch->fd());
    backup::pathIndex index(std::move(*scratch));
    seen = 0;
    const Context ctx = Context::Background();
    auto status = backup::readList(ctx, source, [&](const backup::fileItem& item, bool) -> Status {
      ++seen;
      auto local = backup::localPath(item.path);
      if (!local) return Fail(local.error());
      return index.add(item.path);
    });
    if (status) status = index.check(ctx);
    ::close(fd);
    if (!status) return state.SkipWithError(status.error().Text().c_str());
    struct stat st {};
    ::fstat(scratchFd, &st);
    ::close(scratchFd);
    scratchPerPath = static_cast<double>(st.st_size) / static_cast<double>(seen);
  }
  state.SetItemsProcessed(state.iterations() * seen);
  state.counters["peak_rss_MiB"] = peakRSSMiB();
  state.counters["scratch_B_per_path"] = scratchPerPath;
}
BENCHMARK(BM_ReadListAndIndex)->Arg(1'000'000)->Arg(5'000'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The yardstick: `LC_ALL=C sort -S 64M -u` over the same paths.
void BM_SortUniqueBaseline(benchmark::State& state) {
  const int64_t entries = state.range(0);
  std::string txt = listFiles(entries).second;
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string sortName = "sort", s = "-S", size = "64M", u = "-u";
    char* argv[] = {sortName.data(), s.data(), size.data(), u.data(), txt.data(), nullptr};
    setenv("LC_ALL", "C", 1);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sort", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("sort failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_SortUniqueBaseline)
    ->Arg(1'000'000)
    ->Arg(5'000'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
