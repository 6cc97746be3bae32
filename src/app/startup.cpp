/*
 * Turns an edition name, the platform's folders and the environment into the paths the application
 * starts with. ResolveStartup finds the edition, then takes its data folder from the profile
 * variable or, failing that, from the user's configuration folder. A profile path goes through
 * CleanPath first, and both storage paths are built on the result.
 */
#include "app/startup.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/quote.hpp"

namespace veltrin::app {

Getenv ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes path.size(), so an empty path or one ending in a slash gets a last pass
  // with an empty segment, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A leading ".." of a relative path has nothing to cancel and is kept: "../../x" stays as it
      // is, while "/a/../../x" becomes "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) out.push_back('.');  // not `= "."`: g++ 12 then warns falsely of overlapping copies
  return out;
}

Result<Startup> ResolveStartup(std::string_view edition_name, const platform::KnownFolders& folders,
                               const Getenv& getenv) {
  Startup s;
  s.edition = FindEdition(edition_name);
  if (s.edition == nullptr) return Fail(fmt::format("неизвестный режим приложения {}", text::Quote(edition_name)));

  // The configuration folder is looked up even when a profile replaces it.
  auto config = folders.UserConfig();
  if (!config) return Fail(errors::Wrap(config.error(), "определение каталога данных"));

  std::string variable(s.edition->profileVariable);
  // A variable set to an empty string counts as not set.
  std::string profile = getenv(variable).value_or("");
  if (!profile.empty()) {
    if (profile.front() != '/') return Fail(fmt::format("{} должен содержать абсолютный путь", variable));
    s.dataFolder = CleanPath(profile);
    s.fromProfile = true;
  } else {
    s.dataFolder = *config;
  }
  // Avoids a doubled slash when the data folder is "/" itself.
  const std::string base = s.dataFolder.ends_with('/') ? s.dataFolder : s.dataFolder + "/";
  s.storageRoot = base + "VeltrinStorage";
  s.quillonFolder = base + "VeltrinQuillon";
  return s;
}

}  // namespace veltrin::app
