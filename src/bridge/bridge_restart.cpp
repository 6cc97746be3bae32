// The restart reservation of the bridge: an update may stop the process only
// once no exchange with FGIS is under way or about to follow.
#include "bridge/bridge.hpp"

namespace veltrin::quillon {

namespace {

// After a job's last message went out, the browser may still answer it.
constexpr auto kDeliveryQuiet = std::chrono::seconds(2);

}  // namespace

bool Bridge::reserveRestart() {
  MutexLock lock(mu);
  if (run) {
    const auto now = bridgeClock::now();
    if (run->jobs > 0 || run->delivering > 0) return false;
    if (run->lastDelivery != bridgeClock::time_point{} && now - run->lastDelivery < kDeliveryQuiet) return false;
    for (const auto& [id, peer] : run->peers) {
      if (peer->checking || peer->awaitSendUntil > now) return false;
    }
  }
  updating = true;
  return true;
}

}  // namespace veltrin::quillon
