// Packages as the laboratory server sends them: a ZIP of the set's files
// (deflated) followed by its manifest.json. Used by the store's tests and by
// the fake archive server.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::fakes {

struct PackageFile {
  std::string path;
  std::string content;
  std::string kind;
  std::string signs;
};

struct PackageSpec {
  std::string number = "12";
  std::string title = "Протокол испытаний";
  int64_t version = 1;
  std::optional<int64_t> sourceId;
  std::vector<PackageFile> files = {{"protocol.pdf", "%PDF protocol", "", ""}};
  std::vector<std::pair<std::string, std::string>> fields;  // protocol fields: key, value
};

// The manifest of `spec` as an open JSON object.
inline json::Object packageManifest(const PackageSpec& spec) {
  json::Object m;
  m.Set("number", spec.number);
  m.Set("title", spec.title);
  m.Set("version", spec.version);
  json::Array files;
  for (const auto& f : spec.files) {
    json::Object o;
    o.Set("path", f.path);
    o.Set("sha256", sha256::Hex(f.content));
    if (!f.kind.empty()) o.Set("kind", f.kind);
    if (!f.signs.empty()) o.Set("signs", f.signs);
    files.push_back(std::move(o));
  }
  m.Set("files", std::move(files));
  if (!spec.fields.empty()) {
    json::Array fields;
    for (const auto& [k, v] : spec.fields) {
      json::Object o;
      o.Set("key", k);
      o.Set("label", k);
      o.Set("group", "");
      o.Set("value", v);
      fields.push_back(std::move(o));
    }
    m.Set("protocolFields", std::move(fields));
  }
  if (spec.sourceId) m.Set("sourceId", *spec.sourceId);
  return m;
}

// The package ZIP of `spec` (files deflated, then manifest.json) as bytes.
inline std::string packageBytes(const PackageSpec& spec) {
  std::string bytes;
  zip::ZipWriter zip([&](std::string_view chunk) -> Status {
    bytes.append(chunk);
    return {};
  });
  // Writing into memory cannot fail, and a writer refusing a test's names
  // shows as a package the store refuses.
  for (const auto& f : spec.files) (void)zip.add(f.path, zip::kZipDeflated, f.content);
  (void)zip.add("manifest.json", zip::kZipDeflated, json::Encode(json::Value(packageManifest(spec))));
  (void)zip.close();
  return bytes;
}

// Writes the package ZIP to `path`.
inline void writePackage(const std::string& path, const PackageSpec& spec) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << packageBytes(spec);
}

}  // namespace veltrin::fakes
