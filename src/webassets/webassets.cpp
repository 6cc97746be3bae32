/*
 * Serves embedded files by path from a table built on first use and kept for the life of the
 * program. Building it joins the generated paths and spans, adds a content type from the
 * extension, and sorts by path so that Find can use a binary search. Find and All both hand out
 * references into this one table.
 */
#include "webassets/webassets.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "webassets/webassets_table.hpp"

namespace veltrin::webassets {
namespace {

const std::vector<Asset>& Table() {
  static const std::vector<Asset> table = [] {
    std::vector<Asset> assets;
    assets.reserve(detail::kAssetCount);
    for (std::size_t i = 0; i < detail::kAssetCount; ++i) {
      std::string_view path = detail::kAssetPaths[i];
      // Paths and spans correspond by index alone, so they are paired here, before the sort
      // changes the order.
      const auto& span = veltrin_webassets_spans[i];
      assets.push_back(Asset{path, std::string_view(span.data, span.size), ContentTypeFor(path)});
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.path < b.path; });
    return assets;
  }();
  return table;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
      {".xml", "application/xml"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  // Only the last extension counts, so "app.js.map" is looked up as ".map".
  auto ext = path.substr(dot);
  for (const auto& [suffix, type] : kTypes) {
    if (text::EqualFoldASCII(ext, suffix)) {
      return type;
    }
  }
  return "application/octet-stream";
}

const Asset* Find(std::string_view path) {
  // Cutting comes first, so that "/?about=1" and a bare "?about=1" also reach the index page
  // below.
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  const auto& table = Table();
  auto it =
      std::lower_bound(table.begin(), table.end(), path, [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::span<const Asset> All() { return Table(); }

}  // namespace veltrin::webassets
