// What watches one FGIS request: the technical record of a protocol job and
// the exchange capture of a bridge job. The exchange routine starts a watch
// for every FGIS request and tells it, in this order: the body's bytes as
// they pass (after response), or noResponse; then finish, exactly once, on
// every way out, after the reply body is done with.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/context.hpp"
#include "net/client.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

class fgisRequestWatch {
 public:
  virtual ~fgisRequestWatch() = default;
  // No reply came; `failure` is what the transport reported (the context's
  // own error when it ended).
  virtual void noResponse(const Error& failure) = 0;
  // The reply's status and headers, before any byte of its body.
  virtual void response(const net::Response& head) = 0;
  // Bytes of the reply body, in order, as the routine reads them.
  virtual void responseBody(std::string_view chunk) = 0;
  // The reading of the body ended: at its end, or early (a limit, a failure).
  virtual void responseEnd(bool complete) = 0;
  // The Body of the HTTPError of an error reply when the watch decides it
  // (a recorded protocol request); nullopt leaves the routine's own reading.
  virtual std::optional<std::optional<Message>> errorBody(std::string_view body) = 0;
  // A 2xx reply decoded into `output`, or the error reply's body.
  virtual void decoded(const json::Value& body) = 0;
  virtual void finish() = 0;
};

// The watch of one FGIS request, or nullptr when nothing in `ctx` asks for
// one (no protocol job, no job recorder).
std::unique_ptr<fgisRequestWatch> startFGISWatch(const Context& ctx, const Session& session, std::string_view method,
                                                 std::string_view route, const exchangeRequestContent& content);

}  // namespace veltrin::quillon
