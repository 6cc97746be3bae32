// What every protocol flow shares about one operation and one reply: the
// outcome record, the tests of a failed reply or a refused write, and the
// error of a failed request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

// The result of one protocol operation (send, publish, delete).
struct protocolOutcome {
  std::optional<Error> err;  // empty when the operation succeeded
  std::string number;        // the laboratory protocol number, when known
  int64_t externalID = 0;    // the FGIS draft id, 0 when none was learned
  bool uncertain = false;    // a side may have applied the write unconfirmed
  bool stopBatch = false;    // the reconciliation journal failed: stop after this id
  bool legacyACK = false;    // unlinking accepted without a receipt
};

// A reply that reports a failure: "ok" or "success" the boolean false; an
// "error" that is present and not null, false or ""; a "status" whose text,
// lower-cased, is an integer of 400 or more, or "fail", "failed" or "error".
bool protocolReplyFailed(const Message& reply);

// protocolReplyFailed, or "errors", "violations" or "fieldErrors" true by
// directoryTruthy in the reply itself or in its "data" object.
bool fgisProtocolReplyFailed(const Message& reply);

// The error of a failed protocol request named `operation`. With an
// HTTPError (anywhere in `err`), the opening gains " (HTTP <status>)", the
// error's body takes the place of `reply` and the error itself is dropped.
// The reply's "error", "title", "message", "description" and "mess" texts
// follow the opening (through fgisErrorText for an opening "ФГИС ..."); with
// none, a remaining `err` follows as the wrapped cause.
Error protocolRequestError(std::string_view operation, const std::optional<Error>& err, const Message& reply);

// True when `err` is or wraps an HTTPError of status 400, 401, 403, 404, 405,
// 413, 415, 422 or 429: the write was refused and nothing was applied. A 429
// ("Too Many Requests") turns a request away before it is processed, so it
// is as sure a "not done" as the refusals of a processed one.
bool protocolWriteRefused(const Error& err);

}  // namespace veltrin::quillon
