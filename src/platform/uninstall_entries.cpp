/*
 * Reads and changes string values in small JSON files, one per installed-program entry, below the
 * user's configuration folder. Both Read and Write start with load, which checks the key, builds
 * the path and parses the file, so neither works on an entry that is unreadable or not a JSON
 * object. Write changes one name and replaces the whole file.
 */
#include "platform/uninstall_entries.hpp"

#include "core/files.hpp"
#include "core/json.hpp"

namespace veltrin::platform {

namespace {

// 64 << 10 is 65536 bytes, the limit passed to ReadFile for one entry.
constexpr size_t kMaxEntryFile = 64 << 10;

// Entry names are fixed by the program; anything that could leave the folder
// is refused.
bool plainKey(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  // The explicit length 2 keeps the NUL in the search set; without it the literal would end after
  // the slash.
  return key.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

class FileEntries : public UninstallEntries {
 public:
  explicit FileEntries(Result<std::string> config) : config_(std::move(config)) {}

  Result<std::optional<std::string>> Read(std::string_view key, std::string_view name) override {
    auto entry = load(key);
    if (!entry) return Fail(entry.error());
    // The pointer refers into `entry`, so the string is copied before returning. A value that is
    // not a string gives nullopt, not an error.
    const std::string* value = entry->second.Get(name).AsString();
    if (!value) return std::optional<std::string>();
    return std::optional<std::string>(*value);
  }

  Status Write(std::string_view key, std::string_view name, std::string_view value) override {
    auto entry = load(key);
    if (!entry) return Fail(entry.error());
    // Not null, because load has already refused anything but an object. Editing the parsed object
    // keeps the entry's other names.
    json::Object* object = entry->second.AsObject();
    object->Set(std::string(name), std::string(value));
    std::string text = json::Encode(entry->second, json::EncodeOptions{.trailingNewline = true});
    return files::WriteFileAtomic(entry->first, text, ".veltrin-entry-*.json");
  }

 private:
  // The entry's path and its object.
  Result<std::pair<std::string, json::Value>> load(std::string_view key) {
    // A configuration folder that could not be determined at construction is reported here, on
    // each use.
    if (!config_) return Fail(config_.error());
    if (!plainKey(key)) return Fail("некорректное имя записи установленной программы");
    std::string path = UninstallEntryPath(*config_, key);
    auto data = files::ReadFile(path, kMaxEntryFile);
    if (!data) return Fail(data.error());
    auto value = json::Parse(*data);
    if (!value) return Fail(value.error());
    if (!value->IsObject()) return Fail("запись установленной программы не является объектом JSON");
    return std::pair{std::move(path), std::move(*value)};
  }

  Result<std::string> config_;
};

}  // namespace

// Does not check the key itself; load runs plainKey first. With "/cfg" and "app" the result is
// "/cfg/veltrin/uninstall/app.json".
std::string UninstallEntryPath(const std::string& userConfig, std::string_view key) {
  return userConfig + "/veltrin/uninstall/" + std::string(key) + ".json";
}

std::unique_ptr<UninstallEntries> NewUserUninstallEntries(const KnownFolders& folders) {
  return std::make_unique<FileEntries>(folders.UserConfig());
}

}  // namespace veltrin::platform
