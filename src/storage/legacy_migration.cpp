// The record of the transfer from the previous backup product, and the wait
// for that product's run lock before a run of a profile that shares its
// folder with it.
#include <chrono>

#include "core/files.hpp"
#include "filelock/filelock.hpp"
#include "storage/backup_service.hpp"

namespace veltrin::storage {

using namespace std::chrono_literals;

namespace {

// Reads the stored transfer record and polls for the previous product's run lock. Absence counts
// as success in both: a missing record reads as an empty one, a missing lock as one already held.
constexpr size_t kMaxMigrationFileBytes = 1u << 20;
constexpr auto kLegacyLockPause = 200ms;

}  // namespace

Result<legacyMigration> BackupService::legacyMigrationState() const {
  auto text = files::ReadFile(core_.root_ + "/legacy-backup-migration.json", kMaxMigrationFileBytes);
  if (!text) {
    if (errors::Is(text.error(), errors::ErrNotExist)) return legacyMigration{};
    return Fail(text.error());
  }
  legacyMigration record;
  if (auto decoded = json::Unmarshal(*text, record, json::kLenient); !decoded) {
    return Fail(errors::WithCause("не удалось прочитать состояние переноса прежнего Harbrix", decoded.error()));
  }
  return record;
}

// A finished transfer gives the same empty record as one that never began, so callers can't tell
// them apart here; legacyMigrationState keeps `done` visible.
Result<legacyMigration> BackupService::pendingLegacyMigration() const {
  if (!core_.backupSystem_) return legacyMigration{};
  auto record = legacyMigrationState();
  if (!record) return record;
  if (record->done) return legacyMigration{};
  return record;
}

Result<std::function<void()>> BackupService::waitLegacyBackupLock(const Context& ctx) const {
  for (;;) {
    // Checked before each attempt, so a context already cancelled never takes the lock.
    if (auto done = ctx.Check(); !done) return Fail(errors::Wrap(done.error(), "ожидание завершения прежнего Harbrix"));
    auto lock = peers_.previousProduct->lockRun(false);
    if (lock) return lock;
    // The no-op release lets the caller invoke the result without testing for this case.
    if (errors::Is(lock.error(), errors::ErrNotExist)) return std::function<void()>([] {});
    // Only a busy lock is worth retrying; another error would otherwise repeat until the context
    // ends.
    if (!errors::Is(lock.error(), filelock::ErrBusy)) return Fail(lock.error());
    if (auto slept = ctx.Sleep(kLegacyLockPause); !slept) {
      return Fail(errors::Wrap(slept.error(), "ожидание завершения прежнего Harbrix"));
    }
  }
}

}  // namespace veltrin::storage
