// The bound archive methods of App (the facade and the transfer).
#include "storage/binding_helpers.hpp"
#include "storage/bindings.hpp"

namespace veltrin::storage {

using binding::argument;
using binding::reply;

namespace {

// Set id, document path and signature path, then the check.
template <typename Check>
Result<std::string> verifyCall(const json::Array& args, Check check) {
  auto id = argument<std::string>(args, 0);
  if (!id) return Fail(id.error());
  auto document = argument<std::string>(args, 1);
  if (!document) return Fail(document.error());
  auto sig = argument<std::string>(args, 2);
  if (!sig) return Fail(sig.error());
  return reply(check(*id, *document, *sig));
}

}  // namespace

std::vector<boundMethod<App>> withArchiveMethods(std::vector<boundMethod<App>> methods) {
  std::vector<boundMethod<App>> archive = {
      {"ListArchive", 0, [](App& app, const Context&, const json::Array&) { return reply(app.ListArchive()); }},
      {"ListArchiveEvents", 0,
       [](App& app, const Context&, const json::Array&) { return reply(app.ListArchiveEvents()); }},
      {"ExportArchive", 2,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<archive::IssueRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(app.ExportArchive(*id, *request));
       }},
      {"ExportArchiveToDirectory", 3,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto folder = argument<std::string>(args, 1);
         if (!folder) return Fail(folder.error());
         auto request = argument<archive::IssueRequest>(args, 2);
         if (!request) return Fail(request.error());
         return reply(app.ExportArchiveToDirectory(*id, *folder, *request));
       }},
      {"ConfirmArchiveIssue", 1,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         return reply(app.ConfirmArchiveIssue(*id));
       }},
      {"CancelArchiveIssue", 2,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<CancelIssueRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(app.CancelArchiveIssue(*id, *request));
       }},
      {"SetArchiveRetention", 2,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<archive::RetentionRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(app.SetArchiveRetention(*id, *request));
       }},
      {"DestroyArchive", 2,
       [](App& app, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<archive::DestroyRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(app.DestroyArchive(*id, *request));
       }},
      {"GetArchiveFormSuggestions", 0,
       [](App& app, const Context& ctx, const json::Array&) { return reply(app.GetArchiveFormSuggestions(ctx)); }},
      {"GetSignatureStatus", 0,
       [](App& app, const Context&, const json::Array&) { return reply(app.GetSignatureStatus()); }},
      {"GetSignatureCertificates", 0,
       [](App& app, const Context& ctx, const json::Array&) { return reply(app.GetSignatureCertificates(ctx)); }},
      {"VerifyArchiveSignature", 3,
       [](App& app, const Context& ctx, const json::Array& args) {
         return verifyCall(
             args, [&](auto& id, auto& doc, auto& sig) { return app.VerifyArchiveSignature(ctx, id, doc, sig); });
       }},
      {"VerifyArchiveSignatureOnline", 3,
       [](App& app, const Context& ctx, const json::Array& args) {
         return verifyCall(
             args, [&](auto& id, auto& doc, auto& sig) { return app.VerifyArchiveSignatureOnline(ctx, id, doc, sig); });
       }},
      {"ExportArchiveTransfer", 0,
       [](App& app, const Context&, const json::Array&) { return reply(app.ExportArchiveTransfer()); }},
      {"ImportArchiveTransfer", 0,
       [](App& app, const Context&, const json::Array&) { return reply(app.ImportArchiveTransfer()); }},
      {"SignArchiveScan", 3,
       [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto path = argument<std::string>(args, 1);
         if (!path) return Fail(path.error());
         auto request = argument<ScanSignatureRequest>(args, 2);
         if (!request) return Fail(request.error());
         return reply(app.SignArchiveScan(ctx, *id, *path, *request));
       }},
      {"PlanArchiveScanSigning", 2,
       [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto ids = argument<std::vector<std::string>>(args, 0);
         if (!ids) return Fail(ids.error());
         auto request = argument<ScanSignatureRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(app.PlanArchiveScanSigning(ctx, *ids, *request));
       }},
      {"SignArchiveScans", 1,
       [](App& app, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto token = argument<std::string>(args, 0);
         if (!token) return Fail(token.error());
         return reply(app.SignArchiveScans(ctx, *token));
       }},
  };
  for (auto& m : archive) methods.push_back(std::move(m));
  return methods;
}

}  // namespace veltrin::storage
