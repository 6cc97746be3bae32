#include "host/scripted_methods.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <string>

namespace veltrin::testhost {

namespace json = boost::json;

namespace {

struct Script {
  std::string result_json = "null";
  std::string error;
  bool fails = false;
  std::chrono::milliseconds delay{0};
};

Result<Script> ReadScript(std::string_view method, const json::value& value) {
  const json::object* entry = value.if_object();
  if (!entry) return Fail("script of " + std::string(method) + ": not a JSON object");
  Script script;
  for (const auto& [key, field] : *entry) {
    if (key == "result") {
      script.result_json = json::serialize(field);
    } else if (key == "error") {
      if (!field.is_string()) return Fail("script of " + std::string(method) + ": \"error\" must be a string");
      script.error = std::string(field.get_string());
      script.fails = true;
    } else if (key == "delayMs") {
      auto ms = field.to_number<std::int64_t>();
      if (ms < 0) return Fail("script of " + std::string(method) + ": \"delayMs\" must not be negative");
      script.delay = std::chrono::milliseconds(ms);
    } else {
      return Fail("script of " + std::string(method) + ": unknown key \"" + std::string(key) + "\"");
    }
  }
  return script;
}

}  // namespace

Status BindScripted(platform::Bindings& bindings, std::string_view script_json, const Context& ctx) {
  std::error_code ec;
  json::value root = json::parse(json::string_view(script_json.data(), script_json.size()), ec);
  if (ec) return Fail("scripted methods: " + ec.message());
  const json::object* methods = root.if_object();
  if (!methods) return Fail("scripted methods: not a JSON object");
  for (const auto& [name, value] : *methods) {
    Result<Script> script;
    try {
      script = ReadScript(name, value);
    } catch (const std::exception& e) {  // to_number on a value that is not a whole number
      return Fail("script of " + std::string(name) + ": " + e.what());
    }
    if (!script) return Fail(script.error());
    bindings.Bind(std::string(name), [script = *script, ctx](std::string_view) -> Result<std::string> {
      if (script.delay.count() > 0) {
        if (auto slept = ctx.Sleep(script.delay); !slept) return Fail(slept.error());
      }
      if (script.fails) return Fail(script.error);
      return script.result_json;
    });
  }
  return {};
}

}  // namespace veltrin::testhost
