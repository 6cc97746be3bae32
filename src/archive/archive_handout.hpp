// A kept set's package as it leaves the archive (issue, transfer): only
// ever bytes the archive wrote itself. A package that import wrote goes out
// as it is; one kept by an earlier version, in the layout it was received
// in, goes out written anew the same way, after its digest and its files
// are checked against its record.
#pragma once

#include <string>

#include "archive/archive_import.hpp"
#include "archive/archive_record.hpp"
#include "core/error.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archive {

struct handedOutPackage {
  std::string sha256;   // digest of the bytes handed out
  bool asKept = false;  // those bytes are package.zip itself
};

// Writes the package of the set in `setFolder` (whose record is `rec`) to
// `sink` (none: only the digest is taken).
//  - A package in the layout that import writes (isProjectedZIP) is read
//    once into the sink; its digest must be the record's packageHash, else
//    "контрольная сумма архивного комплекта не совпадает" (the sink has then
//    seen the bytes). With `checkFiles` its files are checked as well, as
//    for any other package.
//  - Any other package is hashed first (the same failure when it differs),
//    then inspected as kept (kKeptPackage: the manifest, every listed file's
//    size and digest, no entry left over), its manifest digest must be the
//    record's manifestHash ("поля карточки архивного комплекта %q не
//    совпадают с манифестом"), and only then is it written anew into the
//    sink. An inspection failure is returned as it comes.
Result<handedOutPackage> handOutPackage(const record& rec, const std::string& setFolder, const packageSink& sink,
                                        bool checkFiles);

// Whether the package open as `zip` is in the layout that import writes.
bool inWrittenLayout(const zip::ZipReader& zip);

// `entries` of `zip` each bounded by zip::ZipReader::streamBounded: a set
// kept by a version that took bytes after a deflate stream is written anew
// with the stream's own bytes. Every entry's data is read and checked.
Result<std::vector<zip::ZipEntry>> streamBoundedEntries(const zip::ZipReader& zip, std::vector<zip::ZipEntry> entries);

}  // namespace veltrin::archive
