/*
 * Registers handlers that let a caller reach the journal and archive operations of Desktop by
 * method name, with JSON text in both directions. A call's argument text is first checked for
 * shape and unpacked, then the Desktop method runs, and its result is turned back into JSON. A
 * failure at either step is returned as the handler's error, so Desktop is not touched when the
 * arguments are malformed. The handlers keep no state of their own beyond a shared pointer to the
 * one Desktop.
 */
#include "desktop/journal_bind.hpp"

#include <fmt/format.h>

#include "desktop/qlog.hpp"

namespace veltrin::quillon {

namespace {

// The argument list of a call: a JSON array of `count` texts.
Result<std::vector<std::string>> textArguments(std::string_view method, std::string_view argsJSON, size_t count) {
  auto args = json::Parse(argsJSON);
  const json::Array* list = args ? args->AsArray() : nullptr;
  // Text that does not parse, JSON that is not an array and a wrong length all end here with the
  // same message. The match is exact: with `count` 1, `["a","b"]` fails, and with `count` 0 only
  // an empty array passes. Handlers read `(*list)[0]` without a length check because of this.
  if (!list || list->size() != count) return Fail(fmt::format("{}: ожидается аргументов: {}", method, count));
  std::vector<std::string> out;
  for (const auto& v : *list) {
    const std::string* text = v.AsString();
    // One element that is not a string, such as the 5 in `[5]`, rejects the whole call; numbers
    // are not converted.
    if (!text) return Fail(fmt::format("{}: ожидается строка", method));
    out.push_back(*text);
  }
  return out;
}

std::string journalMethodName(std::string_view method) {
  return std::string(kDesktopMethodPrefix) + std::string(method);
}

template <typename T>
Result<std::string> encoded(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json::Marshal(*r);
}

}  // namespace

// Each handler captures `desktop` by value, so Desktop lives at least as long as a handler that
// holds it.
void bindJournal(shell::Bindings& bindings, std::shared_ptr<Desktop> desktop) {
  bindings.Bind(journalMethodName("GetExchanges"),
                [desktop](const Context&, std::string_view args) -> Result<std::string> {
                  auto list = textArguments("GetExchanges", args, 1);
                  if (!list) return Fail(list.error());
                  return encoded(desktop->GetExchanges((*list)[0]));
                });
  bindings.Bind(journalMethodName("ClearJournal"),
                [desktop](const Context&, std::string_view args) -> Result<std::string> {
                  auto list = textArguments("ClearJournal", args, 1);
                  if (!list) return Fail(list.error());
                  if (auto s = desktop->ClearJournal((*list)[0]); !s) return Fail(s.error());
                  // Success has no value to return, so the reply is the JSON literal null, which
                  // still parses as JSON where an empty text would not.
                  return std::string("null");
                });
  bindings.Bind(journalMethodName("DismissJournalNote"),
                [desktop](const Context&, std::string_view args) -> Result<std::string> {
                  if (auto list = textArguments("DismissJournalNote", args, 0); !list) return Fail(list.error());
                  if (auto s = desktop->DismissJournalNote(); !s) return Fail(s.error());
                  return std::string("null");
                });
  bindings.Bind(journalMethodName("ExportJournal"),
                [desktop](const Context&, std::string_view args) -> Result<std::string> {
                  if (auto list = textArguments("ExportJournal", args, 0); !list) return Fail(list.error());
                  return encoded(desktop->ExportJournal());
                });
  bindings.Bind(journalMethodName("ImportJournal"),
                [desktop](const Context&, std::string_view args) -> Result<std::string> {
                  if (auto list = textArguments("ImportJournal", args, 0); !list) return Fail(list.error());
                  auto view = desktop->ImportJournal();
                  if (!view) return Fail(view.error());
                  // There are two layers here: a failed import was returned as an error above,
                  // while a successful call that holds no view answers null.
                  if (!*view) return std::string("null");
                  return json::Marshal(**view);
                });
  bindings.Bind(journalMethodName("GetArchiveExchanges"),
                [desktop](const Context&, std::string_view args) -> Result<std::string> {
                  auto list = textArguments("GetArchiveExchanges", args, 1);
                  if (!list) return Fail(list.error());
                  return encoded(desktop->GetArchiveExchanges((*list)[0]));
                });
  bindings.Bind(journalMethodName("CloseArchive"),
                [desktop](const Context&, std::string_view args) -> Result<std::string> {
                  if (auto list = textArguments("CloseArchive", args, 0); !list) return Fail(list.error());
                  desktop->CloseArchive();
                  return std::string("null");
                });
}

}  // namespace veltrin::quillon
