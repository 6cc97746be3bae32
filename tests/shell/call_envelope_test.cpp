#include "shell/call_envelope.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrin::shell {
namespace {

void BindTestMethods(Bindings& bindings) {
  bindings.Bind("test.Echo",
                [](const Context&, std::string_view args) -> Result<std::string> { return std::string(args); });
  bindings.Bind("test.Nothing", [](const Context&, std::string_view) -> Result<std::string> { return std::string(); });
  bindings.Bind("test.Fail", [](const Context&, std::string_view) -> Result<std::string> {
    return Fail("папка \"архив\" недоступна\nвторая строка");
  });
  bindings.Bind("test.FailSystem", [](const Context&, std::string_view) -> Result<std::string> {
    return Fail(errors::Wrap(errors::FromErrno(ENOSPC, "write", "/home/u/arch/.write-1.json"), "запись настроек"));
  });
}

TEST(CallEnvelope, DispatchAnswersEveryRequestWithAnEnvelope) {
  Bindings bindings;
  BindTestMethods(bindings);
  struct Case {
    std::string request;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"method":"test.Echo","args":[1,"два",{"x":null}]})", R"({"ok":[1,"два",{"x":null}]})"},
      {R"({"args":[],"method":"test.Echo"})", R"({"ok":[]})"},
      // Arguments reach the method as sent: numbers keep their text.
      {R"({"method":"test.Echo","args":[1.50,1e3,-0.0,12345678901234567890123,"<a&b>"]})",
       R"({"ok":[1.50,1e3,-0.0,12345678901234567890123,"<a&b>"]})"},
      // The arguments are the top-level "args" member as written, whatever
      // surrounds it: strings holding brackets and quotes, escaped names, a
      // nested "args", a repeated name (the last one counts, as when parsed).
      {R"( { "method" : "test.Echo" , "args" : [ "]\"}" , {"args":[9]} ] } )", R"({"ok":[ "]\"}" , {"args":[9]} ]})"},
      {R"({"other":{"args":[1]},"method":"test.Echo","\u0061rgs":[2]})", R"({"ok":[2]})"},
      {R"({"method":"test.Echo","args":[1],"args":[true, null]})", R"({"ok":[true, null]})"},
      {R"({"method":"test.Nothing","args":[]})", R"({"ok":null})"},
      {R"({"method":"test.Fail","args":[]})", R"({"error":"папка \"архив\" недоступна\nвторая строка"})"},
      // A system error as people read it: no call, no temporary name.
      {R"({"method":"test.FailSystem","args":[]})",
       R"({"error":"запись настроек: на диске не хватает места для \"/home/u/arch\". Освободите место на диске или выберите другую папку."})"},
      {R"({"method":"test.Missing","args":[]})", R"({"error":"unknown method test.Missing"})"},
      {R"({"method":"","args":[]})", R"({"error":"malformed call request: \"method\" must be a non-empty string"})"},
      {R"({"method":7,"args":[]})", R"({"error":"malformed call request: \"method\" must be a non-empty string"})"},
      {R"({"method":"test.Echo"})", R"({"error":"malformed call request: \"args\" must be an array"})"},
      {R"({"method":"test.Echo","args":{}})", R"({"error":"malformed call request: \"args\" must be an array"})"},
      {R"(["test.Echo"])", R"({"error":"malformed call request: not a JSON object"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DispatchCall(bindings, Context::Background(), c.request), c.reply) << c.request;
  }
}

TEST(CallEnvelope, RefusesBrokenAndOversizedRequests) {
  Bindings bindings;
  BindTestMethods(bindings);
  const std::string broken[] = {
      "{\"method\":",
      "{} trailing",
      "{\"method\":\"test.Echo\",\"args\":[\"\xff\"]}",  // not UTF-8
      std::string(100, '[') + std::string(100, ']'),
  };
  for (const std::string& request : broken) {
    EXPECT_TRUE(
        DispatchCall(bindings, Context::Background(), request).starts_with(R"({"error":"malformed call request: )"))
        << request;
  }
  std::string huge = R"({"method":"test.Echo","args":[")" + std::string(kMaxCallRequestBytes, 'x') + R"("]})";
  EXPECT_TRUE(DispatchCall(bindings, Context::Background(), huge).starts_with(R"({"error":"call request too large)"));
}

}  // namespace
}  // namespace veltrin::shell
