/*
 * Names, loads and checks the detached signatures kept beside a set. loadLocalSignatures walks the
 * signature folder, reads each record and has validLocalSignature tie it to its folder name and to
 * the set's own documents. The signature bytes are read later, by readLocalSignature, which
 * streams them through hashLocalSignature and compares the digest with the record's.
 * localSignatureID hashes the thumbprint as given, so it must first go through
 * normalizeThumbprint.
 */
#include "archive/archive_local_signatures.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "archive/archive_list.hpp"
#include "archive/package_inspect.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

namespace {

// One message for links, non-regular files, empty files and files over the size limit.
const char* const kNotASignatureFile = "подпись должна быть обычным непустым файлом размером не более 16 МиБ";

bool documentOfKind(const std::vector<Document>& documents, std::string_view path, std::string_view kind) {
  for (const Document& d : documents) {
    if (d.Path == path && d.Kind == kind) return true;
  }
  return false;
}

bool ownDocument(const std::vector<Document>& documents, std::string_view path) {
  for (const Document& d : documents) {
    if (d.Path == path) return true;
  }
  return false;
}

// Accepts a record only if it agrees with its folder name and with the set: the path is rebuilt
// from the folder name, the signed path must be a scan among the documents, and the id is
// recomputed at the end.
bool validLocalSignature(const std::string& sigId, const Document& d, const std::vector<Document>& documents) {
  auto thumbprint = normalizeThumbprint(d.Thumbprint);
  // The stored thumbprint must already be in normalised form; one in lower case or with outer
  // blanks is refused, not corrected.
  if (!thumbprint || *thumbprint != d.Thumbprint) return false;
  if (!d.Local || d.Kind != kKindSignature) return false;
  if (d.Path != fmt::format("{}/{}/{}", kLocalSignaturesDir, sigId, kLocalSignatureFile)) return false;
  if (!isHex(d.SHA256, 64)) return false;
  if (!d.SignedAt || d.SignedAt->IsZero()) return false;
  if (!validText(d.SignedBy, kMaxBasisLength)) return false;
  if (!documentOfKind(documents, d.Signs, kKindScan)) return false;
  // A local signature must not share its path with one of the set's own files.
  if (ownDocument(documents, d.Path)) return false;
  if (!d.Format.empty() && d.Format != kFormatCAdESXLongType1) return false;
  return localSignatureID(d.Signs, *thumbprint, d.Format) == sigId;
}

}  // namespace

std::string localSignatureID(std::string_view path, std::string_view thumbprint, std::string_view format) {
  sha256::Hasher h;
  h.Update(path);
  // The explicit length keeps the NUL, which a view built from the bare literal would drop. The
  // separator keeps the fields apart: "ab" with "c" hashes differently from "a" with "bc".
  h.Update(std::string_view("\0", 1));
  h.Update(thumbprint);
  if (!format.empty()) {
    h.Update(std::string_view("\0", 1));
    h.Update(format);
  }
  return sha256::ToHex(h.Finish());
}

Result<std::string> normalizeThumbprint(std::string_view thumbprint) {
  const std::string_view trimmed = text::TrimSpace(thumbprint);
  auto bytes = hex::Decode(trimmed);
  // Two digits make one byte, so 40 digits decode to 20 bytes.
  if (!bytes || bytes->size() != 20)
    return Fail("отпечаток сертификата должен состоять из 40 шестнадцатеричных символов");
  std::string out(trimmed);
  for (char& c : out) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Result<std::vector<Document>> loadLocalSignatures(const std::string& setFolder,
                                                  const std::vector<Document>& documents) {
  auto names = folderEntries(setFolder + "/" + std::string(kLocalSignaturesDir));
  if (!names) return Fail(names.error());
  std::vector<Document> out;
  for (const auto& entry : *names) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // Entries that cannot be signature folders are passed over, whereas a bad record inside a
    // proper folder fails the load.
    if (!isHex(name, 64) || !entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    Document d;
    if (auto s = readJSON(entry.path().string() + "/" + std::string(kLocalRecordFile), d); !s) {
      return Fail(errors::Wrap(s.error(), "чтение карточки локальной подписи"));
    }
    if (!validLocalSignature(name, d, documents)) {
      return Fail(fmt::format("некорректная карточка локальной подписи {}", text::Quote(name)));
    }
    out.push_back(std::move(d));
  }
  return out;
}

Status readLocalSignature(const std::string& setFolder, const Document& signature, const signatureSink& out) {
  // The digest is known only after the last chunk, so `out` has already received all the bytes
  // when a mismatch is reported. Callers must not rely on them until this returns success.
  auto digest = hashLocalSignature(setFolder + "/" + signature.Path, out);
  if (!digest) return Fail(digest.error());
  if (*digest != signature.SHA256) {
    return Fail(fmt::format("контрольная сумма локальной подписи {} не совпадает", text::Quote(signature.Path)));
  }
  return {};
}

Result<std::string> hashLocalSignature(const std::string& path, const signatureSink& out) {
  // One open that neither follows a link nor waits on a FIFO, judged through
  // its own descriptor.
  auto in = files::OpenRead(path, {.follow = false});
  if (!in) {
    if (errors::Is(in.error(), files::ErrNotRegular) || errors::ErrnoOf(in.error()) == ELOOP) {
      return Fail(kNotASignatureFile);
    }
    return Fail(in.error());
  }
  auto st = in->Stat();
  if (!st) return Fail(st.error());
  const auto size = static_cast<uint64_t>(st->st_size);
  // The size is checked before reading, so nothing reaches `out` from an empty or oversized file.
  if (size == 0 || size > kMaxLocalSignatureSize) return Fail(kNotASignatureFile);

  sha256::Hasher hasher;
  auto read = files::ReadChunks(
      *in,
      [&](std::string_view chunk) -> Status {
        hasher.Update(chunk);
        if (out) return out(chunk);
        return {};
      },
      kMaxLocalSignatureSize + 1);
  if (!read) {
    if (errors::Is(read.error(), files::ErrTooLarge)) return Fail("размер подписи изменился при чтении");
    return Fail(read.error());
  }
  // The bytes read must match the size taken before reading; a file that grew or shrank meanwhile
  // is refused.
  if (*read != size) return Fail("размер подписи изменился при чтении");
  return sha256::ToHex(hasher.Finish());
}

}  // namespace veltrin::archive
