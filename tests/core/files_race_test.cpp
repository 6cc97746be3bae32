// Moves without replacing from several processes at once: two and four real
// processes (core_move_race) each move their own file, folder or empty
// folder to the same names, on every disk the tests can mount and on the
// fallbacks forced where the disk needs none. Every name must be reported
// moved by exactly one process, hold that process's bytes, and every
// process that lost a name must still have what it was to move. Each test
// prints its table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/racers.hpp"
#include "core/root_place.hpp"
#include "core/temp_dir.hpp"
#include "core/test_mounts.hpp"

namespace veltrin::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrin::testing::TempDir;

// Names each process moves: in the test's folder, and on a mounted disk
// (small images: every process's folders and files must fit).
constexpr int kNames = 400;
constexpr int kNamesOnImages = 150;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a disk does: renameat2 with RENAME_NOREPLACE, and hard links.
struct diskCalls {
  bool flags = false;
  bool links = false;
};

diskCalls probe(const std::string& folder) {
  const std::string a = folder + "/probe-a", b = folder + "/probe-b", c = folder + "/probe-c";
  std::ofstream(a) << "x";
  diskCalls calls;
  calls.flags = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE) == 0;
  const std::string now = calls.flags ? b : a;
  calls.links = ::link(now.c_str(), c.c_str()) == 0;
  for (const std::string& p : {a, b, c}) ::unlink(p.c_str());
  return calls;
}

struct raceRow {
  std::string disk;
  std::string paths;  // which way the moves went there
  std::string kind;
  int processes = 0;
  int names = 0;
  int once = 0, twice = 0, none = 0, otherBytes = 0, lostSources = 0;
  std::string failure;  // a racer that failed, or something left behind
};

// `processes` racers move `names` things of `kind` each to the same names
// under `folder` (made fresh), meeting `disk` ("as-is", "no-flags",
// "no-links").
raceRow race(const std::string& folder, const std::string& disk, const std::string& kind, int processes, int names) {
  raceRow row;
  row.kind = kind;
  row.processes = processes;
  row.names = names;
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  std::vector<std::vector<std::string>> commands;
  for (int p = 0; p < processes; ++p) {
    const std::string tag = "p" + std::to_string(p);
    commands.push_back({VELTRIN_MOVE_RACE, folder, tag, std::to_string(names), disk, kind, folder + "/report-" + tag});
  }
  testing::Racers racers;
  row.failure = racers.Start(commands);
  if (row.failure.empty()) row.failure = racers.Await("ready", 60s);
  if (row.failure.empty()) row.failure = racers.Go();
  if (row.failure.empty()) row.failure = racers.Await("done", 90s);
  if (std::string ended = racers.Finish(30s); !ended.empty()) row.failure += ended;
  if (!row.failure.empty()) return row;

  std::map<int, std::vector<int>> movedBy;  // name -> processes that said they moved it
  for (int p = 0; p < processes; ++p) {
    std::ifstream report(folder + "/report-p" + std::to_string(p));
    for (int i; report >> i;) movedBy[i].push_back(p);
  }
  for (int i = 0; i < names; ++i) {
    const std::vector<int>& by = movedBy[i];
    if (by.size() == 1) ++row.once;
    if (by.size() > 1) ++row.twice;
    if (by.empty()) ++row.none;
    const std::string target = folder + "/to/" + std::to_string(i);
    // The target holds the bytes of the one process that moved it there.
    if (by.size() == 1) {
      const std::string bytes = "p" + std::to_string(by[0]) + " " + std::to_string(i);
      const bool right = kind == "file"     ? readAll(target) == bytes
                         : kind == "folder" ? readAll(target + "/owner") == bytes
                                            : fs::is_directory(target) && fs::is_empty(target);
      if (!right) ++row.otherBytes;
    }
    // Whoever lost the name still has what it was to move.
    for (int p = 0; p < processes; ++p) {
      const bool winner = by.size() == 1 && by[0] == p;
      const std::string source = folder + "/from-p" + std::to_string(p) + "/" + std::to_string(i);
      const std::string bytes = "p" + std::to_string(p) + " " + std::to_string(i);
      const bool kept = kind == "file"     ? readAll(source) == bytes
                        : kind == "folder" ? readAll(source + "/owner") == bytes
                                           : fs::is_directory(source);
      if (!winner && !kept) ++row.lostSources;
    }
  }
  for (const auto& e : fs::directory_iterator(folder + "/to")) {
    if (e.path().filename().string().starts_with(".")) row.failure += "left in the folder: " + e.path().string() + "\n";
  }
  return row;
}

void printTable(const std::vector<raceRow>& rows) {
  std::cout << "| disk | moves go by | what moves | processes | names | moved by one | by more than one | by none | "
               "other bytes | sources lost |\n|---|---|---|---|---|---|---|---|---|---|\n";
  for (const raceRow& r : rows) {
    std::cout << fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", r.disk, r.paths, r.kind,
                             r.processes, r.names, r.once, r.twice, r.none, r.otherBytes, r.lostSources);
  }
}

void expectWhole(const raceRow& r) {
  SCOPED_TRACE(r.disk + ", " + r.kind + ", " + std::to_string(r.processes) + " processes");
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.once, r.names);
  EXPECT_EQ(r.twice, 0);
  EXPECT_EQ(r.none, 0);
  EXPECT_EQ(r.otherBytes, 0);
  EXPECT_EQ(r.lostSources, 0);
}

std::string pathsOf(const std::string& disk, diskCalls calls) {
  if (disk == "no-flags") calls.flags = false;
  if (disk == "no-links") calls.flags = calls.links = false;
  if (calls.flags) return "renameat2";
  return calls.links ? "link, folders a checked rename" : "a checked rename";
}

// The fallbacks forced in the test's own folder, as FUSE disks and NFS
// (renameat2 without flags) and exFAT (no hard links either) make them.
TEST(FilesRace, EveryNameIsMovedOnceOnTheForcedFallbacks) {
  TempDir dir;
  const diskCalls calls = probe(dir.path());
  std::vector<raceRow> rows;
  for (const std::string disk : {"as-is", "no-flags", "no-links"}) {
    for (const std::string kind : {"file", "folder", "empty"}) {
      for (const int processes : {2, 4}) {
        raceRow row = race(dir / "race", disk, kind, processes, kNames);
        row.disk = "the test's folder, " + disk;
        row.paths = pathsOf(disk, calls);
        expectWhole(row);
        rows.push_back(std::move(row));
      }
    }
  }
  printTable(rows);
}

// Every disk the tests mount, as it is.
TEST(FilesRace, EveryNameIsMovedOnceOnEveryDisk) {
  testing::RootPlace place;
  if (!place.skip.empty()) GTEST_SKIP() << place.skip;
  testing::TestMounts mounts(place.path());
  std::vector<raceRow> rows;
  for (const testing::MountKind kind :
       {testing::MountKind::rootsExt4, testing::MountKind::rootsTmpfs, testing::MountKind::rootsNtfs,
        testing::MountKind::rootsExfat, testing::MountKind::bindfs, testing::MountKind::rootsVfat,
        testing::MountKind::rootsOverlay}) {
    const std::string point = mounts.MakeOrSkip(kind);
    if (point.empty()) continue;
    const diskCalls calls = probe(point);
    for (const std::string what : {"file", "folder", "empty"}) {
      for (const int processes : {2, 4}) {
        raceRow row = race(point + "/race", "as-is", what, processes, kNamesOnImages);
        row.disk = testing::MountKindName(kind);
        row.paths = pathsOf("as-is", calls);
        expectWhole(row);
        rows.push_back(std::move(row));
      }
    }
  }
  printTable(rows);
  if (rows.empty()) GTEST_SKIP() << "no disk could be mounted here";
}

}  // namespace
}  // namespace veltrin::files
