// The journal as it stands on disk: "journal.json" continued by
// "journal.log", as the next start reads them before the keep rule.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "desktop/desktop.hpp"
#include "desktop/journal.hpp"
#include "desktop/journal_log.hpp"

namespace veltrin::quillon::testing {

inline std::vector<DesktopEntry> StoredJournal(const std::string& folder) {
  const std::string path = folder + "/journal.json";
  std::vector<DesktopEntry> base;
  if (std::filesystem::is_regular_file(path)) {
    const std::string text = veltrin::testing::TempDir::Read(path);
    EXPECT_TRUE(json::Unmarshal(text, base, json::kLenient)) << text;
  }
  auto digest = journalDigest(path);
  EXPECT_TRUE(digest);
  const journalLogRead logged = readJournalLog(folder + "/journal.log", digest ? *digest : "");
  std::vector<DesktopEntry> out;
  for (const auto& e : logged.added) {
    if (!logged.dropped.contains(e.ID)) out.push_back(e);
  }
  for (const auto& e : base) {
    if (!logged.dropped.contains(e.ID)) out.push_back(e);
  }
  return out;
}

// The bytes of journal.json holding the stored journal.
inline size_t StoredJournalBytes(const std::string& folder) {
  std::vector<std::string> encoded;
  for (const auto& e : StoredJournal(folder)) encoded.push_back(json::Marshal(e).value());
  return journalFileText(encoded).size();
}

}  // namespace veltrin::quillon::testing
