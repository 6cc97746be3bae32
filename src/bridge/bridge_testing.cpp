// The bridge's accessors for tests: each reads or sets what one test needs
// under the bridge's lock.
#include "bridge/bridge.hpp"

namespace veltrin::quillon {

bridgeTestView Bridge::viewForTesting() const {
  MutexLock lock(mu_);
  // With no run the view is returned early: updating is still reported, and the other fields keep
  // the defaults of bridgeTestView.
  bridgeTestView view;
  view.updating = updating_;
  if (!run_) return view;
  view.running = true;
  view.jobs = run_->jobs;
  view.delivering = run_->delivering;
  view.unfinishedConnections = run_->pending.size();
  for (const auto& [conn, u] : run_->pending) view.headsHeard += u.heardAny ? 1 : 0;
  for (const auto& [id, peer] : run_->peers) {
    if (peer->checking) view.statusChecking = true;
  }
  // Taken from the first peer in the map only, while the loop above looks at every peer.
  if (!run_->peers.empty()) view.awaitSendUntil = run_->peers.begin()->second->awaitSendUntil;
  view.client = run_->client;
  return view;
}

void Bridge::setUpdatingForTesting(bool updating) {
  MutexLock lock(mu_);
  updating_ = updating;
}

void Bridge::setStatusCheckingForTesting(bool checking) {
  MutexLock lock(mu_);
  if (run_ && !run_->peers.empty()) run_->peers.begin()->second->checking = checking;
}

void Bridge::addJobsForTesting(int delta) {
  MutexLock lock(mu_);
  if (run_) run_->jobs += delta;
}

void Bridge::setPeersForTesting(std::map<std::string, std::shared_ptr<bridgePeer>> peers, int jobs) {
  MutexLock lock(mu_);
  if (!run_) return;
  run_->peers = std::move(peers);
  // Sets the count outright, unlike addJobsForTesting, which shifts it by a delta.
  run_->jobs = jobs;
}

bridgeAdmission Bridge::admitForTesting(const std::shared_ptr<bridgePeer>& peer, const Message& message) {
  std::shared_ptr<bridgeRun> run;
  {
    MutexLock lock(mu_);
    // The copy keeps the run alive through begin even if run_ changes once the lock is released.
    // It is null when nothing runs.
    run = run_;
  }
  return begin(run, peer, message);
}

}  // namespace veltrin::quillon
