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

// Names a laboratory's server gives files every day, from customers, dates
// and titles as people type them: quotes, "№", dashes, question marks and
// bars, a folder ending in a dot, a name without an extension, a trailing
// space, Windows device names, names of 255 bytes. Each with content of
// its own.
inline std::vector<PackageFile> laboratoryFiles() {
  std::string longName = "Протокол испытаний № 12 от 01.02.2026 г. ";
  while (longName.size() + 2 + 4 <= 255) longName += "я";
  if (longName.size() + 4 < 255) longName += "_";
  longName += ".pdf";  // 255 bytes
  const std::vector<std::string> names = {
      "Протокол №12 ООО \"Ромашка\".pdf",
      "Фото от 01.02.2026 г./образец 1.jpg",
      "Фото от 01.02.2026 г./" + longName,
      "Протокол №12 от 01.02.2026 г.",
      "Протокол №12 (что проверено?).pdf",
      "Протокол.pdf ",
      "pH|мутность.pdf",
      "Заявка <срочно> *2.pdf",
      "a.b/..c/...d/e..",
      "CON.pdf",
      "aux/акт.pdf",
      "NUL.jpg",
      "lpt1",
      "№",
      "—",
      "«»",
      longName,
  };
  std::vector<PackageFile> out;
  for (size_t i = 0; i < names.size(); ++i) {
    out.push_back({names[i], "%PDF файл " + std::to_string(i) + " " + std::string(i * 40, 'x'), "", ""});
  }
  return out;
}

// Pairs of names that one recipient's disk makes one file (letter case,
// letters folded whole, Unicode normalisation, dots and spaces at the end of
// a name, in a folder's name too), with how they differ as the refusal says
// it.
struct SameFilePair {
  std::string first;
  std::string second;
  std::string differ;
};

inline std::vector<SameFilePair> sameFilePairs() {
  return {
      {"Протокол.pdf", "ПРОТОКОЛ.pdf", "различаются только регистром букв"},
      {"Протокол.pdf", "Протокол.pdf ", "различаются только точками или пробелами в конце имени"},
      {"акт.pdf", "акт.pdf.", "различаются только точками или пробелами в конце имени"},
      {"\u0439.pdf", "\u0438\u0306.pdf",
       "записаны одними и теми же буквами, но в разных формах Юникода (составной и разложенной)"},
      {"Фото/1.jpg", "фото/1.jpg", "различаются только регистром букв"},
      {"Фото. /1.jpg", "Фото/1.jpg", "различаются только точками или пробелами в конце имени"},
      {"Отчёт", "ОТЧЁТ. ", "различаются только регистром букв и точками или пробелами в конце имени"},
      // Letters that only a whole case folding makes one: not letter case.
      {"Straße.pdf", "STRASSE.pdf",
       "различаются только буквами, которые некоторые диски считают одинаковыми (как «ß» и «ss» или «ﬁ» и «fi»)"},
      {"ﬁltr/1.jpg", "filtr/1.jpg",
       "различаются только буквами, которые некоторые диски считают одинаковыми (как «ß» и «ss» или «ﬁ» и «fi»)"},
  };
}

// Writes the package ZIP to `path`.
inline void writePackage(const std::string& path, const PackageSpec& spec) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << packageBytes(spec);
}

}  // namespace veltrin::fakes
