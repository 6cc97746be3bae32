#include "storage/bindings.hpp"

#include <fmt/format.h>

#include "storage/binding_helpers.hpp"

namespace veltrin::storage {
using binding::argument;
using binding::reply;

const std::vector<appMethod>& appMethods() {
  static const std::vector<appMethod>
      methods =
          withArchiveMethods(
              {
                  {"GetSettings", 0,
                   [](App& app, const Context&, const json::Array&) { return reply(app.GetSettings()); }},
                  {"GetStatus", 1,
                   [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
                     auto module = argument<std::string>(args, 0);
                     if (!module) return Fail(module.error());
                     return reply(app.GetStatus(*module));
                   }},
                  {"GetBackupProfileStatus", 1,
                   [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
                     auto id = argument<std::string>(args, 0);
                     if (!id) return Fail(id.error());
                     return reply(app.GetBackupProfileStatus(*id));
                   }},
                  {"OpenArchiveFolder", 0,
                   [](App& app, const Context&, const json::Array&) -> Result<std::string> {
                     if (auto s = app.OpenArchiveFolder(); !s) return Fail(s.error());
                     return std::string("null");
                   }},
                  {"ReadBackupSetupKey", 1,
                   [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
                     auto value = argument<std::string>(args, 0);
                     if (!value) return Fail(value.error());
                     return reply(app.ReadBackupSetupKey(*value));
                   }},
                  {"CheckBackupConnection", 3,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto id = argument<std::string>(args, 0);
                     if (!id) return Fail(id.error());
                     auto server = argument<std::string>(args, 1);
                     if (!server) return Fail(server.error());
                     auto code = argument<std::string>(args, 2);
                     if (!code) return Fail(code.error());
                     if (auto s = app.CheckBackupConnection(ctx, *id, *server, *code); !s) return Fail(s.error());
                     return std::string("null");
                   }},
                  {"SaveSettings", 1,
                   [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
                     auto s = argument<Settings>(args, 0);
                     if (!s) return Fail(s.error());
                     return reply(app.SaveSettings(std::move(*s)));
                   }},
                  {"GetBackground", 1,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto module = argument<std::string>(args, 0);
                     if (!module) return Fail(module.error());
                     return reply(app.GetBackground(ctx, *module));
                   }},
                  {"SetBackground", 2,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto module = argument<std::string>(args, 0);
                     if (!module) return Fail(module.error());
                     auto on = argument<bool>(args, 1);
                     if (!on) return Fail(on.error());
                     return reply(app.SetBackground(ctx, *module, *on));
                   }},
                  {"GetBackupProfileBackground", 1,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto id = argument<std::string>(args, 0);
                     if (!id) return Fail(id.error());
                     return reply(app.GetBackupProfileBackground(ctx, *id));
                   }},
                  {"SetBackupProfileBackground", 2,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto id = argument<std::string>(args, 0);
                     if (!id) return Fail(id.error());
                     auto on = argument<bool>(args, 1);
                     if (!on) return Fail(on.error());
                     return reply(app.SetBackupProfileBackground(ctx, *id, *on));
                   }},
                  {"SyncArchive", 0,
                   [](App& app, const Context& ctx, const json::Array&) { return reply(app.SyncArchive(ctx)); }},
                  {"RunBackup", 1,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto request = argument<BackupRequest>(args, 0);
                     if (!request) return Fail(request.error());
                     return reply(app.RunBackup(ctx, *request));
                   }},
                  {"RunBackupProfile", 2,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto id = argument<std::string>(args, 0);
                     if (!id) return Fail(id.error());
                     auto request = argument<BackupRequest>(args, 1);
                     if (!request) return Fail(request.error());
                     return reply(app.RunBackupProfile(ctx, *id, *request));
                   }},
                  {"GetBackupPlatformStatus", 0,
                   [](App& app, const Context&,
                      const json::Array&) { return json::Marshal(app.GetBackupPlatformStatus()); }},
                  {"PreviewLegacyBackup", 0,
                   [](App& app, const Context& ctx,
                      const json::Array&) { return reply(app.PreviewLegacyBackup(ctx)); }},
                  {"ImportLegacyBackup", 1,
                   [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
                     auto revision = argument<std::string>(args, 0);
                     if (!revision) return Fail(revision.error());
                     return reply(app.ImportLegacyBackup(ctx, *revision));
                   }},
              });
  return methods;
}

void BindApp(shell::Bindings& bindings, std::shared_ptr<App> app) {
  for (const appMethod& m : appMethods()) {
    std::string full = std::string(kAppMethodPrefix) + std::string(m.name);
    bindings.Bind(full, [app, &m, full](const Context& ctx, std::string_view argsJSON) -> Result<std::string> {
      auto parsed = json::Parse(argsJSON.empty() ? std::string_view("[]") : argsJSON);
      if (!parsed || !parsed->AsArray()) return Fail(full + ": аргументы должны быть списком JSON");
      const json::Array& args = *parsed->AsArray();
      if (args.size() != m.arguments) {
        return Fail(fmt::format("{}: ожидалось аргументов: {}, получено: {}", full, m.arguments, args.size()));
      }
      return m.call(*app, ctx, args);
    });
  }
}

}  // namespace veltrin::storage
