/*
 * Makes, publishes and checks detached signatures for files of an archived set, with the
 * cryptographic work left to functions passed in by the caller. Signing and checking share one
 * course: take the set's lock, read the live record, find the documents there or among the local
 * signatures, and extract hash-checked copies into a working folder that its destructor removes.
 * Signing then hashes what the signer wrote and publishes it with its record by a rename. Lookup
 * results point into lists held by the call, so those lists have to outlive them.
 */
#include "archive/archive_sign.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_event.hpp"
#include "archive/archive_transient.hpp"
#include "archive/package_inspect.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archive {

namespace {

// One answer for a missing document, a missing signature, a file that is no signature and a
// signature that names a different document.
const char* const kNotLinked = "отсоединённая подпись не связана с указанным документом";

// One or several failures as one error.
Error joined(std::vector<Error> errs) { return errs.size() == 1 ? errs.front() : errors::Join(std::move(errs)); }

// A private working folder ".crypto-*" in the set's folder, removed with all
// it holds when this goes away. Made under the set's lock, after the working
// folders of killed processes are removed.
class workingFolder {
 public:
  static Result<workingFolder> Make(const std::string& setFolder) {
    removeLeftovers(setFolder, kCryptoPrefix, transientKind::folder);
    auto made = makeHeldFolder(setFolder, kCryptoPrefix);
    if (!made) return Fail(made.error());
    return workingFolder(std::move(*made));
  }
  // The path is taken out of the source, so its destructor finds it empty and doesn't delete the
  // folder that the new object now owns.
  workingFolder(workingFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), hold_(std::move(other.hold_)) {}
  workingFolder& operator=(workingFolder&&) = delete;
  ~workingFolder() {
    // Members are destroyed after this body, so hold_ outlasts the removal of the folder.
    if (!path_.empty()) (void)files::RemoveAll(path_);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit workingFolder(heldFolder made) : path_(std::move(made.path)), hold_(std::move(made.hold)) {}
  std::string path_;
  transientHold hold_;
};

// Gives the first document with exactly that path, or null. The pointer goes into the caller's
// list and is valid while that list is neither changed nor destroyed.
const Document* findDocument(const std::vector<Document>& documents, std::string_view path) {
  for (const Document& d : documents) {
    if (d.Path == path) return &d;
  }
  return nullptr;
}

std::string lowerHex(std::string_view s) { return text::ToLowerASCII(s); }

}  // namespace

Result<signatureTarget> signatureEntry(const std::string& root, std::string_view id) {
  auto rec = liveRecord(root, id);
  if (!rec) return Fail(rec.error());
  // Built before the record is moved into the result, because its ID can't be relied on after the
  // move.
  std::string folder = root + "/" + std::string(kPackagesDir) + "/" + rec->Entry.ID;
  return signatureTarget{std::move(*rec), std::move(folder)};
}

Status readOriginalDocument(const std::string& setFolder, const Document& document, files::File& out) {
  // One descriptor, opened without following a link or blocking, serves
  // every read of the package.
  const std::string package = setFolder + "/" + std::string(kPackageFile);
  auto file = files::OpenRead(package, {.follow = false});
  if (!file) return Fail(file.error());
  auto zip = zip::ZipReader::OpenDescriptor(file->fd(), package);
  if (!zip) return Fail(zip.error());
  auto entries = zip->readDirectory();
  if (!entries) return Fail(entries.error());
  const zip::ZipEntry* found = nullptr;
  for (const zip::ZipEntry& e : *entries) {
    // An entry that isn't a regular file or exceeds 4 GiB is passed over and so ends in the same
    // error as a missing one. If a name occurs twice, the first match is taken.
    if (e.name == document.Path && zip::zipEntryType(e) == zip::ZipEntryType::regular &&
        e.uncompressedSize <= kMaxOriginalDocument) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) return Fail(fmt::format("в архивном ZIP отсутствует файл {}", text::Quote(document.Path)));

  // A set an earlier version kept may hold bytes after a file's deflate
  // stream: the file is what the stream holds.
  auto bounded = zip->streamBounded(*found);
  if (!bounded) return Fail(bounded.error());
  auto stream = zip->open(*bounded);
  if (!stream) return Fail(stream.error());
  auto seen = readHashed(*stream, found->uncompressedSize, [&](std::string_view chunk) { return out.Write(chunk); });
  if (!seen) return Fail(seen.error());
  // The size is compared with the ZIP directory, the digest with the set's record. The bytes are
  // already in `out` by then, so on failure the caller has to discard them; for signing and
  // checking, removing the working folder does that.
  if (seen->size != found->uncompressedSize || seen->sha256 != document.SHA256) {
    return Fail(fmt::format("контрольная сумма файла {} не совпадает", text::Quote(document.Path)));
  }
  return {};
}

Status writeCryptoInput(const std::string& setFolder, const Document& document, const std::string& target) {
  auto file = files::CreateExclusive(target, kFileMode);
  if (!file) return Fail(file.error());
  Status streamed = document.Local
                        ? readLocalSignature(setFolder, document, [&](std::string_view c) { return file->Write(c); })
                        : readOriginalDocument(setFolder, document, *file);
  // Closed even after a failed copy, and its error is kept as well, since a write failure may
  // surface at close.
  Status closed = file->Close();
  std::vector<Error> errs;
  if (!streamed) errs.push_back(streamed.error());
  if (!closed) errs.push_back(closed.error());
  if (!errs.empty()) return Fail(joined(std::move(errs)));
  return {};
}

Status publishLocalSignature(const std::string& setFolder, std::string_view sigId, const std::string& signatureFile,
                             const Document& signature) {
  const std::string folder = setFolder + "/" + std::string(kLocalSignaturesDir);
  // The folder remains from an earlier local signature of the set, so finding it there is no
  // failure.
  if (auto made = files::MakeDir(folder, kDirMode); !made && !errors::Is(made.error(), errors::ErrExist)) {
    return made;
  }
  std::string staging;
  // A taken name is tried again with a fresh one, four attempts at most (0 to 3); other errors end
  // the loop at once.
  for (int attempt = 0;; ++attempt) {
    staging = folder + "/" + files::TempName(kSignaturePrefix);
    auto made = files::MakeDir(staging, kDirMode);
    if (made) break;
    if (attempt >= 3 || !errors::Is(made.error(), errors::ErrExist)) return made;
  }

  // A function of its own, so that its early returns still reach the removal of the staging folder
  // below.
  auto body = [&]() -> Status {
    const std::string sig = staging + "/" + std::string(kLocalSignatureFile);
    if (auto s = files::MoveNoReplace(signatureFile, sig); !s) return s;
    {
      // Whatever mode the signing tool gave it, the kept file is the
      // owner's alone and on disk before the record names it.
      std::vector<Error> errs;
      auto file = files::OpenRead(sig, {.follow = false});
      if (!file) return Fail(file.error());
      // Set through the open descriptor, so the mode lands on the very file that is synced.
      if (::fchmod(file->fd(), kFileMode) != 0) errs.push_back(errors::FromErrno("chmod", sig));
      if (auto s = file->Sync(); !s) errs.push_back(s.error());
      if (auto s = file->Close(); !s) errs.push_back(s.error());
      if (!errs.empty()) return Fail(joined(std::move(errs)));
    }
    auto record = files::CreateExclusive(staging + "/" + std::string(kLocalRecordFile), kFileMode);
    if (!record) return Fail(record.error());
    if (auto s = writeJSON(*record, signature); !s) return s;
    // The names of both files have to be on disk before the rename shows the folder, or a crash
    // could leave a published signature with a file missing.
    if (auto s = files::SyncDir(staging); !s) return s;
    // A plain rename would replace an empty folder of that name.
    return files::MoveNoReplace(staging, folder + "/" + std::string(sigId));
  };
  Status published = body();
  // After a failure this discards the half-built signature, including the file already moved in.
  // The error from body is the one reported, as it tells the cause.
  Status removed = files::RemoveAll(staging);
  if (!published) return published;
  (void)removed;  // the staging name is gone after the rename
  return {};
}

// An outcome without an error holds a signature, so the dereference is valid. When an existing
// signature no longer reads back, its document is dropped here and the error alone is returned.
Result<Document> Store::SignScan(std::string_view id, std::string_view path, std::string_view thumbprint,
                                 std::string_view actor, std::string_view format, const Signer& signer) const {
  SignOutcome out = signScan(id, path, std::nullopt, thumbprint, actor, format, signer);
  if (!out.Err) return Fail(out.Err.error());
  return std::move(*out.Signature);
}

// Ties the signature to the bytes the caller confirmed: signScan compares the digest with the
// record under the lock. A malformed digest is refused here, before waiting for that lock.
SignOutcome Store::SignExpectedScan(std::string_view id, std::string_view path, std::string_view expectedSHA256,
                                    std::string_view thumbprint, std::string_view actor, std::string_view format,
                                    const Signer& signer) const {
  if (!isHex(expectedSHA256, 64)) {
    return SignOutcome{.Err = Fail("не удалось подтвердить контрольную сумму архивного скана")};
  }
  return signScan(id, path, lowerHex(expectedSHA256), thumbprint, actor, format, signer);
}

SignOutcome Store::signScan(std::string_view id, std::string_view path,
                            const std::optional<std::string>& expectedSHA256, std::string_view thumbprint,
                            std::string_view actor, std::string_view format, const Signer& signer) const {
  auto fail = [](Error err) { return SignOutcome{.Err = Fail(std::move(err))}; };

  auto normalized = normalizeThumbprint(thumbprint);
  if (!normalized) return fail(normalized.error());
  if (!validText(actor, kMaxBasisLength)) return fail(Error("не удалось определить сотрудника для подписания"));
  // An empty format is accepted too and is then left out of the signature's JSON record.
  if (!format.empty() && format != kFormatCAdESXLongType1) {
    return fail(Error("неподдерживаемый формат локальной подписи"));
  }

  auto r = root();
  if (!r) return fail(r.error());
  auto lock = LockEntry(id);
  if (!lock) return fail(lock.error());
  auto target = signatureEntry(*r, id);
  if (!target) return fail(target.error());
  const std::vector<Document>& own = target->Record.Entry.Documents;

  const Document* scan = findDocument(own, path);
  if (scan == nullptr || scan->Kind != kKindScan) {
    return fail(Error("подписывать можно только скан из архивного комплекта"));
  }
  // Callers pass the digest in lower case, as the record keeps it; one given
  // in upper case names the same bytes.
  if (expectedSHA256 && lowerHex(*expectedSHA256) != scan->SHA256) {
    return fail(Error("скан изменился после подтверждения массового подписания"));
  }

  // The id follows from path, thumbprint and format, not from actor or time, so repeating a
  // request leads to the same folder and finds the signature made before.
  const std::string sigId = localSignatureID(path, *normalized, format);
  const std::string sigPath = fmt::format("{}/{}/{}", kLocalSignaturesDir, sigId, kLocalSignatureFile);
  // Listings append local signatures to the set's own documents, and CheckSignature searches the
  // own ones first, so a shared path would hide the local signature.
  if (findDocument(own, sigPath) != nullptr) return fail(Error("путь локальной подписи занят в исходном комплекте"));

  auto local = loadLocalSignatures(target->Folder, own);
  if (!local) return fail(local.error());
  // A repeated request doesn't sign again. This comes before the limit, so a full set still
  // returns what it has. The file is read back, and a failure goes into Err beside the signature.
  if (const Document* existing = findDocument(*local, sigPath)) {
    SignOutcome out{.Signature = *existing, .Created = false};
    out.Err = readLocalSignature(target->Folder, *existing, nullptr);
    return out;
  }
  // With 9999 signatures one more is allowed, which makes 10000; at 10000 the call fails before
  // the signer runs.
  if (local->size() >= kMaxLocalSignatures) {
    return fail(Error("достигнуто предельное число локальных подписей комплекта"));
  }

  auto work = workingFolder::Make(target->Folder);
  if (!work) return fail(work.error());
  const std::string documentCopy = *work / "document";
  const std::string signatureOut = *work / kLocalSignatureFile;
  // The signer gets a copy whose digest matched the record, so what it signs is the archived
  // content.
  if (auto s = writeCryptoInput(target->Folder, *scan, documentCopy); !s) return fail(s.error());
  if (auto s = signer(documentCopy, signatureOut); !s) return fail(s.error());
  auto digest = hashLocalSignature(signatureOut, nullptr);
  if (!digest) return fail(errors::Wrap(digest.error(), "чтение подписи из криптопровайдера"));

  Document signature;
  signature.Path = sigPath;
  signature.SHA256 = *digest;
  signature.Kind = std::string(kKindSignature);
  signature.Signs = std::string(path);
  signature.Local = true;
  signature.SignedAt = Moment::Now().UTC();
  signature.SignedBy = std::string(actor);
  signature.Thumbprint = *normalized;
  signature.Format = std::string(format);
  // Has to run while `work` is alive, since it moves the signature file out of that folder. The
  // destructor then removes what is left, the scan copy included.
  if (auto s = publishLocalSignature(target->Folder, sigId, signatureOut, signature); !s) return fail(s.error());
  return SignOutcome{.Signature = std::move(signature), .Created = true};
}

// The checker's status is returned unchanged, so a failed extraction and a signature that doesn't
// hold both reach the caller as an error.
Status Store::CheckSignature(std::string_view id, std::string_view documentPath, std::string_view signaturePath,
                             const Checker& checker) const {
  auto r = root();
  if (!r) return Fail(r.error());
  auto lock = LockEntry(id);
  if (!lock) return Fail(lock.error());
  auto target = signatureEntry(*r, id);
  if (!target) return Fail(target.error());
  const std::vector<Document>& own = target->Record.Entry.Documents;
  auto local = loadLocalSignatures(target->Folder, own);
  if (!local) return Fail(local.error());

  // The document is looked up among the set's own files alone, while the signature may also be a
  // local one.
  const Document* document = findDocument(own, documentPath);
  const Document* signature = findDocument(own, signaturePath);
  if (signature == nullptr) signature = findDocument(*local, signaturePath);
  // The signature's record has to name this document, so a signature made for another file of the
  // set is refused before anything is extracted.
  if (document == nullptr || signature == nullptr || signature->Kind != kKindSignature ||
      signature->Signs != document->Path) {
    return Fail(kNotLinked);
  }

  auto work = workingFolder::Make(target->Folder);
  if (!work) return Fail(work.error());
  const std::string documentCopy = *work / "document";
  const std::string signatureCopy = *work / kLocalSignatureFile;
  if (auto s = writeCryptoInput(target->Folder, *document, documentCopy); !s) return s;
  if (auto s = writeCryptoInput(target->Folder, *signature, signatureCopy); !s) return s;
  return checker(documentCopy, signatureCopy, *signature);
}

// Example: an entry with FileCount 5 and 2 local signatures comes out with 7. The signatures
// follow the own documents, so the list as a whole may no longer be ordered by path.
Result<Entry> Store::withLocalSignatures(Entry entry) const {
  auto r = root();
  if (!r) return Fail(r.error());
  const std::string folder = *r + "/" + std::string(kPackagesDir) + "/" + entry.ID;
  auto local = loadLocalSignatures(folder, entry.Documents);
  if (!local) return Fail(local.error());
  entry.FileCount += static_cast<int64_t>(local->size());
  for (Document& d : *local) entry.Documents.push_back(std::move(d));
  return entry;
}

}  // namespace veltrin::archive
