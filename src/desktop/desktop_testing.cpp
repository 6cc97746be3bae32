// Desktop's accessors for tests: each reads or sets what one test needs
// under the Desktop lock.
#include "desktop/desktop.hpp"

namespace veltrin::quillon {

// Takes no lock, so no other thread may be using the bridge during the swap.
void Desktop::replaceBridgeForTesting(std::unique_ptr<Bridge> bridge) { bridge_ = std::move(bridge); }

// The callback gets a copy of the journal but runs with the lock held, so it must not call a
// method that takes the lock itself.
void Desktop::whileLockedForTesting(const std::function<void(const std::vector<DesktopEntry>& journal)>& held) {
  MutexLock lock(mu_);
  held(std::vector<DesktopEntry>(log_.begin(), log_.end()));
}

Result<std::string> Desktop::authenticatedProxyForTesting(const DesktopSettings& next) {
  // Goes through withProxySecret as SaveSettings does, so the credentials are read in the same
  // way.
  return withProxySecret(&next, [&](const proxySecretRead& stored)
                                    VELTRIN_NO_THREAD_SAFETY_ANALYSIS { return authenticatedProxy(next, stored); });
}

void Desktop::setUpdateBlockersForTesting(bool proxyBlocked, bool confirmBeforeListening) {
  MutexLock lock(mu_);
  proxyBlocked_ = proxyBlocked;
  confirmBeforeListening_ = confirmBeforeListening;
}

bool Desktop::journalWriteBlockedForTesting() {
  MutexLock lock(mu_);
  return journalWriteBlocked_;
}

void Desktop::blockJournalWritesForTesting() {
  MutexLock lock(mu_);
  journalWriteBlocked_ = true;
  // Set together with the flag, because the journal's error texts append this reason.
  journalBlockedWhy_ = "запись остановлена для проверки";
}

std::map<std::string, int64_t> Desktop::exchangeSizesForTesting() {
  MutexLock lock(mu_);
  return exchangeSizes_;
}

void Desktop::setJournalForTesting(std::vector<DesktopEntry> entries) {
  MutexLock lock(mu_);
  log_.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  // Emptied so that its length differs from log_ and the next append or fold encodes the new
  // entries afresh.
  logJSON_.clear();
  ++journalRevision_;
}

void Desktop::openArchiveForTesting(std::shared_ptr<const journalArchive> archive) {
  MutexLock lock(mu_);
  archive_ = std::move(archive);
}

}  // namespace veltrin::quillon
