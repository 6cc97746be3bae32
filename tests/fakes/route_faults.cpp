/*
 * Serves one request under whichever fault its keys yield, or straight from `apply` when none is
 * queued. A fault without a gate is worked out at once. With a gate, the reply carries a `hold`
 * test and a `then` step that builds the real answer after release.
 */
#include "fakes/route_faults.hpp"

namespace veltrin::fakes::detail {

Reply Serve(FaultTable& faults, const std::vector<std::string>& keys, std::function<Reply()> apply) {
  std::optional<RouteFault> found = faults.Take(keys);
  if (!found) return apply();
  auto fault = std::make_shared<RouteFault>(std::move(*found));
  auto dress = [fault](Reply reply) {
    for (const auto& h : fault->headers) reply.headers.push_back(h);
    reply.delay += fault->delay;
    return reply;
  };
  // Everything after the gate; `applied` is the answer of an apply already made.
  auto finish = [fault, apply, dress](std::optional<Reply> applied) -> Reply {
    if (fault->reply) return dress(*fault->reply);
    if (fault->drop == Drop::kDropUnapplied) return dress(Reply{.fault = Fault::kCloseBeforeReply});
    Reply reply = applied ? std::move(*applied) : apply();
    if (fault->drop == Drop::kApplyThenDrop) reply.fault = Fault::kCloseBeforeReply;
    if (fault->drop == Drop::kResetMidBody) {
      reply.fault = Fault::kResetMidBody;
      // An empty reply gets a two-byte body, so there is something to cut in half.
      if (reply.body.empty() && !reply.shared_body && !reply.body_source) reply.body = "{}";
    }
    return dress(std::move(reply));
  };
  if (!fault->gate) return finish(std::nullopt);
  std::optional<Reply> applied;
  const bool applies = !fault->reply && fault->drop != Drop::kDropUnapplied;
  // Applied before Arrive, so a test woken by WaitArrived already finds the change made.
  if (fault->after_apply && applies) applied = apply();
  fault->gate->Arrive();
  auto gate = fault->gate;
  // Moved out when `then` runs, so that step is good for one call.
  auto shared = std::make_shared<std::optional<Reply>>(std::move(applied));
  return Reply{.hold = [gate] { return gate->released(); },
               .then = [finish, shared] { return finish(std::move(*shared)); }};
}

}  // namespace veltrin::fakes::detail
