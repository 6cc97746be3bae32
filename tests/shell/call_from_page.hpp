// A bound method called as a page calls it: the request's JSON text goes
// through the dispatch that the window and the test host use, and the reply
// envelope's text comes back ({"ok": ...} or {"error": "..."}).
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/json.hpp"
#include "shell/bindings.hpp"
#include "shell/call_envelope.hpp"

namespace veltrin::testing {

// The request a page sends; `argsJSON` is the JSON text of the argument array.
inline std::string CallRequestJSON(std::string_view method, std::string_view argsJSON = "[]") {
  std::string request = "{\"method\":";
  json::EncodeString(request, method);
  request += ",\"args\":";
  request += argsJSON;
  request += "}";
  return request;
}

inline std::string CallFromPage(const shell::Bindings& bindings, std::string_view method,
                                std::string_view argsJSON = "[]") {
  return shell::DispatchCall(bindings, Context::Background(), CallRequestJSON(method, argsJSON));
}

}  // namespace veltrin::testing
