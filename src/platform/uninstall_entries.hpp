// The entries of installed programs that the system's list of programs shows
// (name, folder, version), per user. On this system each entry is a small
// JSON object of text values in "<user config>/veltrin/uninstall/<entry>.json";
// only the layer knows where they live.
//
//   auto entries = platform::NewUserUninstallEntries(platform::KnownFolders::FromProcess());
//   auto version = entries->Read("VeltrinQuillonLegacy", "DisplayVersion");
//   if (version && *version != "3.0.6") entries->Write("VeltrinQuillonLegacy", "DisplayVersion", "3.0.6");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::platform {

class UninstallEntries {
 public:
  virtual ~UninstallEntries() = default;
  // The text value `name` of the entry `key`; nullopt when the entry exists
  // without it (or with a value that is not text). A missing entry is an
  // error: nothing may be written into an entry that was never installed.
  virtual Result<std::optional<std::string>> Read(std::string_view key, std::string_view name) = 0;
  // Sets the text value `name` of the existing entry `key`, keeping its other
  // values.
  virtual Status Write(std::string_view key, std::string_view name, std::string_view value) = 0;
};

// The current user's entries under `folders.UserConfig()`.
std::unique_ptr<UninstallEntries> NewUserUninstallEntries(const KnownFolders& folders);

// The file of entry `key` under a configuration folder.
std::string UninstallEntryPath(const std::string& userConfig, std::string_view key);

}  // namespace veltrin::platform
