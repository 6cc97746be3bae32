/*
 * Connects the names the page calls to the methods of one shared Desktop. A call arrives as a JSON
 * array of arguments; its handler checks the count and the kind of each value, calls the service
 * and returns the result as JSON text, or an error whose text starts with the method's name when
 * the arguments do not fit. Handlers keep no state between calls and take no lock themselves,
 * leaving that to Desktop. Each captures its own shared_ptr, so the service lives at least as long
 * as the handlers do.
 */
#include "desktop/desktop_bind.hpp"

#include <fmt/format.h>

#include "desktop/journal_bind.hpp"
#include "desktop/updates.hpp"

namespace veltrin::quillon {

namespace {

// The argument list of a call: a JSON array of exactly `count` values.
Result<json::Array> argumentList(std::string_view method, std::string_view argsJSON, size_t count) {
  auto args = json::Parse(argsJSON);
  // Text that does not parse and JSON that is not an array both end as null here, so they get the
  // same answer as a wrong count.
  const json::Array* list = args ? args->AsArray() : nullptr;
  // The match is exact: "[1,2]" with a count of 1 is refused, the surplus value is not ignored.
  if (!list || list->size() != count) {
    return Fail(fmt::format("{}: ожидается аргументов: {}", method, count));
  }
  // Returns a copy, because `list` points into the local `args`.
  return *list;
}

std::string methodName(std::string_view method) { return std::string(kDesktopMethodPrefix) + std::string(method); }

// For methods that return only a Status: success becomes the JSON text null, so the page still
// receives a valid value.
Result<std::string> noResult(const Status& s) {
  if (!s) return Fail(s.error());
  return std::string("null");
}

}  // namespace

void BindDesktop(shell::Bindings& bindings, std::shared_ptr<Desktop> desktop) {
  bindings.Bind(methodName("GetState"), [desktop](const Context&, std::string_view args) -> Result<std::string> {
    // The page may pass the journal revision it holds (a whole number).
    auto none = argumentList("GetState", args, 0);
    // A failure here is not yet an error, it only means that the call may be the form with one
    // argument.
    if (none) return json::Marshal(desktop->GetState());
    auto list = argumentList("GetState", args, 1);
    // With two or more arguments, or no array, the first check's error is reported, so the text
    // names 0 as the expected count.
    if (!list) return Fail(none.error());
    const json::Value& known = (*list)[0];
    // An explicit null counts as no revision: the reply carries the journal in full.
    if (known.IsNull()) return json::Marshal(desktop->GetState());
    const json::Number* number = known.AsNumber();
    // Empty both for a value that is no number and for a number that does not convert to uint64_t;
    // either is refused below instead of being taken as "no revision".
    const std::optional<uint64_t> revision = number ? number->Uint64() : std::nullopt;
    if (!revision) return Fail("GetState: ожидается номер версии журнала");
    return json::Marshal(desktop->GetState(*revision));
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
  bindCheckAndUpdates(bindings, desktop);
}

void bindCheckAndUpdates(shell::Bindings& bindings, std::shared_ptr<Desktop> desktop) {
  // Err is a Status, so it tests false on failure; the State that came with it is then dropped and
  // the page gets only the error.
  auto answer = [](const UpdateAnswer& a) -> Result<std::string> {
    if (!a.Err) return Fail(a.Err.error());
    return json::Marshal(a.State);
  };
  bindings.Bind(methodName("CheckProxy"), [desktop](const Context& ctx, std::string_view args) -> Result<std::string> {
    auto list = argumentList("CheckProxy", args, 1);
    if (!list) return Fail(list.error());
    const json::Value& arg = (*list)[0];
    DesktopSettings form;
    if (!arg.IsObject()) return Fail("CheckProxy: ожидается объект настроек");
    if (auto s = json::FromValue(arg, form); !s) return Fail("CheckProxy: " + s.error().Text());
    // The one handler here that passes its context on, so that a running check can end with the
    // window.
    return noResult(desktop->CheckProxy(ctx, form));
  });
  bindings.Bind(methodName("GetUpdates"), [desktop](const Context&, std::string_view args) -> Result<std::string> {
    if (auto list = argumentList("GetUpdates", args, 0); !list) return Fail(list.error());
    return json::Marshal(desktop->GetUpdates());
  });
  bindings.Bind(methodName("SetUpdates"),
                [desktop, answer](const Context&, std::string_view args) -> Result<std::string> {
                  auto list = argumentList("SetUpdates", args, 1);
                  if (!list) return Fail(list.error());
                  // The pointer tells the kind, the value behind it the choice: "[false]" is a
                  // valid call that reaches SetUpdates(false), and only a null pointer is refused.
                  const bool* check = (*list)[0].AsBool();
                  if (!check) return Fail("SetUpdates: ожидается логическое значение");
                  return answer(desktop->SetUpdates(*check));
                });
  bindings.Bind(methodName("CheckUpdates"),
                [desktop, answer](const Context&, std::string_view args) -> Result<std::string> {
                  if (auto list = argumentList("CheckUpdates", args, 0); !list) return Fail(list.error());
                  return answer(desktop->CheckUpdates());
                });
  bindings.Bind(methodName("InstallUpdate"),
                [desktop, answer](const Context&, std::string_view args) -> Result<std::string> {
                  auto list = argumentList("InstallUpdate", args, 1);
                  if (!list) return Fail(list.error());
                  // Points into `list`, which outlives the call below. Only the kind is checked
                  // here, so an empty string is passed on too.
                  const std::string* version = (*list)[0].AsString();
                  if (!version) return Fail("InstallUpdate: ожидается строка версии");
                  return answer(desktop->InstallUpdate(*version));
                });
  bindings.Bind(methodName("CancelUpdate"),
                [desktop, answer](const Context&, std::string_view args) -> Result<std::string> {
                  if (auto list = argumentList("CancelUpdate", args, 0); !list) return Fail(list.error());
                  return answer(desktop->CancelUpdate());
                });
}

}  // namespace veltrin::quillon
