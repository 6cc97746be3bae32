// What the windowed application works out before it opens a window: its
// edition, data folder and storage root. The single-instance identity is the
// folder the edition owns, not this text (app/profile_claim.hpp).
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
  std::string storageRoot;    // data folder + "/VeltrinStorage"
  std::string quillonFolder;  // data folder + "/VeltrinQuillon"
  bool fromProfile = false;   // the profile variable named the data folder
  bool systemMode = false;
};

// Lexical cleaning of a slash-separated path: repeated separators folded,
// "." dropped, ".." resolved against the segment before it (at the root it
// stays at the root), no trailing separator. "" becomes ".".
std::string CleanPath(std::string_view path);

// Chooses the edition and works out the folders. Errors:
// "неизвестный режим приложения {}" with the name in text::Quote, the folder
// lookup's error wrapped in "определение каталога данных", and
// "<variable> должен содержать абсолютный путь".
Result<Startup> ResolveStartup(std::string_view edition, const platform::KnownFolders& folders, const Getenv& getenv);

}  // namespace veltrin::app
