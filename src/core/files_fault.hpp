// The fault seam of the file layer: numbered failpoints at every durable step.
//
// Every step that makes data or names durable (creating a file, folder or
// link; writing; fsync of a file; rename; fsync of a folder; removing) passes
// fault::Point before its system call. Idle, a point costs one atomic load
// and does nothing. Once a test calls Reset, Arm or ArmKill, the points
// passed from then on are numbered 1, 2, 3, ... in the order this process
// reaches them, and the armed one misbehaves:
//
//   Arm(i, EIO)   step i fails with EIO as if the system call had refused
//                 it (nothing is done); the steps after it run normally, so
//                 the operation's own clean-up is exercised as well;
//   ArmKill(i)    the process ends with _exit(kKilledStatus) at step i,
//                 before the step is done: what a power cut or SIGKILL
//                 leaves behind. Only for a forked child.
//
// A crash test first runs the operation once after Reset to learn its
// Count(), then for every i in 1..Count() runs it once with Arm(i, ...) and
// once with ArmKill(i) in a forked child, and checks after each run that the
// store holds the old or the new state (never half of one) and that its
// recovery completes (tests/core/fault_loop.hpp does this loop).
//
// Code outside core/files that makes a durable step through its own system
// call (a rooted-folder layer, say) calls Point with the same step kinds:
//
//   if (int err = files::fault::Point(files::fault::Step::kCreate, path)) {
//     return Fail(errors::FromErrno(err, "open", path));
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrin::files::fault {

enum class Step {
  kCreate,   // a new file, folder or hard link
  kWrite,    // data written into a file
  kSync,     // fsync of a file
  kRename,   // a rename (with or without replace)
  kSyncDir,  // fsync of a folder
  kUnlink,   // a file or an empty folder removed
  kMark,     // a named point between steps of an operation of its own
};

// "create", "write", "sync", "rename", "syncdir", "unlink", "mark".
std::string_view StepName(Step step);

// The exit status of a process ended by ArmKill.
inline constexpr int kKilledStatus = 86;

// Starts numbering from zero with nothing armed.
void Reset();
// Step `index` (1-based, counted from this call) fails with `err`.
void Arm(int index, int err);
// The process ends at step `index` (1-based, counted from this call).
void ArmKill(int index);
// The process kills itself with SIGKILL at step `index` (1-based).
void ArmSigKill(int index);
// Back to idle: nothing armed, nothing counted.
void Disarm();

// Steps passed since the last Reset, Arm or ArmKill.
int Count();
// Those steps, each as "<step> <path>", for test messages.
std::vector<std::string> Steps();

// Called before a durable step: 0 to go on, or the errno that the step must
// fail with. Does not return when the process is to end here.
int Point(Step step, std::string_view path);

// What the moves of the file layer meet, so that tests on a disk with every
// call take the paths that other file systems need: FUSE file systems
// (ntfs-3g, exfat-fuse) and NFS answer EINVAL to renameat2's flags
// (RENAME_NOREPLACE, RENAME_EXCHANGE), and exFAT has no hard links (EPERM).
enum class Disk {
  kAsItIs,
  kNoRenameFlags,          // renameat2 with a flag gives EINVAL
  kNoRenameFlagsNorLinks,  // that, and link() gives EPERM
};
// Set for the whole process until set again (kAsItIs).
void PretendDisk(Disk disk);
Disk PretendedDisk();

// A named point where an operation has a step of its own that is not a file
// system call (a message about to be sent, a phase done): numbered like the
// other steps, so a crash test can end the process there. Failing one does
// nothing.
void Mark(std::string_view name);

}  // namespace veltrin::files::fault
