// One of several processes using the profile's record of its archive at
// the same moment (a racer of tests/core/racers.hpp: "ready", then one
// round per byte on its input, each ending with a line):
//
//   storage_history_race landed <profile> <server> <times>
//     each round raises the record's "landed" by one, <times> times over,
//     each raise one change under the record's lock; prints "done".
//   storage_history_race use <profile> <home> <programdata> <disk> <how>
//     each round uses the profile's archive as the window's status poll
//     (<how> "status") or a listing of the sets ("list") does, over an App
//     of the profile with the given user and machine folders; prints "done",
//     or "error: <text>" when the archive was refused. <disk> is what moves
//     meet: "as-is", or "no-links" (renameat2 without flags, no hard links).
//   storage_history_race append <profile> <server> <archive id> <times> <first>
//     each round adds <times> sets (numbers <first>, <first>+1, ...) to the
//     log of the sets, a line each as a publication does; prints "done".
//   storage_history_race rebuild <profile> <server> <archive id> <times>
//     each round, <times> times over, damages the log of the sets (a line of
//     garbage at its end) and makes it anew; prints "done".
//
// Exits 2 on a wrong command line.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/files_fault.hpp"
#include "platform/known_folders.hpp"
#include "storage/app.hpp"
#include "storage/archive_history.hpp"

namespace {

using namespace veltrin;

bool nextRound() {
  char c;
  return ::read(0, &c, 1) == 1;
}

int raiseLanded(const std::string& profile, const std::string& server, int times) {
  std::cout << "ready" << std::endl;
  while (nextRound()) {
    std::string failed;
    for (int i = 0; i < times && failed.empty(); ++i) {
      auto s = storage::changeHeldArchive(
          profile, server, [&](std::optional<storage::heldArchive> was) -> std::optional<storage::heldArchive> {
            if (!was) return std::nullopt;
            was->landed = was->landed.value_or(0) + 1;
            return was;
          });
      if (!s) failed = s.error().Text();
    }
    std::cout << (failed.empty() ? "done" : "error: " + failed) << std::endl;
  }
  return 0;
}

int useArchive(const std::string& profile, const std::string& home, const std::string& programData,
               const std::string& how) {
  platform::KnownFolders::Environment env;
  env.home = home;
  env.uid = ::getuid();
  platform::KnownFolders::MachineFolders machine;
  machine.programData = programData;
  std::cout << "ready" << std::endl;
  while (nextRound()) {
    // A fresh App each round: a window opened or a worker started anew.
    auto app = storage::App::New(profile, nullptr);
    app->WithEdition("archive").WithFolders(platform::KnownFolders(env, machine));
    std::string refused;
    if (how == "status") {
      auto status = app->GetStatus("archive");
      if (!status) {
        refused = status.error().Text();
      } else if (status->state == "error") {
        refused = status->message;
      }
    } else {
      auto list = app->archive().ListArchive();
      if (!list) refused = list.error().Text();
    }
    std::cout << (refused.empty() ? "done" : "error: " + refused) << std::endl;
  }
  return 0;
}

storage::landedSet numbered(int n) {
  const std::string hex = "0123456789abcdef";
  std::string id(64, '0');
  for (int i = 63, v = n; i >= 0 && v > 0; --i, v /= 16) id[i] = hex[v % 16];
  return storage::landedSet{.id = id, .version = 1, .number = std::to_string(n)};
}

int appendSets(const std::string& profile, const std::string& server, const std::string& archiveId, int times,
               int first) {
  std::cout << "ready" << std::endl;
  while (nextRound()) {
    std::string failed;
    for (int i = 0; i < times && failed.empty(); ++i) {
      auto s = storage::appendLandedLog(profile, server, archiveId, '+', numbered(first + i));
      if (!s) failed = s.error().Text();
    }
    std::cout << (failed.empty() ? "done" : "error: " + failed) << std::endl;
  }
  return 0;
}

int rebuildLog(const std::string& profile, const std::string& server, const std::string& archiveId, int times,
               const std::string& logPath) {
  std::cout << "ready" << std::endl;
  while (nextRound()) {
    std::string failed;
    for (int i = 0; i < times && failed.empty(); ++i) {
      if (FILE* f = std::fopen(logPath.c_str(), "a")) {
        std::fputs("garbage\n", f);
        std::fclose(f);
      }
      auto s = storage::rebuildLandedLog(profile, server, archiveId, {}, std::nullopt);
      if (!s) failed = s.error().Text();
    }
    std::cout << (failed.empty() ? "done" : "error: " + failed) << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "landed" && argc == 5) return raiseLanded(argv[2], argv[3], std::stoi(argv[4]));
  if (mode == "use" && argc == 7) {
    const std::string disk = argv[5], how = argv[6];
    if (disk == "no-links") {
      files::fault::PretendDisk(files::fault::Disk::kNoRenameFlagsNorLinks);
    } else if (disk != "as-is") {
      return 2;
    }
    if (how != "status" && how != "list") return 2;
    return useArchive(argv[2], argv[3], argv[4], how);
  }
  if (mode == "append" && argc == 7)
    return appendSets(argv[2], argv[3], argv[4], std::stoi(argv[5]), std::stoi(argv[6]));
  if (mode == "rebuild" && argc == 7) return rebuildLog(argv[2], argv[3], argv[4], std::stoi(argv[5]), argv[6]);
  std::cerr << "usage: storage_history_race landed <profile> <server> <times>\n"
               "       storage_history_race use <profile> <home> <programdata> <disk> <status|list>\n"
               "       storage_history_race append <profile> <server> <archive id> <times> <first>\n"
               "       storage_history_race rebuild <profile> <server> <archive id> <times> <log>\n";
  return 2;
}
