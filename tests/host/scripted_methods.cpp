/*
 * Turns a JSON object of canned replies into bound methods. BindScripted parses the text, has
 * ReadScript check each entry, and binds a handler holding its own copy of the result, so no call
 * reads the parsed JSON again. Entries are bound as they are read: a bad one ends the work with
 * the earlier ones already bound.
 */
#include "host/scripted_methods.hpp"

#include <chrono>
#include <string>

#include "core/json.hpp"

namespace veltrin::testhost {

namespace {

struct Script {
  std::string result_json = "null";
  std::string error;
  // Kept apart from the text so that {"error": ""} still makes the call fail.
  bool fails = false;
  bool echo = false;  // answer {"method": name, "args": [...]} instead of the result
  std::chrono::milliseconds delay{0};
};

Result<Script> ReadScript(std::string_view method, const json::Value& value) {
  const json::Object* entry = value.AsObject();
  if (!entry) return Fail("script of " + std::string(method) + ": not a JSON object");
  Script script;
  for (const auto& [key, field] : *entry) {
    if (key == "result") {
      // Encoded once here; each call then returns this text as it stands.
      script.result_json = json::Encode(field, {.escapeHTML = false});
    } else if (key == "error") {
      if (!field.IsString()) return Fail("script of " + std::string(method) + ": \"error\" must be a string");
      script.error = *field.AsString();
      script.fails = true;
    } else if (key == "echo") {
      if (!field.IsBool()) return Fail("script of " + std::string(method) + ": \"echo\" must be true or false");
      script.echo = *field.AsBool();
    } else if (key == "delayMs") {
      auto ms = field.AsInt64();
      // Zero passes and means no wait.
      if (!ms || *ms < 0) {
        return Fail("script of " + std::string(method) + ": \"delayMs\" must be a whole number, not negative");
      }
      script.delay = std::chrono::milliseconds(*ms);
    } else {
      return Fail("script of " + std::string(method) + ": unknown key \"" + std::string(key) + "\"");
    }
  }
  return script;
}

}  // namespace

Status BindScripted(shell::Bindings& bindings, std::string_view script_json) {
  auto root = json::Parse(script_json);
  if (!root) return Fail(errors::Wrap(root.error(), "scripted methods"));
  const json::Object* methods = root->AsObject();
  if (!methods) return Fail("scripted methods: not a JSON object");
  for (const auto& [name, value] : *methods) {
    Result<Script> script = ReadScript(name, value);
    if (!script) return Fail(script.error());
    bindings.Bind(std::string(name),
                  [script = *script, method = std::string(name)](const Context& ctx,
                                                                 std::string_view args) -> Result<std::string> {
                    // The delay comes before the outcome: {"error": "x", "delayMs": 50} fails with
                    // "x" after 50 ms.
                    if (script.delay.count() > 0) {
                      if (auto slept = ctx.Sleep(script.delay); !slept) return Fail(slept.error());
                    }
                    // An error wins over "echo", and "echo" over "result", whatever their order in
                    // the entry.
                    if (script.fails) return Fail(script.error);
                    if (script.echo) {
                      // The name is encoded as a JSON string, while args is spliced in as JSON
                      // text: test.Echo called with [1,2] answers
                      // {"method":"test.Echo","args":[1,2]}.
                      return "{\"method\":" + json::Encode(json::Value(method), {.escapeHTML = false}) +
                             ",\"args\":" + std::string(args) + "}";
                    }
                    return script.result_json;
                  });
  }
  return {};
}

}  // namespace veltrin::testhost
