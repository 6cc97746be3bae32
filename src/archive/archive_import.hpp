// Import of one received package: copied into a private folder, inspected,
// projected under the archiving policy, recorded, and published by one
// rename under the revision lock. Importing the same set again is harmless:
// the received manifest's digest decides whether it is the same set.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "archive/archive_folder.hpp"
#include "archive/archive_policy.hpp"
#include "archive/archive_record.hpp"
#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::archive {

// Where the bytes of a package go while it is read.
using packageSink = std::function<Status(std::string_view)>;

// Reads the package at `source` (a regular file of at most 1 GiB, links
// followed) once, into SHA-256 and into `sink` when one is given; gives the
// digest in lower-case hex.
Result<std::string> readPackageHash(const std::string& source, const packageSink& sink = nullptr);
// The same over a package open as `source`, read from its start.
Result<std::string> readPackageHash(const files::File& source, const packageSink& sink = nullptr);

// Copies the package into `target` (open and empty), flushes and closes it;
// gives the digest. The target is closed on every path.
Result<std::string> copyPackage(const std::string& source, files::File& target);
Result<std::string> copyPackage(const files::File& source, files::File& target);

// Removes the private folders that imports of killed processes left in
// the store's packages folder (none that a running import holds). It lists
// the folder that holds every set, so it runs once per pull, not before each
// import; a root that cannot be resolved or read leaves things as they are.
void removeImportLeftovers(const Store& store);

// The import itself; `policy` absent keeps every file and sets no period.
Result<Entry> importPackage(const Store& store, const std::string& source, const Policy* policy);
Result<Entry> importPackage(const Store& store, const files::File& source, const Policy* policy);

}  // namespace veltrin::archive
