// The editions one executable can be built as, chosen by a build-time string.
#pragma once

#include <string_view>

namespace veltrin::app {

// The quillon edition's version and the variant suffix of its title.
inline constexpr std::string_view kSyncVersion = "3.0.5";

enum class EditionKind { backup, archive, quillon };

struct Edition {
  EditionKind kind;
  std::string_view name;             // "backup", "archive", "quillon"
  std::string_view title;            // application name and window title
  std::string_view description;      // application description
  std::string_view page;             // the window's page
  std::string_view baseIdentity;     // the single-instance identity's start (the folder's identity follows)
  std::string_view profileVariable;  // environment variable naming a profile folder
};

// The edition of that name, or nullptr for any other string ("combined"
// included: the storage service knows it, start-up does not).
const Edition* FindEdition(std::string_view name);

// The edition that keeps its data in the storage App (backup, archive).
inline bool UsesStorage(const Edition& ed) { return ed.kind != EditionKind::quillon; }

}  // namespace veltrin::app
