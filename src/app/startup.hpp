// What the windowed application works out before it opens a window: its
// edition, data folder, single-instance identity and storage root.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/editions.hpp"
#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::app {

// Reads one environment variable; nullopt when it is not set.
using Getenv = std::function<std::optional<std::string>(std::string_view name)>;
Getenv ProcessEnvironment();

struct Startup {
  const Edition* edition = nullptr;
  std::string dataFolder;     // the user's configuration folder, or the cleaned profile folder
  std::string identity;       // base identity, maybe + ".profile<24 hex>" (or + ".system", set by the entry)
  std::string storageRoot;    // data folder + "/VeltrinStorage"
  std::string quillonFolder;  // data folder + "/VeltrinQuillon"
  bool fromProfile = false;   // the profile variable named the data folder
  bool systemMode = false;
};

// Lexical cleaning of a slash-separated path: repeated separators folded,
// "." dropped, ".." resolved against the segment before it (at the root it
// stays at the root), no trailing separator. "" becomes ".".
std::string CleanPath(std::string_view path);

// The base identity followed by ".profile" and the first 12 bytes of the
// SHA-256 of the cleaned profile folder as 24 lower-case hex digits.
std::string ProfileIdentity(std::string_view baseIdentity, std::string_view cleanedFolder);

// Chooses the edition and works out the folders and the identity. Errors:
// "неизвестный режим приложения {}" with the name in text::Quote, the folder
// lookup's error wrapped in "определение каталога данных", and
// "<variable> должен содержать абсолютный путь".
Result<Startup> ResolveStartup(std::string_view edition, const platform::KnownFolders& folders, const Getenv& getenv);

}  // namespace veltrin::app
