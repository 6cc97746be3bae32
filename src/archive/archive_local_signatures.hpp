// The reading side of local signatures: detached signatures of scans made on
// this computer and kept beside a set, never inside its package ZIP.
//
// Layout inside the folder of one set:
//   local-signatures/<sigId>/signature.sig   the detached signature (1 byte to 16 MiB)
//   local-signatures/<sigId>/record.json     its Document record
// where sigId is localSignatureID of the signed scan's path, the thumbprint
// and the format. Other names in local-signatures are not signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_record.hpp"
#include "core/error.hpp"

namespace veltrin::archive {

// The largest signature file.
inline constexpr uint64_t kMaxLocalSignatureSize = 16ull << 20;
// The one enhanced format a local signature may have besides the plain one.
inline constexpr std::string_view kFormatCAdESXLongType1 = "cades-x-long-type-1";
inline constexpr std::string_view kLocalSignatureFile = "signature.sig";
inline constexpr std::string_view kLocalRecordFile = "record.json";

// Where the bytes of a signature go while it is read; may be empty.
using signatureSink = std::function<Status(std::string_view)>;

// Lower-case hex SHA-256 of: path, NUL, thumbprint, and when `format` is not
// empty, NUL and format. `thumbprint` is the normalised one.
std::string localSignatureID(std::string_view path, std::string_view thumbprint, std::string_view format);

// White space trimmed from both ends; the rest must be exactly 40
// hexadecimal digits (no inner blanks or colons); gives them in upper case.
Result<std::string> normalizeThumbprint(std::string_view thumbprint);

// The valid local signatures of the set in `setFolder` whose own files are
// `documents`, in the order of their folder names; the first invalid one
// fails the whole load. The signature files are not opened here.
Result<std::vector<Document>> loadLocalSignatures(const std::string& setFolder, const std::vector<Document>& documents);

// Streams the signature file of `signature` to `out` and checks its digest
// against the record.
Status readLocalSignature(const std::string& setFolder, const Document& signature, const signatureSink& out);

// Streams the signature file at `path` (a regular, non-empty file of at most
// 16 MiB, reached without following a link) to `out`; gives its lower-case
// hex SHA-256.
Result<std::string> hashLocalSignature(const std::string& path, const signatureSink& out);

}  // namespace veltrin::archive
