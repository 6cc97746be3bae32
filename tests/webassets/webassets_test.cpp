/*
 * Compares the embedded web assets with the built frontend tree, then checks how request paths and
 * file extensions are resolved. The comparison goes both ways: each regular file on disk is looked
 * up with Find, and the paths from All() must form the same set.
 */
#include "webassets/webassets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace veltrin::webassets {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are, which the byte comparison needs; a file that cannot
// be opened reads as empty.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the built tree is embedded byte for byte, and nothing else.
TEST(WebAssets, EmbedsTheWholeTreeExactly) {
  const fs::path root = VELTRIN_FRONTEND_BUILD;
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    // Builds the form in which assets are keyed: a leading slash and forward slashes on every
    // platform, such as "/assets/about.js".
    std::string rel = "/" + fs::relative(entry.path(), root).generic_string();
    on_disk.insert(rel);
    const Asset* asset = Find(rel);
    ASSERT_NE(asset, nullptr) << rel;
    EXPECT_EQ(asset->path, rel);
    EXPECT_EQ(asset->data, ReadFile(entry.path())) << rel;
    // Reads one byte past the view on purpose: the data must be followed by a NUL that its size
    // does not count.
    EXPECT_EQ(asset->data.data()[asset->data.size()], '\0') << rel;
  }
  std::set<std::string> embedded;
  for (const Asset& asset : All()) embedded.emplace(asset.path);
  // Catches an asset that is embedded but has no file on disk, which the loop above cannot notice.
  EXPECT_EQ(embedded, on_disk);
}

TEST(WebAssets, FindResolvesRequestPaths) {
  struct Case {
    std::string_view request;
    std::string_view path;  // empty: not found
    std::string_view type;
  };
  // The query and fragment are cut off before the lookup, and an empty path or "/" means the index
  // page. Directories, paths without the leading slash and paths with ".." find nothing; they are
  // not normalised into a match.
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/?about=1", "/index.html", "text/html"},
      {"/quillon.html?about=1#top", "/quillon.html", "text/html"},
      {"/assets/about.js", "/assets/about.js", "text/javascript"},
      {"/assets/shared.css", "/assets/shared.css", "text/css"},
      {"/assets/marks/quillon.svg", "/assets/marks/quillon.svg", "image/svg+xml"},
      {"/licenses/lucide-static.txt", "/licenses/lucide-static.txt", "text/plain"},
      {"/missing.html", "", ""},
      {"/assets", "", ""},
      {"/assets/", "", ""},
      {"index.html", "", ""},
      {"/../index.html", "", ""},
  };
  for (const auto& c : cases) {
    const Asset* asset = Find(c.request);
    if (c.path.empty()) {
      EXPECT_EQ(asset, nullptr) << c.request;
      continue;
    }
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.path) << c.request;
    EXPECT_EQ(asset->contentType, c.type) << c.request;
  }
}

TEST(WebAssets, ContentTypeByExtension) {
  EXPECT_EQ(ContentTypeFor("/assets/fonts/inter-latin-400-normal.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeFor("/A.HTML"), "text/html");
  // The dot belongs to the directory, not the file name, so there is no extension and the generic
  // type applies.
  EXPECT_EQ(ContentTypeFor("/assets.d/file"), "application/octet-stream");
  EXPECT_EQ(ContentTypeFor("/file.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace veltrin::webassets
