/*
 * Registers the page's shell methods on the bindings. Each handler parses its arguments as a JSON
 * array, refuses a wrong shape before it calls the shell, and answers with JSON text: "null" where
 * there is no result, an encoded string otherwise. The handlers keep a reference to the shell,
 * which must outlive their calls.
 */
#include "app/shell_methods.hpp"

#include "app/dialogs.hpp"
#include "core/json.hpp"

namespace veltrin::app {

void BindShellMethods(shell::Bindings& bindings, shell::Shell& shell, std::shared_ptr<DialogPlace> place) {
  bindings.Bind(kOpenURLMethod, [&shell](const Context&, std::string_view args_json) -> Result<std::string> {
    auto args = json::Parse(args_json);
    // Bad JSON, a non-array, a wrong count and a non-string element all end as a null `url` and
    // one error: ["a"] passes, while [], ["a","b"] and [1] do not.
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
    // Only the pointer is tested, so [""] is accepted and passes an empty text on.
    if (text == nullptr) return Fail("CopyText: ожидается один аргумент: текст");
    if (auto copied = shell.CopyText(*text); !copied) return Fail(copied.error());
    return std::string("null");
  });

  // Both take no arguments and answer a JSON string.
  auto no_arguments = [](std::string_view args_json, std::string_view name) -> Status {
    auto args = json::Parse(args_json);
    const json::Array* list = args ? args->AsArray() : nullptr;
    // The array must be present and empty: [] passes, {} and [null] are refused.
    if (list == nullptr || !list->empty()) return Fail(std::string(name) + ": аргументы не ожидаются");
    return {};
  };
  // Encoding is needed because a quote, backslash or line break in a path or clipboard text would
  // break a hand-built JSON string.
  auto quoted = [](const std::string& text) { return json::Encode(json::Value(text), {.escapeHTML = false}); };
  // Only folderChoose is kept from the set; it shares `place`, so choosing a folder here also
  // moves where the caller's other dialogs on that place open.
  bindings.Bind(kChooseDirectoryMethod,
                [choose = MakeFileDialogs(shell, std::move(place)).folderChoose, no_arguments, quoted](
                    const Context&, std::string_view args_json) -> Result<std::string> {
                  if (auto ok = no_arguments(args_json, "ChooseDirectory"); !ok) return Fail(ok.error());
                  auto path = choose();
                  // A cancel is no error here: the page receives an empty JSON string.
                  if (!path) return Fail(path.error());
                  return quoted(*path);
                });
  bindings.Bind(kReadClipboardTextMethod,
                [&shell, no_arguments, quoted](const Context&, std::string_view args_json) -> Result<std::string> {
                  if (auto ok = no_arguments(args_json, "ReadClipboardText"); !ok) return Fail(ok.error());
                  auto text = shell.ReadClipboardText();
                  if (!text) return Fail(text.error());
                  return quoted(*text);
                });
}

}  // namespace veltrin::app
