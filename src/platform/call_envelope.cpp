#include "platform/call_envelope.hpp"

#include "core/json.hpp"

namespace veltrin::platform {

namespace {

// Calls nest their arguments only a few levels deep.
constexpr std::size_t kMaxCallDepth = 64;

// Replies and arguments are read by the page's and the services' own JSON
// readers, so the HTML characters need no escaping here.
constexpr json::EncodeOptions kWire{.escape_html = false};

}  // namespace

Result<CallRequest> ParseCallRequest(std::string_view request_json) {
  if (request_json.size() > kMaxCallRequestBytes) {
    return Fail("call request too large: " + std::to_string(request_json.size()) + " bytes");
  }
  auto value = json::Parse(request_json, {.max_depth = kMaxCallDepth, .validate_utf8 = true});
  if (!value) return Fail(errors::Wrap(value.error(), "malformed call request"));
  const json::Object* object = value->AsObject();
  if (!object) return Fail("malformed call request: not a JSON object");
  const std::string* method = object->Get("method").AsString();
  if (!method || method->empty()) {
    return Fail("malformed call request: \"method\" must be a non-empty string");
  }
  const json::Value& args = object->Get("args");
  if (!args.IsArray()) return Fail("malformed call request: \"args\" must be an array");
  // Numbers keep their text: 1.50 reaches the method as 1.50.
  return CallRequest{*method, json::Encode(args, kWire)};
}

std::string OkEnvelope(std::string_view result_json) {
  std::string out = "{\"ok\":";
  out.append(result_json.empty() ? std::string_view("null") : result_json);
  out.push_back('}');
  return out;
}

std::string ErrorEnvelope(std::string_view text) {
  std::string out = "{\"error\":";
  json::EncodeString(out, text, kWire.escape_html);
  out.push_back('}');
  return out;
}

std::string DispatchCall(const Bindings& bindings, const Context& ctx, std::string_view request_json) {
  auto request = ParseCallRequest(request_json);
  if (!request) return ErrorEnvelope(request.error().Text());
  auto result = bindings.Call(ctx, request->method, request->args_json);
  if (!result) return ErrorEnvelope(result.error().Text());
  return OkEnvelope(*result);
}

}  // namespace veltrin::platform
