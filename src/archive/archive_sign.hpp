// The writing side of local signatures: signing a scan of an archived set on
// this computer, checking a signature of a set, and the sets' listings with
// their local signatures appended.
//
// The store knows no signature provider: the storage service hands it a
// signing and a checking function. Both run under the set's lock, over copies
// that the store extracts into a private working folder ".crypto-*" of the
// set's folder (removed when the call ends). A new signature is assembled in
// local-signatures/.signature-* and becomes visible by one rename.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_folder.hpp"
#include "archive/archive_local_signatures.hpp"
#include "archive/archive_record.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::archive {

// Signer (archive_folder.hpp) writes the detached signature of the scan copy
// to the path it is given. Checker checks the signature copy against the
// document copy, learning the format from the signature's record; no error
// means the signature holds.

// What signing gives. `Err` and `Signature` can both be set: an existing
// local signature whose file no longer reads back as recorded is returned
// with that failure.
struct SignOutcome {
  std::optional<Document> Signature;
  bool Created = false;  // false when an existing signature was returned
  Status Err;
};

// At most this many local signatures per set.
inline constexpr size_t kMaxLocalSignatures = 10000;
// The largest document of a package that is extracted.
inline constexpr uint64_t kMaxOriginalDocument = 4ull << 30;

// The live record of a set and its folder under the store root.
struct signatureTarget {
  record Record;
  std::string Folder;  // packages/<id>
};
Result<signatureTarget> signatureEntry(const std::string& root, std::string_view id);

// Extracts `document` of the set in `setFolder` into the new file `target`
// (created exclusively, 0600, never through a link): a local signature from
// its own file, anything else from package.zip; both hash-checked.
Status writeCryptoInput(const std::string& setFolder, const Document& document, const std::string& target);

// Copies `document` out of the set's package.zip into `out` and checks its
// size and digest. `out` is neither flushed nor closed.
Status readOriginalDocument(const std::string& setFolder, const Document& document, files::File& out);

// Publishes the signature file `signatureFile` with `signature` as
// local-signatures/<sigId> of the set, whole or not at all.
Status publishLocalSignature(const std::string& setFolder, std::string_view sigId, const std::string& signatureFile,
                             const Document& signature);

}  // namespace veltrin::archive
