#include "shell/call_envelope.hpp"

#include "core/json.hpp"
#include "core/log.hpp"

namespace veltrin::shell {

namespace {

// Calls nest their arguments only a few levels deep.
constexpr std::size_t kMaxCallDepth = 64;

// Replies and arguments are read by the page's and the services' own JSON
// readers, so the HTML characters need no escaping here.
constexpr json::EncodeOptions kWire{.escapeHTML = false};

}  // namespace

Result<CallRequest> ParseCallRequest(std::string_view request_json) {
  if (request_json.size() > kMaxCallRequestBytes) {
    return Fail("call request too large: " + std::to_string(request_json.size()) + " bytes");
  }
  // A request may carry tens of megabytes (a workbook in Base64): it is
  // checked whole without being built, and only the method name is read
  // into a value; the arguments stay text for the method to read.
  if (auto s = json::Validate(request_json, {.maxDepth = kMaxCallDepth, .validateUTF8 = true}); !s) {
    return Fail(errors::Wrap(s.error(), "malformed call request"));
  }
  auto members = json::ObjectMembers(request_json);
  if (!members) return Fail("malformed call request: not a JSON object");
  // A repeated name counts with its last value, as in a parsed object.
  std::string_view methodText, args;
  for (const auto& [name, value] : *members) {
    if (name == "method") methodText = value;
    if (name == "args") args = value;
  }
  auto method = json::Parse(methodText.empty() ? std::string_view("null") : methodText);
  if (!method || !method->AsString() || method->AsString()->empty()) {
    return Fail("malformed call request: \"method\" must be a non-empty string");
  }
  if (args.empty() || args.front() != '[') return Fail("malformed call request: \"args\" must be an array");
  // Numbers keep their text: 1.50 reaches the method as 1.50.
  return CallRequest{std::move(*method->AsString()), args};
}

std::string OkEnvelope(std::string_view result_json) {
  std::string out = "{\"ok\":";
  out.append(result_json.empty() ? std::string_view("null") : result_json);
  out.push_back('}');
  return out;
}

std::string OkEnvelope(std::string&& result_json) {
  if (result_json.empty()) return OkEnvelope(std::string_view());
  // In place: a list's reply of tens of megabytes is not copied again.
  result_json.insert(0, "{\"ok\":");
  result_json.push_back('}');
  return std::move(result_json);
}

std::string ErrorEnvelope(std::string_view text) {
  std::string out = "{\"error\":";
  json::EncodeString(out, text, kWire.escapeHTML);
  out.push_back('}');
  return out;
}

std::string DispatchCall(const Bindings& bindings, const Context& ctx, std::string_view request_json) {
  auto request = ParseCallRequest(request_json);
  if (!request) return ErrorEnvelope(request.error().Text());
  auto result = bindings.Call(ctx, request->method, request->args_json);
  if (!result) {
    // The page gets the text for people; what it leaves out (the call's
    // name, temporary names) stays in the log.
    std::string shown = errors::UserText(result.error());
    if (shown != result.error().Text()) LogLine(request->method + ": " + result.error().Text());
    return ErrorEnvelope(shown);
  }
  return OkEnvelope(std::move(*result));
}

}  // namespace veltrin::shell
