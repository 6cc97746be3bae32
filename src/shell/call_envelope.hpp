// The wire form of a page's bound call, shared by the window shell and the
// test host so both answer pages the same way.
//
//   request:  {"method": "<full name>", "args": [<arg>, ...]}
//   reply:    {"ok": <result>}  or  {"error": "<text>"}
//
// A request that is not such an object, or names a method that is not bound,
// is answered with an error envelope; nothing a page sends can make the
// dispatch fail in another way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/bindings.hpp"

namespace veltrin::shell {

// Upper bound on a request's JSON text; larger requests are refused.
inline constexpr std::size_t kMaxCallRequestBytes = 64u << 20;

struct CallRequest {
  std::string method;
  std::string_view args_json;  // the JSON text of the argument array, inside the request's text
};

// The request's method and arguments; the arguments point into
// `request_json`, which must outlive them.
Result<CallRequest> ParseCallRequest(std::string_view request_json);

// {"ok": <result_json>}; an empty result means null.
std::string OkEnvelope(std::string_view result_json);
// The same, made in the result's own text.
std::string OkEnvelope(std::string&& result_json);
// {"error": "<text>"} with the text escaped as a JSON string.
std::string ErrorEnvelope(std::string_view text);

// Parses the request, calls the method with `ctx` and returns the reply
// envelope; a failure's text is the one people are shown
// (errors::UserText). Runs on the caller's thread; concurrent calls are independent.
std::string DispatchCall(const Bindings& bindings, const Context& ctx, std::string_view request_json);

}  // namespace veltrin::shell
