// One of several processes moving things to the same names at once with
// files::MoveNoReplace, for the test that no name is taken twice:
//
//   core_move_race <folder> <tag> <count> <disk> <kind> <report>
//
// makes <folder>/from-<tag>/<i> for i in 0..count-1 (<kind> "file": a file
// holding "<tag> <i>"; "folder": a folder whose file "owner" holds that;
// "empty": an empty folder), prints "ready", waits for a byte on its
// standard input (tests/core/racers.hpp), moves each to <folder>/to/<i>,
// writes the numbers it moved, one a line, to <report>, prints "done" and
// ends with its input. <disk> is what the moves are to meet: "as-is",
// "no-flags" (renameat2 without flags) or "no-links" (that, and no hard
// links). Exits 0, or 2 on a wrong command line, or 3 after printing a move
// that failed otherwise than on a taken name.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/files_fault.hpp"

int main(int argc, char** argv) {
  using namespace veltrin;
  namespace fault = files::fault;
  if (argc != 7) {
    std::cerr << "usage: core_move_race <folder> <tag> <count> <disk> <kind> <report>\n";
    return 2;
  }
  const std::string folder = argv[1], tag = argv[2], disk = argv[4], kind = argv[5], report = argv[6];
  const int count = std::stoi(argv[3]);
  if (disk == "no-flags") {
    fault::PretendDisk(fault::Disk::kNoRenameFlags);
  } else if (disk == "no-links") {
    fault::PretendDisk(fault::Disk::kNoRenameFlagsNorLinks);
  } else if (disk != "as-is") {
    return 2;
  }
  if (kind != "file" && kind != "folder" && kind != "empty") return 2;

  const std::string from = folder + "/from-" + tag, to = folder + "/to";
  std::error_code ec;
  std::filesystem::create_directories(from, ec);
  std::filesystem::create_directories(to, ec);
  for (int i = 0; i < count; ++i) {
    const std::string name = from + "/" + std::to_string(i);
    const std::string bytes = tag + " " + std::to_string(i);
    Status made;
    if (kind == "file") {
      auto file = files::CreateExclusive(name);
      made = file ? file->Write(bytes) : Status(Fail(file.error()));
    } else {
      made = files::MakeDir(name, 0700);
      if (made && kind == "folder") {
        auto file = files::CreateExclusive(name + "/owner");
        made = file ? file->Write(bytes) : Status(Fail(file.error()));
      }
    }
    if (!made) {
      std::cerr << "make: " << made.error().Text() << "\n";
      return 3;
    }
  }

  std::cout << "ready" << std::endl;
  char c;
  if (::read(0, &c, 1) != 1) return 3;

  std::vector<int> moved;
  for (int i = 0; i < count; ++i) {
    auto s = files::MoveNoReplace(from + "/" + std::to_string(i), to + "/" + std::to_string(i));
    if (s) {
      moved.push_back(i);
    } else if (!errors::Is(s.error(), errors::ErrExist)) {
      std::cerr << "move " << i << ": " << s.error().Text() << "\n";
      return 3;
    }
  }
  std::ofstream out(report);
  for (int i : moved) out << i << "\n";
  out.close();
  if (!out) return 3;
  std::cout << "done" << std::endl;
  while (::read(0, &c, 1) > 0) {}
  return 0;
}
