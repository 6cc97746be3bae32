/*
 * Connects the calls the pages make to the storage services. BindApp walks one table per service
 * and registers a handler for each row. At call time the handler parses the JSON argument list,
 * checks its length, picks the service out of the App and runs the row's function, which decodes
 * the arguments and encodes the result. A failure on the way becomes the call's error.
 */
#include "storage/bindings.hpp"

#include <fmt/format.h>

#include "storage/binding_helpers.hpp"

namespace veltrin::storage {
using binding::argument;
using binding::reply;

namespace {

// Binds every method of `table` under its full name to the service `pick`
// chooses of `app`. The App stays alive while its bindings do.
template <typename Service, typename Pick>
void bindTable(shell::Bindings& bindings, const std::shared_ptr<App>& app,
               const std::vector<boundMethod<Service>>& table, Pick pick) {
  for (const boundMethod<Service>& m : table) {
    std::string full = std::string(kAppMethodPrefix) + std::string(m.name);
    // The handler keeps a reference to the row, so the table must outlive the bindings, as the
    // static one in appMethods does; the shared app and the full name are held by copy.
    bindings.Bind(full, [app, &m, full, pick](const Context& ctx, std::string_view argsJSON) -> Result<std::string> {
      auto parsed = json::Parse(argsJSON.empty() ? std::string_view("[]") : argsJSON);
      if (!parsed || !parsed->AsArray()) return Fail(full + ": аргументы должны быть списком JSON");
      const json::Array& args = *parsed->AsArray();
      // The rows index args without a check of their own, so the count must match exactly here: a
      // single argument for SetBackground ends in an error before args[1] is reached.
      if (args.size() != m.arguments) {
        return Fail(fmt::format("{}: ожидалось аргументов: {}, получено: {}", full, m.arguments, args.size()));
      }
      return m.call(pick(*app), ctx, args);
    });
  }
}

template <typename Service>
void addNames(std::vector<std::string_view>& names, const std::vector<boundMethod<Service>>& table) {
  // The views point at the tables' own name text; no characters are copied.
  for (const boundMethod<Service>& m : table) names.push_back(m.name);
}

}  // namespace

const std::vector<boundMethod<App>>& appMethods() {
  static const std::vector<boundMethod<App>> methods = {
      {"GetSettings", 0, [](App& app, const Context&, const json::Array&) { return reply(app.GetSettings()); }},
      {"SaveSettings", 1,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto s = argument<Settings>(args, 0);
         if (!s) return Fail(s.error());
         return reply(app.SaveSettings(std::move(*s)));
       }},
      {"GetStatus", 1,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto module = argument<std::string>(args, 0);
         if (!module) return Fail(module.error());
         return reply(app.GetStatus(*module));
       }},
      {"GetBackground", 1,
       [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto module = argument<std::string>(args, 0);
         if (!module) return Fail(module.error());
         return reply(app.GetBackground(ctx, *module));
       }},
      {"SetBackground", 2,
       [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
         // Arguments are decoded in order and the first that fails ends the call, so the App is
         // not called with a half-decoded set.
         auto module = argument<std::string>(args, 0);
         if (!module) return Fail(module.error());
         auto on = argument<bool>(args, 1);
         if (!on) return Fail(on.error());
         return reply(app.SetBackground(ctx, *module, *on));
       }},
  };
  return methods;
}

std::vector<std::string_view> boundMethodNames() {
  std::vector<std::string_view> names;
  addNames(names, appMethods());
  addNames(names, backupMethods());
  addNames(names, archiveMethods());
  return names;
}

void BindApp(shell::Bindings& bindings, std::shared_ptr<App> app) {
  bindTable(bindings, app, appMethods(), [](App& a) -> App& { return a; });
  bindTable(bindings, app, backupMethods(), [](App& a) -> BackupService& { return a.backup(); });
  bindTable(bindings, app, archiveMethods(), [](App& a) -> ArchiveService& { return a.archive(); });
}

}  // namespace veltrin::storage
