// "updateAddress" of one laboratory address whose FIAS houses reply is 60 MiB
// of JSON (about 450,000 house rows, the wanted one last), served over
// loopback TLS by the FGIS fake, against its baseline on the same machine:
//
//   UpdateAddress      the whole job in a process of its own (the job probe:
//                      connect, read the address, country, regions, city,
//                      street, the houses, save); "peak_rss_mib" is its peak
//   CurlPlusPython     curl --cacert fetching the same houses reply into a
//                      file, then python3's json module parsing that file;
//                      "curl_rss_mib" and "python_rss_mib" are each one's
//                      peak, "peak_rss_mib" the larger of the two
//
//   build/bin/fias_address_bench
//
// The target: UpdateAddress no slower and with no larger a peak RSS than
// CurlPlusPython.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/exchange_peers.hpp"
#include "fakes/test_ca.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/message.hpp"

// Compares the time and peak memory of a whole address update with those of fetching and parsing
// the same houses reply by curl and python3. State() keeps one Bench with the fake servers, the
// settings and a HousesReply that computes any slice of the body on demand. Before each iteration
// queueHouses() arms the FGIS fake with that body, then peakRSSOfProgram() runs the work in child
// processes and reads their peak from the kernel. The parent's own memory therefore stays out of
// the figures.
extern char** environ;

namespace veltrin {
namespace {

using namespace quillon;

constexpr uint64_t kReplyBytes = uint64_t{60} << 20;

// The houses reply, made piece by piece so that no process holds it whole
// before the one that reads it: {"items":[row,row,...],"error":false}.
class HousesReply {
 public:
  // Rows have one fixed length, so the totals follow from row 0. A row is 139 bytes, 140 with its
  // comma; the prefix takes 10 and the suffix 32. The + 1 allows for the last row having no comma:
  // (62914560 - 10 - 32 + 1) / 140 gives 449389 rows and a body of 62914501 bytes, just under the
  // target.
  HousesReply() {
    rowLength_ = row(0).size();
    rows_ = (kReplyBytes - prefix_.size() - suffix_.size() + 1) / (rowLength_ + 1);
    size_ = prefix_.size() + rows_ * (rowLength_ + 1) - 1 + suffix_.size();
  }
  uint64_t size() const { return size_; }
  // The last row's id, so a reader that scans in order must pass over all the others first.
  std::string wantedID() const { return fmt::format("h{:09}", rows_ - 1); }

  // Returns up to max bytes from offset, fewer only at the end of the body and none past it. The
  // slice is computed from the offset alone, with no state kept between calls.
  std::string piece(uint64_t offset, size_t max) const {
    std::string out;
    out.reserve(max);
    const uint64_t rowsEnd = prefix_.size() + rows_ * (rowLength_ + 1) - 1;
    while (out.size() < max && offset < size_) {
      const size_t room = max - out.size();
      std::string chunk;
      uint64_t within = 0;
      if (offset < prefix_.size()) {
        chunk = prefix_;
        within = offset;
      } else if (offset < rowsEnd) {
        // Offset 155 is 145 past the prefix: row 1, from its byte 5.
        const uint64_t index = (offset - prefix_.size()) / (rowLength_ + 1);
        within = (offset - prefix_.size()) % (rowLength_ + 1);
        chunk = row(index);
        // The last row has no comma, which matches the - 1 in rowsEnd and size_.
        if (index + 1 < rows_) chunk += ',';
      } else {
        chunk = suffix_;
        within = offset - rowsEnd;
      }
      // within is always less than the chunk's length here, so each pass adds at least one byte
      // and the loop ends.
      const size_t n = std::min<size_t>(room, chunk.size() - within);
      out.append(chunk, within, n);
      offset += n;
    }
    return out;
  }

 private:
  // The padding keeps every row the same length, which the offset arithmetic relies on. A field of
  // varying width would shift all later rows and make Content-Length wrong.
  static std::string row(uint64_t i) {
    return fmt::format(R"({{"id":"h{:09}","parentId":"s1","postcode":"690{:03}","name":"{}","FDM-56112":null,)"
                       R"("startDate":"01.01.2000","endDate":"01.01.2999"}})",
                       i, i % 1000, fmt::format("{:09}", i));
  }
  const std::string prefix_ = R"({"items":[)";
  const std::string suffix_ = R"(],"error":false,"vlError":false})";
  uint64_t rowLength_ = 0;
  uint64_t rows_ = 0;
  uint64_t size_ = 0;
};

// ca is declared before lab and fgis because both are built from it.
struct Bench {
  fakes::TempDir dir;
  fakes::TestCA ca;
  fakes::LabServer lab{ca};
  fakes::FGISServer fgis{ca};
  HousesReply houses;
  BridgeConfig config;

  Bench() {
    config.AppVersion = "3.0.5";
    config.Root = dir.path().string();
    config.FGISBase = fgis.Base();
    config.CAFile = ca.WriteCAFile(dir.path());
    config.DisableProxyFromEnvironment = true;
    config.AllowedOrigins = {lab.http().URL()};
    // The three objects form a chain by parentId, region r25, city c1, street s1, and the house
    // rows name s1 as their parent.
    for (
        const char* row : {
            R"({"id":"r25","offname":"Приморский","shortname":"край","aolevel":1,"parentId":null,"actStatus":1,"regionCode":25})",
            R"({"id":"c1","offname":"Владивосток","shortname":"г","aolevel":4,"parentId":"r25","actStatus":1})",
            R"({"id":"s1","offname":"Светланская","shortname":"ул","aolevel":7,"parentId":"c1","actStatus":1})",
        }) {
      fgis.AddFiasObject(*decodeJSON(row)->AsObject());
    }
    // Address 5 refers to the same region, city and street, and to the last house row.
    lab.AddAddress(5,
                   *decodeJSON(fmt::format(R"({{"city":{{"region_fias_id":"r25","city_fias_id":"c1"}},)"
                                           R"("street":{{"street":"Светланская","street_fias_id":"s1"}},)"
                                           R"("house":{{"house_fias_id":"{}","house_type_full":"дом","house":"5"}}}})",
                                           houses.wantedID()))
                        ->AsObject());
  }

  // The next houses request is answered with the large reply.
  void queueHouses() {
    fakes::Reply reply{.status = 200, .headers = {{"Content-Type", "application/json"}}};
    reply.body_length = houses.size();
    // The callback keeps a pointer to this Bench, which lives until exit as the static in State().
    reply.body_source = [this](uint64_t offset, size_t max) { return houses.piece(offset, max); };
    fgis.Inject("POST nsi/api/fiasHouse/get", {.reply = std::move(reply)});
  }

  std::string connectMessage() const {
    return R"({"cmd":"connect","version":"9.0.0960","api":")" + lab.API() +
           R"(","head":{"auth":"lab-token"},"code":")" + fakes::ConnectCode(fakes::FGISServer::DefaultCode()) + "\"}";
  }
};

Bench& State() {
  static Bench bench;
  return bench;
}

// Runs a program with its output thrown away; its peak RSS in MiB, or -1.
double peakRSSOfProgram(const std::vector<std::string>& argv) {
  // The pointers refer to argv's own strings, which outlive the spawn. posix_spawn does no PATH
  // search, so the first one must be a path.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child, where getrusage for children would give the largest
  // of all so far. A signal or a non-zero exit counts as failure.
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Linux gives ru_maxrss in KiB: 51200 becomes 50 MiB.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void UpdateAddress(benchmark::State& state) {
  auto& b = State();
  double rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.queueHouses();
    // The count before the run is compared with the one after it, so a probe that exits with 0 but
    // saves nothing, or saves twice, still fails.
    const int saves = b.lab.Counts().addressSaves;
    state.ResumeTiming();
    rss = peakRSSOfProgram({QUILLON_JOB_PROBE, "--connect", b.connectMessage(), "--fgis", b.config.FGISBase, "--ca",
                            b.config.CAFile, "--root", b.config.Root, "--handler", "directories", "--command",
                            R"({"cmd":"updateAddress","list":[5],"messID":"bench"})"});
    if (rss < 0 || b.lab.Counts().addressSaves != saves + 1) return state.SkipWithError("the job failed");
  }
  // A save alone doesn't show that the house was found, so the saved address must also have
  // "actual" equal to 1.
  auto saved = b.lab.SavedAddress(5);
  const json::Value* actual = saved ? memberOf(&*saved, "actual") : nullptr;
  if (!actual || sessionText(actual) != "1") return state.SkipWithError("the wanted house was not found");
  state.counters["peak_rss_mib"] = rss;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.houses.size()));
}

void CurlPlusPython(benchmark::State& state) {
  auto& b = State();
  const std::string out = (b.dir.path() / "houses.json").string();
  const std::string query =
      R"({"attrs":[{"name":"parentId","operation":"in","value":["s1"]},)"
      R"({"name":"startDate","operation":"between","value":["01.01.0001","15.12.2026"]},)"
      R"({"name":"endDate","operation":"between","value":["15.12.2026","01.01.2999"]}],"limit":999999999})";
  double curlRSS = 0, pythonRSS = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.queueHouses();
    // Without this, python3 could read a file left by the iteration before. On the first pass
    // there is nothing to remove, which is no error.
    std::filesystem::remove(out);
    state.ResumeTiming();
    curlRSS = peakRSSOfProgram({"/usr/bin/curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--cacert",
                                b.config.CAFile, "--output", out, "-H", "Content-Type: application/json", "-H",
                                fmt::format("Authorization: Bearer {}", fakes::FGISServer::kToken), "--data-binary",
                                query, b.fgis.Base() + "nsi/api/fiasHouse/get"});
    if (curlRSS < 0) return state.SkipWithError("curl failed");
    // next() has no default, so a missing row raises an exception and python3 exits with a
    // non-zero status.
    pythonRSS = peakRSSOfProgram({"/usr/bin/python3", "-c",
                                  "import json,sys\nwith open(sys.argv[1]) as f: items = json.load(f)['items']\n"
                                  "print(next(r for r in items if r['id'] == sys.argv[2])['postcode'])",
                                  out, b.houses.wantedID()});
    if (pythonRSS < 0) return state.SkipWithError("python3 failed");
  }
  state.counters["curl_rss_mib"] = curlRSS;
  state.counters["python_rss_mib"] = pythonRSS;
  // The two programs run one after the other, so their peaks don't add up.
  state.counters["peak_rss_mib"] = std::max(curlRSS, pythonRSS);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.houses.size()));
}

// The work happens in child processes, so real time is used; this process's CPU time would miss
// it.
BENCHMARK(UpdateAddress)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CurlPlusPython)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrin
