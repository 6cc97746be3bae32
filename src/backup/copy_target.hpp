// Where server paths land inside a destination, and what stands there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/rooted_dir.hpp"

namespace veltrin::backup {

// What stands at `rel` of the destination, examined without following links:
// nullopt when nothing does. A folder is expected when `wantDir`, a regular
// file otherwise; anything else gives platform::OccupiedError(rel) ("путь {}
// занят ссылкой или объектом другого типа"). Other failures come back wrapped
// in "не удалось проверить путь копии".
Result<std::optional<platform::RootedInfo>> inspectPath(const platform::RootedDir& root, std::string_view rel,
                                                        bool wantDir);

// The destination of one run and whether dotted names go to the dotted-names
// folder.
struct copyTarget {
  const platform::RootedDir& root;
  // Dotted names are stored under Veltrin-Dotted-Names/files. Off at the
  // start of a run; switched on by selectNames and never off again.
  bool portable = false;

  // The relative path of a server path inside the destination (localPath,
  // and with `portable` the dotted-names form: every element ending in "." or
  // "~" gains one "~"). The folders of that form that already exist must be
  // real folders.
  Result<std::string> path(std::string_view serverPath) const;

  // Switches dotted names to the dotted-names folder, which must be usable
  // when it exists.
  Status selectNames();

  // Accepts an existing dotted-names folder only when it is a real folder
  // holding exactly the restore note, and "files" in it, if any, is a folder.
  Status verifyPortable() const;

  // Creates the dotted-names folder (0700) with its restore note (created
  // exclusively, 0600, flushed, and the folders flushed); an existing folder
  // is verified instead. Nothing new is left behind when this fails.
  Status preparePortable() const;
};

}  // namespace veltrin::backup
