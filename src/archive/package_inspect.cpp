#include "archive/package_inspect.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/archive_folder.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

namespace {

using text::Quote;

bool knownKind(std::string_view kind) {
  return kind.empty() || kind == kKindScan || kind == kKindSignature || kind == kKindAttachment ||
         kind == kKindElectronic;
}

bool hasLocalDetails(const Document& d) {
  return d.Local || d.SignedAt.has_value() || !d.SignedBy.empty() || !d.Thumbprint.empty() || !d.Format.empty();
}

// The length of the first JSON value of `text` (white space before it
// included), for text whose first value is known to parse.
size_t firstValueLength(std::string_view text) {
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && ws(text[i])) ++i;
  if (i == text.size()) return i;
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    while (i < text.size() && !ws(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"') ++i;
    return i;
  }
  size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

// Decodes manifest.json strictly. The object itself is judged first: only an
// object that decodes is refused for what follows it.
Status decodeManifest(std::string_view data, manifest& m) {
  auto s = json::Unmarshal(data, m, json::kStrict);
  if (s || !errors::Is(s.error(), json::ErrTrailingData)) return s;
  if (auto first = json::Unmarshal(data.substr(0, firstValueLength(data)), m, json::kStrict); !first) return first;
  return s;
}

// The name a path stands for on a file system that ignores letter case and
// Unicode normalisation: NFC, then case folded (and composed again). Paths
// reach here valid UTF-8; one that utf8proc still refuses stands for itself.
std::string folded(std::string_view path) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(path.data()), static_cast<utf8proc_ssize_t>(path.size()),
                   &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) return std::string(path);
  std::string out(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return out;
}

}  // namespace

bool validPackagePath(std::string_view path) {
  if (path == "." || !text::ValidUTF8(path) || text::HasControl(path)) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view name =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool windowsSafePath(std::string_view path) {
  static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
    if (name.find_first_of("?*<>|\"") != std::string_view::npos) return false;
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    stem = text::ToLowerASCII(stem);
    if (std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices)) return false;
    if (stem.starts_with("com") || stem.starts_with("lpt")) {
      const std::string_view digit = std::string_view(stem).substr(3);
      if ((digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
          digit == "\u00b3") {
        return false;
      }
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

Status validateProtocolFields(const std::vector<ProtocolField>& fields) {
  std::unordered_set<std::string> seen;
  for (const ProtocolField& f : fields) {
    if (!validManifestText(f.Key) || !seen.insert(f.Key).second) {
      return Fail(fmt::format("некорректный или повторяющийся ключ поля протокола {}", Quote(f.Key)));
    }
  }
  return {};
}

Result<manifest> readManifest(const zip::ZipReader& zip, const zip::ZipEntry& entry) {
  const std::string name(kManifestFile);
  if (entry.uncompressedSize > kMaxManifestSize) return Fail(fmt::format("слишком большой файл {}", name));
  auto in = zip.open(entry);
  if (!in) return Fail(in.error());
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxManifestSize) {
    size_t want = std::min<size_t>(sizeof buf, kMaxManifestSize + 1 - data.size());
    auto n = in->read(buf, want);
    if (!n) return Fail(errors::Wrap(n.error(), "чтение " + name));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (data.size() > kMaxManifestSize) return Fail(fmt::format("слишком большой файл {}", name));

  manifest m;
  if (auto s = decodeManifest(data, m); !s) {
    if (errors::Is(s.error(), json::ErrTrailingData)) return Fail(fmt::format("лишние данные после {}", name));
    return Fail(errors::Wrap(s.error(), "чтение " + name));
  }
  if (!validManifestText(m.Number) || !validManifestText(m.Title) || m.Version <= 0 || m.Files.empty()) {
    return Fail(fmt::format("в {} обязательны номер, название, положительная версия и файлы", name));
  }
  if (m.SourceID && *m.SourceID <= 0) return Fail(fmt::format("sourceId в {} должен быть положительным", name));
  if (m.Files.size() > kMaxManifestFiles) return Fail(fmt::format("в {} указано слишком много файлов", name));
  if (auto s = validateProtocolFields(m.ProtocolFields); !s) return Fail(s.error());

  std::unordered_map<std::string, const Document*> byPath;
  for (Document& f : m.Files) {
    if (hasLocalDetails(f))
      return Fail(fmt::format("входящий ZIP содержит локальные реквизиты подписи для {}", Quote(f.Path)));
    if (!validPackagePath(f.Path) || f.Path == kManifestFile || byPath.contains(f.Path)) {
      return Fail(fmt::format("некорректный или повторяющийся путь в {}: {}", name, Quote(f.Path)));
    }
    if (!isHex(f.SHA256, 64)) return Fail(fmt::format("некорректная контрольная сумма SHA-256 для {}", Quote(f.Path)));
    if (!knownKind(f.Kind)) return Fail(fmt::format("неизвестный тип файла {}: {}", Quote(f.Path), Quote(f.Kind)));
    f.SHA256 = text::ToLowerASCII(f.SHA256);
    byPath.emplace(f.Path, &f);
  }
  for (const Document& f : m.Files) {
    if (f.Kind == kKindSignature) {
      auto it = byPath.find(f.Signs);
      if (f.Signs == f.Path || it == byPath.end() || it->second->Kind == kKindSignature) {
        return Fail(
            fmt::format("подпись {} должна ссылаться на другой файл комплекта, не являющийся подписью", Quote(f.Path)));
      }
    } else if (!f.Signs.empty()) {
      return Fail(fmt::format("связь с подписываемым файлом допустима только для подписи: {}", Quote(f.Path)));
    }
  }
  std::sort(m.Files.begin(), m.Files.end(), [](const Document& a, const Document& b) { return a.Path < b.Path; });
  return m;
}

Result<hashedEntry> readHashed(zip::ZipEntryStream& in, uint64_t claimed,
                               const std::function<Status(std::string_view)>& sink, size_t bufferSize) {
  sha256::Hasher hasher;
  hashedEntry seen;
  const uint64_t limit = claimed + 1;
  std::vector<char> buf(bufferSize);
  while (seen.size < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - seen.size));
    auto n = in.read(buf.data(), want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    const std::string_view chunk(buf.data(), *n);
    hasher.Update(chunk);
    if (sink) {
      if (auto s = sink(chunk); !s) return Fail(s.error());
    }
    seen.size += *n;
  }
  seen.sha256 = sha256::ToHex(hasher.Finish());
  return seen;
}

Status verifyZIPFile(const zip::ZipReader& zip, const zip::ZipEntry& entry, std::string_view expected) {
  auto in = zip.open(entry);
  if (!in)
    return Fail(errors::WithCause(fmt::format("открытие {}: {}", Quote(entry.name), in.error().Text()), in.error()));
  auto seen = readHashed(*in, entry.uncompressedSize);
  if (!seen) {
    return Fail(errors::WithCause(fmt::format("чтение {}: {}", Quote(entry.name), seen.error().Text()), seen.error()));
  }
  if (seen->size != entry.uncompressedSize || seen->sha256 != expected) {
    return Fail(fmt::format("размер или контрольная сумма файла {} не совпадают", Quote(entry.name)));
  }
  return {};
}

Result<InspectedPackage> inspectPackage(const std::string& path, const InspectRules& rules) {
  auto file = files::OpenRead(path, {.follow = false});
  if (!file) return Fail(errors::Wrap(file.error(), "открытие ZIP"));
  auto zip = zip::ZipReader::OpenDescriptor(file->fd(), path);
  if (!zip) return Fail(errors::Wrap(zip.error(), "открытие ZIP"));
  return inspectPackage(*zip, rules);
}

Result<InspectedPackage> inspectPackage(const zip::ZipReader& opened, const InspectRules& rules) {
  const zip::ZipReader* zip = &opened;
  if (zip->declaredEntries() > kMaxPackageEntries) return Fail("в ZIP слишком много записей");
  auto entries = zip->readDirectory();
  if (!entries) return Fail(errors::Wrap(entries.error(), "открытие ZIP"));
  if (rules.layout) {
    if (auto s = zip->checkLayout(*entries); !s) return Fail(errors::Wrap(s.error(), "открытие ZIP"));
  }

  // Entries by their name without the trailing "/" of a folder, and the
  // same names folded: two names that one file system keeps in one place
  // (letter case, Unicode normalisation) are one name here as well.
  std::unordered_map<std::string, size_t> byName;
  std::unordered_map<std::string, size_t> byFolded;
  std::vector<zip::ZipEntryType> types;
  types.reserve(entries->size());
  uint64_t unpacked = 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    const zip::ZipEntry& e = (*entries)[i];
    std::string_view name = e.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!validPackagePath(name) || !byName.emplace(std::string(name), i).second ||
        (rules.names && (!windowsSafePath(name) || !byFolded.emplace(folded(name), i).second))) {
      return Fail(fmt::format("некорректный или повторяющийся путь в ZIP {}", Quote(e.name)));
    }
    zip::ZipEntryType type = zip::zipEntryType(e);
    if (type == zip::ZipEntryType::unsupported && rules.creatorTypesOnly && e.creatorSystem() != zip::kZipSystemUnix &&
        e.creatorSystem() != zip::kZipSystemMacOSX) {
      zip::ZipEntry plain = e;
      plain.externalAttributes &= 0xFFFF;
      type = zip::zipEntryType(plain);
    }
    if (type == zip::ZipEntryType::folder && e.uncompressedSize != 0) {
      return Fail(fmt::format("каталог {} в ZIP содержит данные", Quote(e.name)));
    }
    if (type == zip::ZipEntryType::unsupported)
      return Fail(fmt::format("неподдерживаемый тип записи в ZIP {}", Quote(e.name)));
    if (e.uncompressedSize > kMaxUnpackedSize - unpacked) return Fail("допустимый размер распакованного ZIP превышен");
    unpacked += e.uncompressedSize;
    types.push_back(type);
  }

  auto regular = [&](std::string_view name) -> const zip::ZipEntry* {
    auto it = byName.find(std::string(name));
    if (it == byName.end() || types[it->second] != zip::ZipEntryType::regular) return nullptr;
    return &(*entries)[it->second];
  };
  const zip::ZipEntry* manifestEntry = regular(kManifestFile);
  if (!manifestEntry) return Fail(fmt::format("в ZIP отсутствует файл {}", kManifestFile));
  auto m = readManifest(*zip, *manifestEntry);
  if (!m) return Fail(m.error());

  std::unordered_set<std::string> listed, neededFolders;
  for (const Document& f : m->Files) {
    const zip::ZipEntry* e = regular(f.Path);
    if (!e) return Fail(fmt::format("в ZIP отсутствует файл {}", Quote(f.Path)));
    if (auto s = verifyZIPFile(*zip, *e, f.SHA256); !s) return Fail(s.error());
    listed.insert(f.Path);
    for (size_t slash = f.Path.find('/'); slash != std::string::npos; slash = f.Path.find('/', slash + 1)) {
      neededFolders.insert(f.Path.substr(0, slash));
    }
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const zip::ZipEntry& e = (*entries)[i];
    std::string_view name = e.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    std::string key(name);
    if (key == kManifestFile || (types[i] == zip::ZipEntryType::regular && listed.contains(key))) continue;
    if (types[i] != zip::ZipEntryType::folder || !neededFolders.contains(key)) {
      return Fail(fmt::format("в ZIP есть лишняя запись {}", Quote(e.name)));
    }
    // A folder's stored bytes are read as well: a deflated folder entry is
    // an empty stream that ends exactly at its compressed size, with nothing
    // hidden after it.
    if (auto s = verifyZIPFile(*zip, e, sha256::Hex("")); !s) return Fail(s.error());
  }
  std::unordered_set<std::string> foldedFolders;
  if (rules.names) {
    for (const std::string& folder : neededFolders) foldedFolders.insert(folded(folder));
  }
  for (const Document& f : m->Files) {
    if (neededFolders.contains(f.Path) || (rules.names && foldedFolders.contains(folded(f.Path)))) {
      return Fail(fmt::format("путь {} используется как файл и каталог", Quote(f.Path)));
    }
  }

  auto digest = manifestDigest(*m);
  if (!digest) return Fail(digest.error());
  return InspectedPackage{std::move(*m), std::move(*digest)};
}

}  // namespace veltrin::archive
