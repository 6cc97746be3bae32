/*
 * Runs preparePortable again and again, with a fault at a different durable step each time, and
 * checks what is left on disk. The first function resets the folder, the second does the work and
 * reports success, the third judges the outcome. A run that got an error back must have removed
 * the dotted-names folder; a killed run may leave it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/copy_target.hpp"
#include "backup/local_path.hpp"
#include "core/fault_loop.hpp"
#include "core/temp_dir.hpp"

namespace veltrin::backup {
namespace {

namespace fs = std::filesystem;

TEST(CopyTargetFaults, PreparePortableAtEveryDurableStep) {
  veltrin::testing::TempDir tmp;
  const std::string root = tmp / "dest";
  const int steps = veltrin::testing::StepThroughFaults(
      [&] {
        fs::remove_all(root);
        fs::create_directories(root);
      },
      [&] {
        auto dir = platform::RootedDir::Open(root);
        return dir && bool(copyTarget{*dir, true}.preparePortable());
      },
      [&](const veltrin::testing::FaultRun& run) {
        const bool exists = fs::exists(root + "/Veltrin-Dotted-Names");
        if (!run.killed) {
          EXPECT_FALSE(run.succeeded);
          EXPECT_FALSE(exists);
          return;
        }
        // A crash before the folder was made leaves nothing to judge.
        if (!exists) return;
        // What a crash left is either the whole note or refused.
        auto dir = platform::RootedDir::Open(root);
        auto verified = copyTarget{*dir}.verifyPortable();
        if (!verified) {
          EXPECT_EQ(verified.error().Text(), "папка Veltrin-Dotted-Names занята или повреждена инструкция RESTORE.txt");
        } else {
          EXPECT_EQ(veltrin::testing::TempDir::Read(root + "/Veltrin-Dotted-Names/RESTORE.txt"), kRestoreNote);
        }
      });
  EXPECT_EQ(steps, 6);  // mkdir, create, write, fsync, two folder flushes
}

}  // namespace
}  // namespace veltrin::backup
