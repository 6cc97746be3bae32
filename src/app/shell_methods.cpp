#include "app/shell_methods.hpp"

#include "core/json.hpp"

namespace veltrin::app {

void BindShellMethods(platform::Bindings& bindings, platform::Shell& shell) {
  bindings.Bind(kOpenURLMethod, [&shell](const Context&, std::string_view args_json) -> Result<std::string> {
    auto args = json::Parse(args_json);
    const json::Array* list = args ? args->AsArray() : nullptr;
    const std::string* url = list && list->size() == 1 ? (*list)[0].AsString() : nullptr;
    if (url == nullptr) return Fail("OpenURL: ожидается один аргумент: адрес");
    if (auto opened = shell.OpenExternal(*url); !opened) return Fail(opened.error());
    return std::string("null");
  });
  bindings.Bind(kCopyTextMethod, [&shell](const Context&, std::string_view args_json) -> Result<std::string> {
    auto args = json::Parse(args_json);
    const json::Array* list = args ? args->AsArray() : nullptr;
    const std::string* text = list && list->size() == 1 ? (*list)[0].AsString() : nullptr;
    if (text == nullptr) return Fail("CopyText: ожидается один аргумент: текст");
    if (auto copied = shell.CopyText(*text); !copied) return Fail(copied.error());
    return std::string("null");
  });
}

}  // namespace veltrin::app
