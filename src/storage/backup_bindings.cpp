// The bound methods of the BackupService: profiles, their connection check,
// runs, scheduled tasks and status, and the previous product's transfer.
#include "storage/binding_helpers.hpp"
#include "storage/bindings.hpp"

namespace veltrin::storage {

using binding::argument;
using binding::reply;

// Each entry gives a method's name, its argument count and a handler that decodes the JSON
// arguments by position, stops at the first one that fails and returns the answer as JSON text.
// The table is built once, on the first call, and later calls share it by reference, so it must
// stay unchanged.
const std::vector<boundMethod<BackupService>>& backupMethods() {
  static const std::vector<boundMethod<BackupService>> methods = {
      {"ReadBackupSetupKey", 1,
       [](BackupService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto value = argument<std::string>(args, 0);
         if (!value) return Fail(value.error());
         // Only the server address from the key is answered; the access code inside it stays in
         // the service.
         return reply(service.ReadBackupSetupKey(*value));
       }},
      {"CheckBackupConnection", 3,
       [](BackupService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto server = argument<std::string>(args, 1);
         if (!server) return Fail(server.error());
         auto code = argument<std::string>(args, 2);
         if (!code) return Fail(code.error());
         // A blank code is allowed: the service then looks up the stored code of the profile with
         // this id. The method yields only a status, so success is written as the JSON literal
         // null.
         if (auto s = service.CheckBackupConnection(ctx, *id, *server, *code); !s) return Fail(s.error());
         return std::string("null");
       }},
      {"GetBackupProfileStatus", 1,
       [](BackupService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         return reply(service.GetBackupProfileStatus(*id));
       }},
      {"GetBackupProfileBackground", 1,
       [](BackupService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         return reply(service.GetBackupProfileBackground(ctx, *id));
       }},
      {"SetBackupProfileBackground", 2,
       [](BackupService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto on = argument<bool>(args, 1);
         if (!on) return Fail(on.error());
         // The decoded flag is the wanted state, not a toggle, so repeating a call asks for the
         // same state again.
         return reply(service.SetBackupProfileBackground(ctx, *id, *on));
       }},
      {"RunBackup", 1,
       [](BackupService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto request = argument<BackupRequest>(args, 0);
         if (!request) return Fail(request.error());
         // This is the same run as RunBackupProfile with an empty id, which selects the primary
         // profile. Both return a result together with a status, and reply receives the pair
         // whole.
         return reply(service.RunBackup(ctx, *request));
       }},
      {"RunBackupProfile", 2,
       [](BackupService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         // The id takes position 0 here, so the request moves to position 1, unlike in RunBackup.
         auto request = argument<BackupRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(service.RunBackupProfile(ctx, *id, *request));
       }},
      {"StopBackupProfile", 1,
       [](BackupService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         // Stopping only signals the run and does not wait for it to end. It also succeeds when no
         // run is registered under this id, so null does not prove that something was stopped.
         if (auto s = service.StopBackupProfile(*id); !s) return Fail(s.error());
         return std::string("null");
       }},
      {"GetBackupPlatformStatus", 0,
       [](BackupService& service, const Context&, const json::Array&) {
         // json::Marshal already gives what a handler returns, so this answer needs no reply
         // around it.
         return json::Marshal(service.GetBackupPlatformStatus());
       }},
      {"PreviewLegacyBackup", 0,
       [](BackupService& service, const Context& ctx, const json::Array&) {
         return reply(service.PreviewLegacyBackup(ctx));
       }},
      {"ImportLegacyBackup", 1,
       [](BackupService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto revision = argument<std::string>(args, 0);
         if (!revision) return Fail(revision.error());
         return reply(service.ImportLegacyBackup(ctx, *revision));
       }},
  };
  return methods;
}

}  // namespace veltrin::storage
