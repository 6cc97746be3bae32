#include "bridge/bridge.hpp"

namespace veltrin::quillon {

// The command table and the jobs come with the dispatcher; until then a
// decoded object is accepted and nothing is answered.
void Bridge::handleSocket(const std::shared_ptr<bridgeRun>&, const std::shared_ptr<bridgePeer>&, Message) {}

}  // namespace veltrin::quillon
