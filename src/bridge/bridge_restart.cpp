// The restart reservation of the bridge: an update may stop the process only
// once no exchange with FGIS is under way or about to follow.
#include "bridge/bridge.hpp"

namespace veltrin::quillon {

namespace {

// After a job's last message went out, the browser may still answer it.
constexpr auto kDeliveryQuiet = std::chrono::seconds(2);

}  // namespace

bool Bridge::reserveRestart() {
  MutexLock lock(mu_);
  if (run_) {
    const auto now = this->now();
    if (run_->jobs > 0 || run_->delivering > 0) return false;
    if (run_->lastDelivery != bridgeClock::time_point{} && now - run_->lastDelivery < kDeliveryQuiet) return false;
    for (const auto& [id, peer] : run_->peers) {
      if (peer->checking || peer->awaitSendUntil > now) return false;
    }
  }
  updating_ = true;
  return true;
}

void Bridge::cancelRestart() {
  MutexLock lock(mu_);
  updating_ = false;
}

}  // namespace veltrin::quillon
