// Installed-program entries in memory, with the file store's contract (a
// missing entry is an error, values are text), counting writes and able to
// refuse them.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/uninstall_entries.hpp"

namespace veltrin::fakes {

// Holds entries in a map from key to named text values, which tests seed with Put and inspect with
// Get while the code under test goes through Read and Write. One mutex guards the entries, the
// write count and the read-only switch, so threads may share an object. Put ignores the switch and
// is not counted.
class MemoryUninstallEntries final : public platform::UninstallEntries {
 public:
  using Entry = std::map<std::string, std::string, std::less<>>;

  Result<std::optional<std::string>> Read(std::string_view key, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return Fail("no entry");
    auto value = it->second.find(name);
    // A missing value in an existing entry is a success with an empty optional, unlike a missing
    // entry.
    if (value == it->second.end()) return std::optional<std::string>();
    return std::optional<std::string>(value->second);
  }
  Status Write(std::string_view key, std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    // Counted before the checks, so refused writes count as well.
    ++writes_;
    auto it = entries_.find(key);
    if (it == entries_.end()) return Fail("no entry");
    if (readOnly_) return Fail("access denied");
    it->second[std::string(name)] = std::string(value);
    return {};
  }

  void Put(std::string key, Entry entry) {
    std::lock_guard lock(mu_);
    entries_[std::move(key)] = std::move(entry);
  }
  // Returns a copy, which stays valid after the lock is released.
  std::optional<Entry> Get(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void SetReadOnly(bool on) {
    std::lock_guard lock(mu_);
    readOnly_ = on;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  int writes_ = 0;
  bool readOnly_ = false;
};

}  // namespace veltrin::fakes
