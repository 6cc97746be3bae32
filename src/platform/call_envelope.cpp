#include "platform/call_envelope.hpp"

#include <boost/json.hpp>

namespace veltrin::platform {

namespace json = boost::json;

Result<CallRequest> ParseCallRequest(std::string_view request_json) {
  if (request_json.size() > kMaxCallRequestBytes) {
    return Fail("call request too large: " + std::to_string(request_json.size()) + " bytes");
  }
  json::parse_options options;
  options.max_depth = 64;
  std::error_code ec;
  json::value value = json::parse(json::string_view(request_json.data(), request_json.size()), ec,
                                  json::storage_ptr(), options);
  if (ec) return Fail("malformed call request: " + ec.message());
  const json::object* object = value.if_object();
  if (!object) return Fail("malformed call request: not a JSON object");
  const json::value* method = object->if_contains("method");
  if (!method || !method->is_string() || method->get_string().empty()) {
    return Fail("malformed call request: \"method\" must be a non-empty string");
  }
  const json::value* args = object->if_contains("args");
  if (!args || !args->is_array()) return Fail("malformed call request: \"args\" must be an array");
  return CallRequest{std::string(method->get_string()), json::serialize(*args)};
}

std::string OkEnvelope(std::string_view result_json) {
  std::string out = "{\"ok\":";
  out.append(result_json.empty() ? std::string_view("null") : result_json);
  out.push_back('}');
  return out;
}

std::string ErrorEnvelope(std::string_view text) {
  return "{\"error\":" + json::serialize(json::string(text)) + "}";
}

std::string DispatchCall(const Bindings& bindings, std::string_view request_json) {
  auto request = ParseCallRequest(request_json);
  if (!request) return ErrorEnvelope(request.error().Text());
  auto result = bindings.Call(request->method, request->args_json);
  if (!result) return ErrorEnvelope(result.error().Text());
  return OkEnvelope(*result);
}

}  // namespace veltrin::platform
