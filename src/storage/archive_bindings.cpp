// The bound methods of the ArchiveService: synchronisation, the archive
// operations, transfer, signatures and scan signing.
#include "storage/binding_helpers.hpp"
#include "storage/bindings.hpp"

namespace veltrin::storage {

using binding::argument;
using binding::reply;

namespace {

// Set id, document path and signature path, then the check.
template <typename Check>
Result<std::string> verifyCall(const json::Array& args, Check check) {
  // The arguments are read in the page's order and the first one that fails ends the call with its
  // own error, so the check runs only when all three were read. With a bad id and a bad signature
  // path, the page sees the error about the id.
  auto id = argument<std::string>(args, 0);
  if (!id) return Fail(id.error());
  auto document = argument<std::string>(args, 1);
  if (!document) return Fail(document.error());
  auto sig = argument<std::string>(args, 2);
  if (!sig) return Fail(sig.error());
  // The check gets references into the three local results, so it has to finish with them before
  // this function returns.
  return reply(check(*id, *document, *sig));
}

}  // namespace

// Each entry holds the name the page calls, the number of arguments and the function that unpacks
// them. The number has to agree with the positions read in the body: 3 goes with positions 0, 1
// and 2. The functions capture nothing and get the service at each call, so one table serves any
// ArchiveService.
const std::vector<boundMethod<ArchiveService>>& archiveMethods() {
  // Built once, at the first call, and kept until the process ends, so the returned reference
  // stays valid for callers that hold on to it.
  static const std::vector<boundMethod<ArchiveService>> methods = {
      {"OpenArchiveFolder", 0,
       [](ArchiveService& service, const Context&, const json::Array&) -> Result<std::string> {
         // This method yields no value on success, so the JSON text "null" is written by hand. The
         // return type of the lambda is spelled out because Fail and the string are different
         // types and could not be deduced together.
         if (auto s = service.OpenArchiveFolder(); !s) return Fail(s.error());
         return std::string("null");
       }},
      {"SyncArchive", 0,
       [](ArchiveService& service, const Context& ctx, const json::Array&) { return reply(service.SyncArchive(ctx)); }},
      {"StopArchiveSync", 0,
       [](ArchiveService& service, const Context&, const json::Array&) -> Result<std::string> {
         // No context or run handle is passed: the service has to find the synchronisation to stop
         // in its own state.
         if (auto s = service.StopArchiveSync(); !s) return Fail(s.error());
         return std::string("null");
       }},
      {"ListArchive", 0,
       [](ArchiveService& service, const Context&, const json::Array&) { return service.ListArchiveJSON(); }},
      {"ListArchiveEvents", 0,
       [](ArchiveService& service, const Context&, const json::Array&) { return reply(service.ListArchiveEvents()); }},
      {"ExportArchive", 2,
       [](ArchiveService& service, const Context&, const json::Array& args) -> Result<std::string> {
         // Every Result is tested before it is dereferenced further down; keep that order when
         // adding an argument, as the service call uses the values without another test.
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<archive::IssueRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(service.ExportArchive(*id, *request));
       }},
      {"ExportArchiveToDirectory", 3,
       [](ArchiveService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         // The folder sits between the id and the request, which moves the request to position 2,
         // while ExportArchive reads it from position 1 and is given no folder at all.
         auto folder = argument<std::string>(args, 1);
         if (!folder) return Fail(folder.error());
         auto request = argument<archive::IssueRequest>(args, 2);
         if (!request) return Fail(request.error());
         return reply(service.ExportArchiveToDirectory(*id, *folder, *request));
       }},
      {"ConfirmArchiveIssue", 1,
       [](ArchiveService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         // Only the id is sent, so whatever the confirmation refers to must already be known to
         // the service.
         return reply(service.ConfirmArchiveIssue(*id));
       }},
      {"CancelArchiveIssue", 2,
       [](ArchiveService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<CancelIssueRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(service.CancelArchiveIssue(*id, *request));
       }},
      {"SetArchiveRetention", 2,
       [](ArchiveService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<archive::RetentionRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(service.SetArchiveRetention(*id, *request));
       }},
      {"DestroyArchive", 2,
       [](ArchiveService& service, const Context&, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto request = argument<archive::DestroyRequest>(args, 1);
         // A request that cannot be read ends the call here, before the service is asked to
         // destroy anything.
         if (!request) return Fail(request.error());
         return reply(service.DestroyArchive(*id, *request));
       }},
      {"GetArchiveFormSuggestions", 0,
       [](ArchiveService& service, const Context& ctx, const json::Array&) {
         return reply(service.GetArchiveFormSuggestions(ctx));
       }},
      {"GetSignatureStatus", 0,
       [](ArchiveService& service, const Context&, const json::Array&) { return reply(service.GetSignatureStatus()); }},
      {"GetSignatureCertificates", 0,
       [](ArchiveService& service, const Context& ctx, const json::Array&) {
         // Listing certificates runs an external tool, so the call's context goes along; the
         // status query above is made without one.
         return reply(service.GetSignatureCertificates(ctx));
       }},
      {"VerifyArchiveSignature", 3,
       [](ArchiveService& service, const Context& ctx, const json::Array& args) {
         // Capturing by reference is sound because verifyCall runs the lambda before it returns
         // and does not keep it.
         return verifyCall(
             args, [&](auto& id, auto& doc, auto& sig) { return service.VerifyArchiveSignature(ctx, id, doc, sig); });
       }},
      {"VerifyArchiveSignatureOnline", 3,
       [](ArchiveService& service, const Context& ctx, const json::Array& args) {
         // Differs from the entry above only in the service method, so a change to the argument
         // order in verifyCall reaches both checks.
         return verifyCall(args, [&](auto& id, auto& doc, auto& sig) {
           return service.VerifyArchiveSignatureOnline(ctx, id, doc, sig);
         });
       }},
      {"ExportArchiveTransfer", 0,
       [](ArchiveService& service, const Context&, const json::Array&) {
         // The page sends no path for a transfer: the places to save to and open from come from
         // the window's dialogs, which an App without a window does not have.
         return reply(service.ExportArchiveTransfer());
       }},
      {"ImportArchiveTransfer", 0,
       [](ArchiveService& service, const Context&, const json::Array&) {
         return reply(service.ImportArchiveTransfer());
       }},
      {"SignArchiveScan", 3,
       [](ArchiveService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         auto id = argument<std::string>(args, 0);
         if (!id) return Fail(id.error());
         auto path = argument<std::string>(args, 1);
         if (!path) return Fail(path.error());
         auto request = argument<ScanSignatureRequest>(args, 2);
         if (!request) return Fail(request.error());
         // Signs within a single set named by its id, in one call and without the token that the
         // batch below needs.
         return reply(service.SignArchiveScan(ctx, *id, *path, *request));
       }},
      {"PlanArchiveScanSigning", 2,
       [](ArchiveService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         // All the ids arrive as one array in position 0, so five sets still make two arguments
         // and the count in the entry stays 2.
         auto ids = argument<std::vector<std::string>>(args, 0);
         if (!ids) return Fail(ids.error());
         auto request = argument<ScanSignatureRequest>(args, 1);
         if (!request) return Fail(request.error());
         return reply(service.PlanArchiveScanSigning(ctx, *ids, *request));
       }},
      {"SignArchiveScans", 1,
       [](ArchiveService& service, const Context& ctx, const json::Array& args) -> Result<std::string> {
         // The token is all the page sends; neither the ids nor the request are repeated. The
         // batch therefore has to be planned first, and since a signing ticket expires by the
         // signingClock peer, a late call has to be ready for an error.
         auto token = argument<std::string>(args, 0);
         if (!token) return Fail(token.error());
         return reply(service.SignArchiveScans(ctx, *token));
       }},
      {"CancelArchiveSigning", 0,
       [](ArchiveService& service, const Context&, const json::Array&) -> Result<std::string> {
         // Like StopArchiveSync, this gets neither a token nor a context, so it cannot pick out
         // one batch among several.
         if (auto s = service.CancelArchiveSigning(); !s) return Fail(s.error());
         return std::string("null");
       }},
  };
  return methods;
}

}  // namespace veltrin::storage
