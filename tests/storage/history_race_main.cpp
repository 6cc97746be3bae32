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
//
// Exits 2 on a wrong command line.
#include <unistd.h>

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
  std::cerr << "usage: storage_history_race landed <profile> <server> <times>\n"
               "       storage_history_race use <profile> <home> <programdata> <disk> <status|list>\n";
  return 2;
}
