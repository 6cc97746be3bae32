#include "desktop/desktop_bind.hpp"

#include <fmt/format.h>

#include "desktop/journal_bind.hpp"

namespace veltrin::quillon {

namespace {

// The argument list of a call: a JSON array of exactly `count` values.
Result<json::Array> argumentList(std::string_view method, std::string_view argsJSON, size_t count) {
  auto args = json::Parse(argsJSON);
  const json::Array* list = args ? args->AsArray() : nullptr;
  if (!list || list->size() != count) {
    return Fail(fmt::format("{}: ожидается аргументов: {}", method, count));
  }
  return *list;
}

std::string methodName(std::string_view method) { return std::string(kDesktopMethodPrefix) + std::string(method); }

Result<std::string> noResult(const Status& s) {
  if (!s) return Fail(s.error());
  return std::string("null");
}

}  // namespace

void BindDesktop(platform::Bindings& bindings, std::shared_ptr<Desktop> desktop) {
  bindings.Bind(methodName("GetState"), [desktop](const Context&, std::string_view args) -> Result<std::string> {
    if (auto list = argumentList("GetState", args, 0); !list) return Fail(list.error());
    return json::Marshal(desktop->GetState());
  });
  bindings.Bind(methodName("RetryListener"), [desktop](const Context&, std::string_view args) -> Result<std::string> {
    if (auto list = argumentList("RetryListener", args, 0); !list) return Fail(list.error());
    return noResult(desktop->RetryListener());
  });
  bindings.Bind(methodName("SaveSettings"), [desktop](const Context&, std::string_view args) -> Result<std::string> {
    auto list = argumentList("SaveSettings", args, 1);
    if (!list) return Fail(list.error());
    const json::Value& arg = (*list)[0];
    DesktopSettings page;
    // The decoder's texts name a member and a kind, never a value.
    if (!arg.IsObject()) return Fail("SaveSettings: ожидается объект настроек");
    if (auto s = json::FromValue(arg, page); !s) return Fail("SaveSettings: " + s.error().Text());
    return noResult(desktop->SaveSettings(page));
  });
  bindJournal(bindings, desktop);
}

}  // namespace veltrin::quillon
