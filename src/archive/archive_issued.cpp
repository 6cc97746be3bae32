/*
 * Fills an open staged file with what an issue hands out, in a form chosen by stageIssuedPackage:
 * the whole package, the package wrapped in an outer ZIP together with the signatures kept in the
 * set folder, or just the documents of the requested kinds. For a selection, selectedIssueFiles
 * picks the files and writeIssueProjection writes them as a smaller package, wrapped likewise when
 * a kept signature signs one of them. The wrapper's manifest carries the digest of the package
 * inside it. The staged file is closed on success and on failure, so callers must not write to it
 * afterwards.
 */
#include "archive/archive_issued.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "archive/archive_event.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_handout.hpp"
#include "archive/archive_import.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_local_signatures.hpp"
#include "archive/archive_policy.hpp"
#include "archive/archive_transient.hpp"
#include "archive/package_inspect.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archive {

namespace {

const char* const kPackageChanged = "контрольная сумма архивного комплекта не совпадает";
// Reported when kMaxPackageSize is passed; the figure in the text has to follow that constant.
const char* const kIssuedTooLarge = "размер ZIP превышает 1 ГиБ";

// The distinct failures among `all`: none, one as it is, or several joined.
Status joinFailures(std::initializer_list<Status> all) {
  std::vector<Error> errs;
  for (const Status& s : all) {
    if (s) continue;
    bool seen = false;
    // Drops repeats, as when a close gives the same error as the write before it, so that the user
    // reads it once.
    for (const Error& e : errs) seen = seen || e.SameAs(s.error());
    if (!seen) errs.push_back(s.error());
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return Fail(errs.front());
  return Fail(errors::Join(std::move(errs)));
}

std::string packagePath(const std::string& setFolder) { return setFolder + "/" + std::string(kPackageFile); }

// A transient file removed when this goes away.
struct transientFile {
  std::string path;
  ~transientFile() {
    if (!path.empty()) (void)files::Remove(path);
  }
};

// Whether `a` and `b` are open on one file.
Status sameFile(const files::File& a, const files::File& b) {
  // Compares the open files, not their names: a name can come to stand for another file while a
  // descriptor keeps the first.
  auto x = identityOf(a);
  if (!x) return Fail(x.error());
  auto y = identityOf(b);
  if (!y) return Fail(y.error());
  if (*x != *y) {
    return Fail(fmt::format("файл {} заменён во время записи", text::Quote(a.path())));
  }
  return {};
}

}  // namespace

// An empty result means the file belongs to no kind that can be requested, and selectedIssueFiles
// then leaves it out. Letter case in the path does not matter.
std::string issueDocumentKind(const Document& file) {
  const std::string path = text::ToLower(file.Path);
  if (path == "protocol.zip" && file.Kind == kKindAttachment) return "protocol";
  // Protocol.zip as an attachment has been dealt with above; other attachments and the signatures
  // stop here. A file with no kind recorded goes on to be judged by its name.
  if (!file.Kind.empty() && file.Kind != kKindScan && file.Kind != kKindElectronic) return {};
  if (path == "signed/protocol.pdf") return "protocol";
  if (path.find('/') != std::string::npos) return {};
  const size_t dot = path.rfind('.');
  // The stem ends at the last dot: Akt.pdf gives akt and counts as the act, Akt.v2.pdf gives
  // akt.v2 and matches nothing, and a name without a dot is taken whole.
  const std::string_view stem = std::string_view(path).substr(0, dot == std::string::npos ? path.size() : dot);
  if (stem == "akt" || stem == "aktn") return "act";
  if (stem == "protocol") return "protocol";
  if (stem == "techrecord") return "technicalRecord";
  return {};
}

issueSelection selectedIssueFiles(const std::vector<Document>& files, const std::vector<std::string>& kinds) {
  auto requested = [&](const std::string& kind) {
    return !kind.empty() && std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  };
  bool signedProtocol = false;
  for (const Document& f : files) {
    if (text::EqualFold(f.Path, "signed/Protocol.pdf") && issueDocumentKind(f) == "protocol") {
      signedProtocol = true;
      break;
    }
  }
  issueSelection out;
  std::set<std::string> matched;
  for (const Document& f : files) {
    const std::string kind = issueDocumentKind(f);
    if (!requested(kind)) continue;
    // When the set has the signed PDF, Protocol.zip is not issued beside it. Other protocol files,
    // such as a Protocol.pdf at the top level, still go.
    if (signedProtocol && text::EqualFold(f.Path, "Protocol.zip")) continue;
    out.paths.insert(f.Path);
    matched.insert(kind);
  }
  // Kinds come out in the order of issueDocumentKinds, not of the request, and only if a file
  // matched. Asking for protocol and act of a set that has just Akt.pdf gives act alone, without
  // an error.
  for (std::string_view kind : issueDocumentKinds) {
    if (matched.contains(std::string(kind)) && requested(std::string(kind))) out.kinds.emplace_back(kind);
  }
  return out;
}

// The order is fixed by the digest: `original` streams the package and gives its digest only at
// the end, so the manifest that quotes it is written last. Closing the ZIP is left to the caller,
// after a failure too.
Status writeIssuedZIP(zip::ZipWriter& zip, const issuedOriginal& original, const std::string& setFolder,
                      const std::vector<Document>& signatures) {
  // Stored, not deflated: the package is a ZIP already, and this way its bytes lie unchanged in
  // the outer file.
  if (auto s = zip.create(kIssuedOriginal, zip::kZipStored); !s) return s;
  auto digest = original([&](std::string_view chunk) { return zip.write(chunk); });
  if (!digest) return Fail(digest.error());

  for (const Document& sig : signatures) {
    if (auto s = zip.create(sig.Path, zip::kZipDeflated); !s) return s;
    if (auto s = readLocalSignature(setFolder, sig, [&](std::string_view chunk) { return zip.write(chunk); }); !s) {
      return s;
    }
  }

  auto content =
      json::Marshal(issuedManifest{std::string(kIssuedOriginal), *digest, signatures}, {.trailingNewline = true});
  if (!content) return Fail(content.error());
  return zip.add(kIssuedSignatures, zip::kZipDeflated, *content);
}

Result<std::string> writeIssueProjection(const zip::ZipReader& source, const std::vector<zip::ZipEntry>& entries,
                                         files::File& target, const manifest& projected) {
  sha256::Hasher hasher;
  uint64_t size = 0;
  zip::ZipOutput sink = zip::fileOutput(target.fd(), target.path());
  zip::ZipOutput out = [&](std::string_view bytes) -> Status {
    // Counted before writing: a total of exactly kMaxPackageSize passes, and a chunk that would go
    // one byte over is neither hashed nor written.
    size += bytes.size();
    if (size > kMaxPackageSize) return Fail(kIssuedTooLarge);
    hasher.Update(bytes);
    return sink(bytes);
  };
  // The writer gets only this sink and no way to patch earlier bytes, unlike the outer ZIP with
  // its filePatch. The running hash depends on that: bytes changed later would not be in it.
  if (auto s = writeProjectedZIP(source, entries, out, projected); !s) return Fail(s.error());
  // The projection is read back by its name, once, and only when the name
  // still stands for the file written.
  auto readable = files::OpenRead(target.path(), {.follow = false});
  if (!readable) return Fail(readable.error());
  if (auto s = sameFile(*readable, target); !s) return Fail(s.error());
  auto written = zip::ZipReader::OpenDescriptor(readable->fd(), target.path());
  if (!written) return Fail(written.error());
  // Judged as the archive's own writing: a rule on names that came after the
  // set was kept does not keep its documents from being issued.
  if (auto inspected = inspectPackage(*written, kWrittenPackage); !inspected) return Fail(inspected.error());
  // Digest of the bytes as they went to the target, given only after the read-back has passed
  // inspection.
  return sha256::ToHex(hasher.Finish());
}

// Works through two files: the projection goes to a temporary file, is checked there, and is then
// streamed into the outer ZIP in `staged`. `staged` is neither flushed nor closed here;
// stageSelectedIssue does both.
Status stageSelectedIssueWithSignatures(const zip::ZipReader& package, const std::vector<zip::ZipEntry>& entries,
                                        files::File& staged, const manifest& projected, const std::string& setFolder,
                                        const std::vector<Document>& signatures) {
  // A bare file name has an empty parent, which is why the current folder stands in for it below.
  const std::string folder = std::filesystem::path(staged.path()).parent_path().string();
  // Held while it lives, so that the hand-out that cleans the destination
  // folder (stageExport) takes only what a killed process left there.
  auto temp = createHeldFile(folder.empty() ? "." : folder, kIssueProjectionPrefix);
  if (!temp) return Fail(temp.error());
  // Declared after `temp` and so destroyed before it: the file is removed while it is still held.
  transientFile removed{temp->file.path()};

  auto hash = writeIssueProjection(package, entries, temp->file, projected);
  // Closed even when the writing failed, and before the file is read again by name. A failed close
  // counts as a failed projection, since it can bring up a late write error.
  Status closed = temp->file.Close();
  if (auto s = joinFailures({hash ? Status() : Status(Fail(hash.error())), closed}); !s) return s;

  zip::ZipWriter zip(zip::fileOutput(staged.fd(), staged.path()), zip::filePatch(staged.fd(), staged.path()),
                     {.unixFiles = true});
  Status written = writeIssuedZIP(
      zip,
      [&](const packageSink& sink) -> Result<std::string> {
        // The temporary file is opened again by name, so its digest is compared with the one taken
        // while writing. The bytes are in the outer ZIP by the time a difference shows; the
        // failure then makes the whole issue fail.
        auto digest = readPackageHash(removed.path, sink);
        if (!digest) return Fail(digest.error());
        if (*digest != *hash) return Fail(kPackageChanged);
        return digest;
      },
      setFolder, signatures);
  // The ZIP is closed even after a failed write, and both outcomes are reported.
  return joinFailures({written, zip.close()});
}

Result<std::vector<std::string>> stageSelectedIssue(const record& rec, const std::string& setFolder,
                                                    files::File& staged, const std::vector<std::string>& kinds) {
  // The work sits in a lambda so that its many early returns all lead to the single close of
  // `staged` below.
  auto body = [&]() -> Result<std::vector<std::string>> {
    // The package is opened once: its digest, its entries and the copies of
    // them all come through this descriptor, so the digest checked is that
    // of the bytes issued.
    const std::string package = packagePath(setFolder);
    auto file = files::OpenRead(package, {.follow = false});
    if (!file) {
      if (errors::Is(file.error(), files::ErrNotRegular)) return Fail("комплект должен быть обычным файлом");
      return Fail(file.error());
    }
    auto digest = readPackageHash(*file);
    if (!digest) return Fail(digest.error());
    // Compared before the package is parsed, so a package that differs from its record goes no
    // further.
    if (*digest != rec.PackageHash) return Fail(kPackageChanged);

    auto zip = zip::ZipReader::OpenDescriptor(file->fd(), package);
    if (!zip) return Fail(zip.error());
    auto entries = zip->readDirectory();
    if (!entries) return Fail(entries.error());
    // A set kept by an earlier version may hold deflate data with bytes
    // after the stream's end: its entries are copied as far as their
    // streams go (an entry that cannot be read so is left to the check of
    // what is written).
    if (!inWrittenLayout(*zip)) {
      for (zip::ZipEntry& e : *entries) {
        if (auto bounded = zip->streamBounded(e)) e = std::move(*bounded);
      }
    }
    const zip::ZipEntry* manifestEntry = nullptr;
    for (const zip::ZipEntry& e : *entries) {
      if (e.name == kManifestFile) {
        manifestEntry = &e;
        break;
      }
    }
    if (manifestEntry == nullptr) return Fail("в ZIP отсутствует файл manifest.json");
    auto set = readManifest(*zip, *manifestEntry);
    if (!set) return Fail(set.error());

    issueSelection chosen = selectedIssueFiles(set->Files, kinds);
    // Fails only when no requested kind was found. With some found, the issue goes on and the
    // returned kinds tell the caller what it really holds.
    if (chosen.kinds.empty()) return Fail("в комплекте нет выбранных документов для выдачи");

    manifest projected = *set;
    projected.Files.clear();
    for (const Document& f : set->Files) {
      // Signatures inside the package follow the document they sign: choosing the act keeps
      // Akt.pdf and a signature whose Signs is Akt.pdf, and drops the signatures of other
      // documents. The paths must match exactly here.
      if (chosen.paths.contains(f.Path) || (f.Kind == kKindSignature && chosen.paths.contains(f.Signs))) {
        projected.Files.push_back(f);
      }
    }
    // Cleared whichever kinds were chosen, even when the protocol is among them.
    projected.ProtocolFields.clear();
    // Worked out again from the selection, since the act may be in the set but not in this issue.
    projected.ActPresent = std::find(chosen.kinds.begin(), chosen.kinds.end(), "act") != chosen.kinds.end();

    // These signatures lie in the set folder, outside the package, so the projection cannot carry
    // them. Those that sign a chosen file call for the outer ZIP.
    auto local = loadLocalSignatures(setFolder, rec.Entry.Documents);
    if (!local) return Fail(local.error());
    std::vector<Document> kept;
    for (const Document& sig : *local) {
      if (chosen.paths.contains(sig.Signs)) kept.push_back(sig);
    }

    if (kept.empty()) {
      auto hash = writeIssueProjection(*zip, *entries, staged, projected);
      if (!hash) return Fail(hash.error());
    } else if (auto s = stageSelectedIssueWithSignatures(*zip, *entries, staged, projected, setFolder, kept); !s) {
      return Fail(s.error());
    }
    // Flushed before the close, so that the bytes are on disk before the file can be published
    // under its final name.
    if (auto s = staged.Sync(); !s) return Fail(s.error());
    return chosen.kinds;
  };
  auto issued = body();
  Status closed = staged.Close();
  if (auto s = joinFailures({issued ? Status() : Status(Fail(issued.error())), closed}); !s) return Fail(s.error());
  return issued;
}

Result<std::optional<std::vector<std::string>>> stageIssuedPackage(
    const record& rec, const std::string& setFolder, files::File& staged,
    const std::optional<std::vector<std::string>>& kinds) {
  using issued = std::optional<std::vector<std::string>>;
  // An empty list is still a selection, not the whole set: it matches nothing, and
  // stageSelectedIssue fails. Only an absent list means the whole set, and the result is then
  // absent too.
  if (kinds) {
    auto selected = stageSelectedIssue(rec, setFolder, staged, *kinds);
    if (!selected) return Fail(selected.error());
    return issued(std::move(*selected));
  }

  auto local = loadLocalSignatures(setFolder, rec.Entry.Documents);
  if (!local) {
    // stageSelectedIssue closes `staged` itself, but on this branch nothing else would.
    Status closed = staged.Close();
    return Fail(joinFailures({Status(Fail(local.error())), closed}).error());
  }
  if (local->empty()) {
    // The package as the archive wrote it (written anew when an earlier
    // version kept it as it was received).
    auto out = handOutPackage(
        rec, setFolder, [&](std::string_view chunk) { return staged.Write(chunk); }, false);
    // Flushed only after a complete write; otherwise the write's error is carried on and the file
    // is just closed.
    Status synced = out ? staged.Sync() : Status(Fail(out.error()));
    Status closed = staged.Close();
    if (auto s = joinFailures({synced, closed}); !s) return Fail(s.error());
    return issued{};
  }

  zip::ZipWriter zip(zip::fileOutput(staged.fd(), staged.path()), zip::filePatch(staged.fd(), staged.path()),
                     {.unixFiles = true});
  Status written = writeIssuedZIP(
      zip,
      [&](const packageSink& sink) -> Result<std::string> {
        // The manifest quotes the digest this call gives and not rec.PackageHash, because the
        // package may be written anew on its way out.
        auto out = handOutPackage(rec, setFolder, sink, false);
        if (!out) return Fail(out.error());
        return out->sha256;
      },
      setFolder, *local);
  Status zipClosed = zip.close();
  // The ZIP's central directory is written at its end, so the flush comes after zip.close. After a
  // failure the flush is skipped, and the plain Status adds no error of its own.
  Status synced = written && zipClosed ? staged.Sync() : Status();
  Status closed = staged.Close();
  if (auto s = joinFailures({written, zipClosed, synced, closed}); !s) return Fail(s.error());
  return issued{};
}

}  // namespace veltrin::archive
