// Packages as the laboratory server sends them, and an archive folder to
// import them into, for the store's tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_folder.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::archive::testing {

// Writes `content` to the file at `path`, replacing what is there.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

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

// Writes the package ZIP (files deflated, then manifest.json) to `path`.
inline void writePackage(const std::string& path, const PackageSpec& spec) {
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

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  zip::ZipWriter zip(zip::fileOutput(fd, path));
  for (const auto& f : spec.files) (void)zip.add(f.path, zip::kZipDeflated, f.content);
  (void)zip.add("manifest.json", zip::kZipDeflated, json::Encode(json::Value(std::move(m))));
  (void)zip.close();
  ::close(fd);
}

inline std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every name under `dir` that starts with `prefix`, at any depth.
inline std::vector<std::string> namesStartingWith(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path().string());
  }
  return out;
}

// A local signature as the store keeps it beside a set:
// local-signatures/<sigId>/signature.sig and record.json.
struct LocalSignatureSpec {
  std::string signs = "protocol.pdf";
  std::string thumbprint = "0123456789ABCDEF0123456789ABCDEF01234567";
  std::string format;
  std::string signedBy = "Иванов И. И.";
  std::string signedAt = "2026-03-01T10:00:00Z";
  std::string bytes = "detached signature bytes";
};

// sigId: SHA-256 of path, NUL, thumbprint (and NUL, format when there is one).
inline std::string localSignatureId(const LocalSignatureSpec& s) {
  std::string input = s.signs + std::string(1, '\0') + s.thumbprint;
  if (!s.format.empty()) input += std::string(1, '\0') + s.format;
  return sha256::Hex(input);
}

// The record as the store writes it; `edit` may change it before it is written.
inline json::Object localSignatureRecord(const LocalSignatureSpec& s) {
  json::Object o;
  o.Set("path", "local-signatures/" + localSignatureId(s) + "/signature.sig");
  o.Set("sha256", sha256::Hex(s.bytes));
  o.Set("kind", "signature");
  o.Set("signs", s.signs);
  o.Set("local", true);
  o.Set("signedAt", s.signedAt);
  o.Set("signedBy", s.signedBy);
  o.Set("thumbprint", s.thumbprint);
  if (!s.format.empty()) o.Set("format", s.format);
  return o;
}

// Writes the local signature into the set's folder under `folderName` (its
// sigId unless given); gives the folder name.
inline std::string writeLocalSignature(const std::string& setFolder, const LocalSignatureSpec& s,
                                       std::optional<json::Object> record = std::nullopt,
                                       std::string folderName = {}) {
  if (folderName.empty()) folderName = localSignatureId(s);
  const std::string folder = setFolder + "/local-signatures/" + folderName;
  std::filesystem::create_directories(folder);
  writeFile(folder + "/signature.sig", s.bytes);
  writeFile(folder + "/record.json",
            json::Encode(json::Value(record ? std::move(*record) : localSignatureRecord(s)), {.trailing_newline = true}));
  return folderName;
}

}  // namespace veltrin::archive::testing
