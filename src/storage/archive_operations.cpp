// The archive methods of the page: each resolves the archive of the
// configured server, names the acting employee and hands the work to the
// store or the signature provider, holding archiveDataMu_ shared so that the
// whole-archive transfer waits for it.
#include <filesystem>
#include <shared_mutex>
#include <string>
#include <vector>

#include "archive/archive_local_signatures.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "storage/archive_facade.hpp"
#include "storage/archive_service.hpp"
#include "storage/folders.hpp"

namespace veltrin::storage {

namespace {

const Error errIssueFolder("выберите папку для сохранения копий");

// A copy saved into a folder: its number cut to this many bytes, and this
// many random characters after it.
constexpr size_t kDirectoryNumberBytes = 160;
// Base32 carries five bits a character, so twelve give 60 random bits: two copies of one set saved
// into the same folder at the same moment still get different names.
constexpr size_t kDirectorySuffixLength = 12;

}  // namespace

// Gives the settings only when the edition has an archive and the archive is switched on. The
// edition is tested first, so without an archive the settings are not even read. The caller gets
// its own copy and works on it without core_.mu_.
Result<Settings> ArchiveService::enabledArchiveSettings() {
  if (!HasArchive(core_.edition_)) return Fail(errArchiveEdition);
  Result<Settings> s = [&] {
    // The lock ends with the lambda, so core_.mu_ is already free while the caller resolves the
    // store or waits for a save dialog.
    MutexLock lock(core_.mu_);
    return core_.readSettings();
  }();
  if (!s) return s;
  if (!s->archiveEnabled) return Fail(errArchiveDisabled);
  return s;
}

// Settings are read anew on each call, so a changed archive setting counts from the next
// operation. Callers holding archiveDataMu_ take core_.mu_ inside it through this call; code that
// needs both has to keep that order, or the two can deadlock.
Result<archive::Store> ArchiveService::archiveStore() {
  auto s = enabledArchiveSettings();
  if (!s) return Fail(s.error());
  return archiveFor(*s);
}

Result<std::vector<archive::Entry>> ArchiveService::ListArchive() {
  // The lock comes before the store is resolved, here and in the methods below that take it, so a
  // whole-archive transfer cannot change the archive between finding it and using it.
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return store->List();
}

Result<std::string> ArchiveService::ListArchiveJSON() {
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return store->ListJSON();
}

// Unfinished destructions are resumed before the events are read, so the list can already show
// their outcome. A failure there is dropped on purpose: it must not keep the user from seeing the
// journal.
Result<std::vector<archive::Event>> ArchiveService::ListArchiveEvents() {
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  (void)store->ResumeDestructions();  // a destruction that cannot finish now is retried at the next listing
  return store->Events();
}

namespace {

// The common path of both issues, under the caller's read lock: the request
// is checked before the destination is asked for; an empty destination is a
// cancellation.
Result<archive::IssueResult> prepareArchiveIssue(
    const archive::Store& store, std::string_view id, const archive::IssueRequest& request,
    const std::function<Result<std::string>(const archive::Entry&)>& destination) {
  // From here on the normalised copy counts: it, not the caller's request, reaches PrepareIssue.
  // An unknown id also fails before any destination is asked for.
  auto normalized = request.Normalize();
  if (!normalized) return Fail(normalized.error());
  auto entry = store.Get(id);
  if (!entry) return Fail(entry.error());
  auto path = destination(*entry);
  if (!path) return Fail(path.error());
  // A cancellation is a success with a default result, not an error, and it leaves before
  // PrepareIssue, so the store prepares nothing for it.
  if (path->empty()) return archive::IssueResult{};
  // The store writes to target->path, while the user is told target->written(), and errors pass
  // through target->shown(). Both ways out have to keep this mapping, or the page would name the
  // path used internally.
  auto target = rootSavesInto(*path);
  if (!target) return Fail(target.error());
  auto issued = store.PrepareIssue(id, target->path, *normalized, localActor());
  if (!issued) return Fail(target->shown(issued.error()));
  issued->Path = target->written();
  return issued;
}

}  // namespace

Result<archive::IssueResult> ArchiveService::ExportArchive(std::string_view id, const archive::IssueRequest& request) {
  std::shared_lock data(archiveDataMu_);  // held while the dialog is open
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return prepareArchiveIssue(*store, id, request, [&](const archive::Entry& e) -> Result<std::string> {
    // Without a dialog provider the empty name takes the cancellation path, so the call ends with
    // an empty result and no error.
    if (!peers_.dialogs) return std::string();
    return peers_.dialogs->saveIssuedSet(bundleName(e.Number, e.Version, Moment::Now()));
  });
}

Result<archive::IssueResult> ArchiveService::ExportArchiveToDirectory(std::string_view id, std::string_view folder,
                                                                      const archive::IssueRequest& request) {
  // A relative folder would be resolved against the process's working directory, which the user
  // does not see, so it is refused like an empty one, before any lock is taken.
  if (folder.empty() || !std::filesystem::path(folder).is_absolute()) return Fail(errIssueFolder);
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  const std::string dir(folder);
  return prepareArchiveIssue(*store, id, request, [&](const archive::Entry& e) -> Result<std::string> {
    // Only the number is cut, before the name is built, so the version and the extension survive
    // whatever its length. The limit is in bytes: in UTF-8 a Cyrillic letter takes two, so 160
    // bytes hold 80 such letters.
    std::string name = bundleName(cutToBytes(e.Number, kDirectoryNumberBytes), e.Version, Moment::Now());
    // Relies on bundleName ending in a four-byte extension: "X.zip" becomes "X", and the next line
    // makes it "X-" plus twelve characters plus ".zip". With another extension length this would
    // cut the name wrongly.
    name.resize(name.size() - 4);  // ".zip"
    name += "-" + text::ToLowerASCII(random::Base32ID().substr(0, kDirectorySuffixLength)) + ".zip";
    return (std::filesystem::path(dir) / name).string();
  });
}

// Closes a prepared issue as delivered, by the issue's id rather than the set's.
// CancelArchiveIssue is the other way to end it, and that one passes on a basis.
Result<archive::Event> ArchiveService::ConfirmArchiveIssue(std::string_view issueId) {
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return store->closeIssue(issueId, localActor(), "issue_delivered", "");
}

Result<archive::Event> ArchiveService::CancelArchiveIssue(std::string_view issueId, const CancelIssueRequest& request) {
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return store->CancelIssue(issueId, request.basis, localActor());
}

Result<archive::Retention> ArchiveService::SetArchiveRetention(std::string_view id,
                                                               const archive::RetentionRequest& request) {
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return store->SetRetention(id, request, localActor(), Moment::Now());
}

Result<archive::Event> ArchiveService::DestroyArchive(std::string_view id, const archive::DestroyRequest& request) {
  // A lost set is written off in the log instead of being destroyed in the store. The branch
  // leaves before archiveDataMu_ is taken, so writeOffLostSet starts without it; a
  // std::shared_mutex must not be locked twice by one thread.
  if (request.Lost) return writeOffLostSet(id, request);
  std::shared_lock data(archiveDataMu_);
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return store->Destroy(id, request, localActor(), Moment::Now().Local());
}

Result<archive::FormSuggestions> ArchiveService::GetArchiveFormSuggestions(const Context& ctx) {
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return store->FormSuggestions(ctx);
}

// A disabled archive fails the whole call, but a missing provider or target is still a successful
// answer carrying a message, so the page can explain why signing is off. When both are missing,
// the provider's message wins. Signing is offered only when both are there.
Result<SignatureStatus> ArchiveService::GetSignatureStatus() {
  auto s = enabledArchiveSettings();
  if (!s) return Fail(s.error());
  const auto provider = peers_.signatures->Status();
  SignatureStatus out{.available = provider.available, .name = provider.name, .message = provider.message};
  auto target = enhancementTarget(*s);
  if (!provider.available) {
    out.signingMessage = provider.message;
  } else if (!target) {
    out.signingMessage = errors::UserText(target.error());
  } else {
    out.canSign = true;
  }
  out.format = std::string(archive::kFormatCAdESXLongType1);
  return out;
}

// The store serves only as a gate: if it cannot be resolved its error is returned, otherwise the
// provider lists certificates without it.
Result<signature::CertificateList> ArchiveService::GetSignatureCertificates(const Context& ctx) {
  auto store = archiveStore();
  if (!store) return Fail(store.error());
  return peers_.signatures->Certificates(ctx);
}

namespace {

using providerCheck = Result<signature::Verification> (signature::Provider::*)(const Context&, const std::string&,
                                                                               const std::string&);

// The common path of both checks, under the caller's read lock: a local
// long-format signature always goes through the long check.
Result<signature::Verification> verifyArchiveSignature(const Context& ctx, const archive::Store& store,
                                                       signature::Provider& provider, std::string_view id,
                                                       std::string_view documentPath, std::string_view signaturePath,
                                                       providerCheck check) {
  // CheckSignature reports only success or failure, so the callback leaves the provider's answer
  // here. It is returned only after the store's own check has succeeded too.
  signature::Verification kept;
  auto checked = store.CheckSignature(
      id, documentPath, signaturePath,
      [&](const std::string& documentCopy, const std::string& signatureCopy, const archive::Document& sig) -> Status {
        // The stored format outranks the caller's choice: for a long-format signature the plain
        // and the online method both run VerifyLong, and `check` is used for other formats only.
        const auto chosen = sig.Format == archive::kFormatCAdESXLongType1 ? &signature::Provider::VerifyLong : check;
        auto v = (provider.*chosen)(ctx, documentCopy, signatureCopy);
        // The provider's error travels back through CheckSignature and comes out as `checked`, so
        // a failed check never returns the empty `kept`.
        if (!v) return Fail(v.error());
        kept = std::move(*v);
        return {};
      });
  if (!checked) return Fail(checked.error());
  return kept;
}

// One check of a set's signature; the caller holds the archive's read lock.
Result<signature::Verification> verifyInArchive(const Result<archive::Store>& store, signature::Provider& provider,
                                                const Context& ctx, std::string_view id, std::string_view documentPath,
                                                std::string_view signaturePath, providerCheck check) {
  // Takes the unopened Result so that both public methods share this error path. The reference may
  // bind to their temporary archiveStore() value, which lives until the full call expression ends.
  if (!store) return Fail(store.error());
  return verifyArchiveSignature(ctx, *store, provider, id, documentPath, signaturePath, check);
}

}  // namespace

Result<signature::Verification> ArchiveService::VerifyArchiveSignature(const Context& ctx, std::string_view id,
                                                                       std::string_view documentPath,
                                                                       std::string_view signaturePath) {
  std::shared_lock data(archiveDataMu_);
  return verifyInArchive(archiveStore(), *peers_.signatures, ctx, id, documentPath, signaturePath,
                         &signature::Provider::Verify);
}

Result<signature::Verification> ArchiveService::VerifyArchiveSignatureOnline(const Context& ctx, std::string_view id,
                                                                             std::string_view documentPath,
                                                                             std::string_view signaturePath) {
  std::shared_lock data(archiveDataMu_);
  // Differs from VerifyArchiveSignature only in the member pointer. The provider runs with the
  // shared lock held, so a slow online check keeps a whole-archive transfer waiting.
  return verifyInArchive(archiveStore(), *peers_.signatures, ctx, id, documentPath, signaturePath,
                         &signature::Provider::VerifyOnline);
}

}  // namespace veltrin::storage
