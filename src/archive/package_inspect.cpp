/*
 * Checks a ZIP package and gives back its manifest with that manifest's digest, or a refusal in
 * Russian that names the entry and the rule it breaks. The inspectPackage overloads lead into one
 * another: open the file, read the directory, judge the package. The judging walks the directory
 * for names, types and sizes, decodes the manifest through readManifest, hashes the listed files
 * through verifyZIPFile, and then looks for entries that the manifest does not explain and for
 * files that clash with folders. The order matters, because the later stages use the name index
 * and the types gathered by the first walk. The helpers at the top fold names as recipients' disks
 * do and word the refusals.
 */
#include "archive/package_inspect.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <utility>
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
using text::QuoteName;

// An empty kind is allowed and stands for a file without a stated kind.
bool knownKind(std::string_view kind) {
  return kind.empty() || kind == kKindScan || kind == kKindSignature || kind == kKindAttachment ||
         kind == kKindElectronic;
}

// One filled field is enough. readManifest refuses such a file, since these details may not arrive
// from outside.
bool hasLocalDetails(const Document& d) {
  return d.Local || d.SignedAt.has_value() || !d.SignedBy.empty() || !d.Thumbprint.empty() || !d.Format.empty();
}

// The length of the first JSON value of `text` (white space before it
// included), for text whose first value is known to parse.
size_t firstValueLength(std::string_view text) {
  // For {"a":"}"} x the result is 9: the brace at index 6 lies inside a string and is passed over,
  // and the one at index 8 brings the depth back to 0.
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && ws(text[i])) ++i;
  if (i == text.size()) return i;
  // A bare number or word has no closing mark, so it ends at white space or at the start of
  // another value: "12 {}" gives 2.
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    while (i < text.size() && !ws(text[i]) && text[i] != '{' && text[i] != '[' && text[i] != '"') ++i;
    return i;
  }
  // Both kinds of bracket share one counter, which is enough for text that parses. The first
  // character is an opener or a quote, so the depth is at least 1 when a closer outside a string
  // is met, and it cannot wrap below zero.
  size_t depth = 0;
  bool inString = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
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
  // Reached when the value does not close, which can happen for the broken JSON that manifestFault
  // passes in; the result still lies within the text.
  return text.size();
}

// Decodes manifest.json strictly. The object itself is judged first: only an
// object that decodes is refused for what follows it.
Status decodeManifest(std::string_view data, manifest& m) {
  // When the strict decode complains of trailing data, the first value is decoded alone. If that
  // fails too, its error is the one returned, so a wrong key is reported ahead of the text after
  // the object.
  auto s = json::Unmarshal(data, m, json::kStrict);
  if (s || !errors::Is(s.error(), json::ErrTrailingData)) return s;
  if (auto first = json::Unmarshal(data.substr(0, firstValueLength(data)), m, json::kStrict); !first) return first;
  return s;
}

// `path` mapped by utf8proc with `options`; a path that utf8proc refuses
// stands for itself (paths reach here valid UTF-8).
std::string mapped(std::string_view path, int options) {
  utf8proc_uint8_t* out = nullptr;
  // The length is passed explicitly, so the input needs no closing zero. On success utf8proc hands
  // over a buffer from malloc, which is why it goes back through free.
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(path.data()), static_cast<utf8proc_ssize_t>(path.size()),
                   &out, static_cast<utf8proc_option_t>(options));
  if (n < 0) return std::string(path);
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return text;
}

// Composed, then case folded (and composed again).
std::string folded(std::string_view path) {
  return mapped(path, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
}

// Each name of the path without the dots and spaces at its end, which
// Windows drops ("a.pdf. " is "a.pdf" there).
std::string withoutTrailingDots(std::string_view path) {
  // The slashes are copied as they stand, so the number of levels does not change: "a./b .pdf. "
  // becomes "a/b .pdf", with the space inside the name kept. A name of nothing but dots becomes
  // empty.
  std::string out;
  out.reserve(path.size());
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    std::string_view name =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    out += name;
    if (slash == std::string_view::npos) return out;
    out += '/';
    start = slash + 1;
  }
}

// The name that a path stands for on the disks of those who receive the
// set: composed, case folded and without the dots and spaces at the end of
// each of its names. Two paths of one key are one file on some disk
// (Windows, macOS), whatever each of them is on its own.
std::string sameFileKey(std::string_view path) { return withoutTrailingDots(folded(path)); }

// How two paths of one key differ, in words for the laboratory.
std::string sameFileReason(std::string_view a, std::string_view b) {
  // Expects two different paths with one sameFileKey, since the last answer is reached by
  // elimination. The cases go from the narrowest difference to the widest: Unicode form, letters,
  // trailing dots, both. "A.pdf" and "a.pdf." differ after folding and also after trimming, so
  // they get the last one, with the wording for case.
  const std::string ca = composedPath(a), cb = composedPath(b);
  if (ca == cb) return "записаны одними и теми же буквами, но в разных формах Юникода (составной и разложенной)";
  // Letters that differ in case alone fold to one another one by one; "ß"
  // and "ss", "ﬁ" and "fi" are the same only to disks that fold them whole.
  constexpr char kCase[] = "регистром букв";
  constexpr char kLetters[] = "буквами, которые некоторые диски считают одинаковыми (как «ß» и «ss» или «ﬁ» и «fi»)";
  if (folded(ca) == folded(cb)) {
    return fmt::format("различаются только {}", text::EqualFold(ca, cb) ? kCase : kLetters);
  }
  const std::string ta = withoutTrailingDots(ca), tb = withoutTrailingDots(cb);
  if (ta == tb) return "различаются только точками или пробелами в конце имени";
  return fmt::format("различаются только {} и точками или пробелами в конце имени",
                     text::EqualFold(ta, tb) ? kCase : kLetters);
}

// A path of a twin refusal is shown whole up to kWholeRunes code points.
// Longer, a pair is shown from the first name where the two part (the
// folders before it, the same in both, as "…/"), and what is still too long
// keeps its first and last kEdgeRunes and kAroundRunes either side of where
// the two first differ, the rest as "…": the reason and the remedy after the
// names then fit a problem's line whatever names the set holds.
constexpr size_t kWholeRunes = 80, kEdgeRunes = 24, kAroundRunes = 12;

// The pieces are views into `s`, which must outlive them; joined in order they give `s` again byte
// for byte.
std::vector<std::string_view> runesOf(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t size = text::DecodeRune(s).size;
    out.push_back(s.substr(0, size));
    s.remove_prefix(size);
  }
  return out;
}

// `at` is the index of the first difference and may equal the number of code points when one text
// is the beginning of the other. With 200 code points and `at` 100, the indexes 0 to 23, 88 to 111
// and 176 to 199 are kept, 72 in all, with "…" in the two gaps.
std::string keptAround(const std::vector<std::string_view>& runes, size_t at) {
  std::string out;
  if (runes.size() <= kWholeRunes) {
    for (std::string_view r : runes) out += r;
    return out;
  }
  auto kept = [&](size_t i) {
    return i < kEdgeRunes || i + kEdgeRunes >= runes.size() || (i + kAroundRunes >= at && i < at + kAroundRunes);
  };
  for (size_t i = 0; i < runes.size(); ++i) {
    if (kept(i)) {
      out += runes[i];
    } else if (kept(i - 1)) {
      out += "…";
    }
  }
  return out;
}

std::pair<std::string, std::string> shownTwins(std::string_view a, std::string_view b) {
  // One long path is enough to shorten the pair: both then start at the same folder level and can
  // still be compared by eye.
  if (text::CountRunes(a) <= kWholeRunes && text::CountRunes(b) <= kWholeRunes) return {std::string(a), std::string(b)};
  size_t start = 0;
  for (;;) {
    // Steps over a folder only when `b` has the same bytes up to and including the slash, so
    // `start` stays within `b` as well. The last name is never stepped over, even for two equal
    // paths.
    const size_t end = a.find('/', start);
    if (end == std::string_view::npos || b.substr(start, end + 1 - start) != a.substr(start, end + 1 - start)) break;
    start = end + 1;
  }
  const auto ra = runesOf(a.substr(start)), rb = runesOf(b.substr(start));
  size_t at = 0;
  while (at < ra.size() && at < rb.size() && ra[at] == rb[at]) ++at;
  const std::string lead = start > 0 ? "…/" : "";
  return {lead + keptAround(ra, at), lead + keptAround(rb, at)};
}

// The refusal of a package with more entries than it may hold.
std::string tooManyEntries(uint64_t count) {
  return fmt::format("в ZIP слишком много записей: {}, допустимо не больше 10 001", count);
}

// Two entries that fall together on a recipient's disk, named together.
std::string sameFileText(std::string_view earlier, std::string_view later) {
  // The reason is worked out without the folder's closing slash, which would otherwise count as a
  // difference, and from the full names rather than the shortened ones.
  auto bare = [](std::string_view name) {
    if (name.ends_with('/')) name.remove_suffix(1);
    return name;
  };
  const auto [first, second] = shownTwins(earlier, later);
  return fmt::format(
      "имена {} и {} {}, а на диске получателя комплекта это один и тот же файл; переименуйте один из них на сервере "
      "лаборатории",
      QuoteName(first), QuoteName(second), sameFileReason(bare(earlier), bare(later)));
}

// The refusal of a manifest's file that no regular entry has by its very
// name. An entry of the same letters in the other Unicode form looks like
// the file itself, so that is said.
std::string missingFileText(std::string_view path, const std::vector<zip::ZipEntry>& entries) {
  // Called once no regular entry has this name. An entry with exactly these bytes is passed over,
  // as its trouble is its type and not its Unicode form.
  const std::string composed = composedPath(path);
  for (const zip::ZipEntry& e : entries) {
    if (e.name == path || composedPath(e.name) != composed) continue;
    return fmt::format(
        "файл {} из {} записан в ZIP под именем {} из тех же букв, но в другой форме Юникода (составной или "
        "разложенной), а имена в {} и в ZIP должны совпадать в точности",
        QuoteName(path), kManifestFile, QuoteName(e.name), kManifestFile);
  }
  return fmt::format("в ZIP отсутствует файл {}", QuoteName(path));
}

// The first control character of valid UTF-8 `s` (U+0000 to U+001F, U+007F
// to U+009F).
std::optional<char32_t> firstControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return c;
    // In UTF-8 the characters U+0080 to U+009F are the byte C2 followed by their own value: C2 85
    // is U+0085. The bytes 80 to 9F are ordinary after other lead bytes, so they are judged only
    // after C2; U+00A0, written C2 A0, passes.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return next;
    }
  }
  return std::nullopt;
}

// The kind of a Unix special file, by the type bits of a mode.
std::string_view specialKind(uint32_t mode) {
  // The mask keeps the type bits and drops the permissions: 0120777 becomes 0120000, a symbolic
  // link.
  switch (mode & 0170000) {
    case 0120000: return "символическая ссылка";
    case 0060000: return "блочное устройство";
    case 0020000: return "символьное устройство";
    case 0010000: return "именованный канал";
    case 0140000: return "сокет";
    default: return "особый файл, а не обычный файл или папка";
  }
}

// Why a text of the manifest fails the text rule.
std::string textFault(std::string_view s) {
  // Meant for text that validManifestText has refused: the last answer is reached by elimination.
  if (s.empty()) return "не указан";
  if (text::HasControl(s)) return "содержит управляющий символ";
  return "начинается или кончается пробелом";
}

// Why `data`, a manifest that does not decode (`cause`), fails: not JSON,
// not an object, the first key the manifest does not have, or a value of
// another type than its key takes.
std::string manifestFault(std::string_view data, const Error& cause) {
  // These tables are consulted only after the strict decode has failed. They have to keep step
  // with the keys the decoder takes: a key it accepts but that is missing here would be blamed for
  // some other fault.
  static const std::set<std::string, std::less<>> top = {"number",   "title",          "version",   "files",
                                                         "sourceId", "protocolFields", "actPresent"};
  static const std::set<std::string, std::less<>> file = {"path",     "sha256",   "kind",       "signs", "local",
                                                          "signedAt", "signedBy", "thumbprint", "format"};
  static const std::set<std::string, std::less<>> field = {"key", "label", "group", "value"};
  // Only the first value is parsed, because text after the object is reported by readManifest
  // itself.
  auto value = json::Parse(data.substr(0, firstValueLength(data)));
  if (!value) return fmt::format("файл не является корректным JSON ({})", cause.Text());
  const json::Object* o = value->AsObject();
  if (o == nullptr) return "в файле должен быть объект JSON";
  auto unknown = [](const json::Object& obj, const std::set<std::string, std::less<>>& known) -> const std::string* {
    for (const auto& [key, _] : obj) {
      if (!known.contains(key)) return &key;
    }
    return nullptr;
  };
  if (const std::string* k = unknown(*o, top)) return fmt::format("неизвестный ключ {}", Quote(*k));
  auto inArray = [&](std::string_view arrayKey, const std::set<std::string, std::less<>>& known,
                     std::string_view where) -> std::string {
    const json::Value* v = o->Find(arrayKey);
    const json::Array* items = v ? v->AsArray() : nullptr;
    // A missing list, or a value that is no list, gives no answer here and falls through to the
    // message about a wrong type.
    if (items == nullptr) return {};
    for (const json::Value& item : *items) {
      const json::Object* obj = item.AsObject();
      if (obj == nullptr) continue;
      if (const std::string* k = unknown(*obj, known)) {
        return fmt::format("неизвестный ключ {} в {}", Quote(*k), where);
      }
    }
    return {};
  };
  if (auto s = inArray("files", file, "описании файла (files)"); !s.empty()) return s;
  if (auto s = inArray("protocolFields", field, "поле протокола (protocolFields)"); !s.empty()) return s;
  // No unknown key was found, so what is left is a value that does not fit its key; the decoder's
  // own text says which.
  return fmt::format("значение ключа не того типа ({})", cause.Text());
}

}  // namespace

// Pure ASCII has no composed or decomposed forms and skips utf8proc. Otherwise и followed by a
// combining breve (U+0438 U+0306) becomes the single й (U+0439).
std::string composedPath(std::string_view path) {
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(path);
  }
  return mapped(path, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

// The reverse of composedPath: й (U+0439) becomes U+0438 U+0306.
std::string decomposedPath(std::string_view path) {
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(path);
  }
  return mapped(path, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
}

// An empty result means that the path is valid. UTF-8 is checked first because firstControl relies
// on it, and emptiness before the first character is looked at. The path must come without a
// folder's closing slash, which would count as an empty name.
std::string packagePathFault(std::string_view path) {
  if (!text::ValidUTF8(path)) return "имя записано не в кодировке UTF-8";
  if (path.empty()) return "имя пустое";
  if (auto c = firstControl(path)) {
    return fmt::format(
        "в имени есть управляющий символ U+{:04X} (табуляция, перевод строки или другой непечатаемый знак)",
        static_cast<uint32_t>(*c));
  }
  if (path.find('\\') != std::string_view::npos) {
    return "в имени есть обратная косая черта «\\»: папки в ZIP разделяются только знаком «/»";
  }
  if (path.find(':') != std::string_view::npos) return "в имени есть двоеточие «:»";
  if (path.front() == '/') return "путь начинается с «/»: пути в комплекте отсчитываются от его начала";
  size_t start = 0;
  for (;;) {
    // Walks the names between slashes: "a//b" fails at its second name, and "a/../b" at "..". A
    // name such as "..a" is neither of the forbidden ones and passes.
    const size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (name.empty()) return "в пути есть пустое имя папки («//» или «/» в конце)";
    if (name == "..") return "путь выводит за пределы комплекта («..»)";
    if (name == ".") return "в пути есть имя «.»";
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

bool validPackagePath(std::string_view path) { return packagePathFault(path).empty(); }

Status validateProtocolFields(const std::vector<ProtocolField>& fields) {
  // Keys are compared byte by byte, so keys that differ only in case are two keys.
  std::unordered_set<std::string> seen;
  for (const ProtocolField& f : fields) {
    if (!validManifestText(f.Key)) {
      return Fail(
          fmt::format("некорректный или повторяющийся ключ поля протокола {}: {}", Quote(f.Key), textFault(f.Key)));
    }
    if (!seen.insert(f.Key).second) {
      return Fail(
          fmt::format("некорректный или повторяющийся ключ поля протокола {}: такой ключ уже есть", Quote(f.Key)));
    }
  }
  return {};
}

Result<manifest> readManifest(const zip::ZipReader& zip, const zip::ZipEntry& entry) {
  const std::string name(kManifestFile);
  const std::string tooLarge = fmt::format("слишком большой файл {}: больше 1 МиБ", name);
  // Refuses by the declared size before anything is unpacked. The reading below keeps its own
  // limit, so a declared size that is too small does not let a larger file through.
  if (entry.uncompressedSize > kMaxManifestSize) return Fail(tooLarge);
  auto in = zip.open(entry);
  if (!in) return Fail(in.error());
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxManifestSize) {
    // Reads up to one byte past the limit, which is enough to tell a full file from one that is
    // too large. At exactly 1 MiB the loop asks for 1 more byte: none means the end, one means a
    // refusal.
    size_t want = std::min<size_t>(sizeof buf, kMaxManifestSize + 1 - data.size());
    auto n = in->read(buf, want);
    if (!n) return Fail(errors::Wrap(n.error(), "чтение " + name));
    if (*n == 0) break;
    data.append(buf, *n);
  }
  if (data.size() > kMaxManifestSize) return Fail(tooLarge);

  manifest m;
  if (auto s = decodeManifest(data, m); !s) {
    // Kept apart from the other faults, because the object itself has decoded and manifestFault
    // would find nothing wrong with it.
    if (errors::Is(s.error(), json::ErrTrailingData)) {
      return Fail(fmt::format("лишние данные после {}: после объекта JSON идёт ещё текст", name));
    }
    return Fail(errors::WithCause(fmt::format("чтение {}: {}", name, manifestFault(data, s.error())), s.error()));
  }
  const std::string required = fmt::format("в {} обязательны номер, название, положительная версия и файлы", name);
  if (!validManifestText(m.Number)) return Fail(fmt::format("{}: номер (number) {}", required, textFault(m.Number)));
  if (!validManifestText(m.Title)) return Fail(fmt::format("{}: название (title) {}", required, textFault(m.Title)));
  if (m.Version <= 0) return Fail(fmt::format("{}: версия (version) равна {}", required, m.Version));
  if (m.Files.empty()) return Fail(fmt::format("{}: список файлов (files) пуст", required));
  // The key may be absent; when it is given, it must be at least 1.
  if (m.SourceID && *m.SourceID <= 0) {
    return Fail(fmt::format("sourceId в {} должен быть положительным, а указано {}", name, *m.SourceID));
  }
  if (m.Files.size() > kMaxManifestFiles) {
    return Fail(fmt::format("в {} указано слишком много файлов: {}, допустимо не больше 10 000", name, m.Files.size()));
  }
  if (auto s = validateProtocolFields(m.ProtocolFields); !s) return Fail(s.error());

  // Holds pointers into m.Files, so the list must not grow or be reordered until the signature
  // check below is done; that is why the sort comes last.
  std::unordered_map<std::string, const Document*> byPath;
  for (Document& f : m.Files) {
    if (hasLocalDetails(f))
      return Fail(fmt::format("входящий ZIP содержит локальные реквизиты подписи для {}", QuoteName(f.Path)));
    std::string fault = packagePathFault(f.Path);
    if (fault.empty() && f.Path == kManifestFile) fault = "это имя самого файла описания комплекта";
    // Catches equal bytes only. Paths that merely fall together on a recipient's disk are judged
    // in inspectPackage.
    if (fault.empty() && byPath.contains(f.Path)) fault = "файл с этим путём указан дважды";
    if (!fault.empty()) return Fail(fmt::format("путь {} в {}: {}", QuoteName(f.Path), name, fault));
    if (!isHex(f.SHA256, 64)) {
      return Fail(
          fmt::format("некорректная контрольная сумма SHA-256 для {}: нужно 64 шестнадцатеричных знака, а "
                      "указано {}",
                      QuoteName(f.Path), Quote(f.SHA256)));
    }
    if (!knownKind(f.Kind)) {
      return Fail(
          fmt::format("неизвестный тип файла {}: {}; допустимы scan, signature, attachment, electronic или "
                      "пустой тип",
                      QuoteName(f.Path), Quote(f.Kind)));
    }
    // Brought to lower case because verifyZIPFile compares digests as plain strings, where the
    // case of a letter would count.
    f.SHA256 = text::ToLowerASCII(f.SHA256);
    byPath.emplace(f.Path, &f);
  }
  // A second pass, since a signature may be listed before the file it signs. Its target must be in
  // the manifest, must not be itself and must not be another signature.
  for (const Document& f : m.Files) {
    if (f.Kind == kKindSignature) {
      auto it = byPath.find(f.Signs);
      if (f.Signs == f.Path || it == byPath.end() || it->second->Kind == kKindSignature) {
        return Fail(fmt::format("подпись {} должна ссылаться на другой файл комплекта, не являющийся подписью",
                                QuoteName(f.Path)));
      }
    } else if (!f.Signs.empty()) {
      return Fail(fmt::format("связь с подписываемым файлом допустима только для подписи: {}", QuoteName(f.Path)));
    }
  }
  // Sorted by the bytes of the path, so the order in which the manifest listed its files does not
  // reach what is returned or digested.
  std::sort(m.Files.begin(), m.Files.end(), [](const Document& a, const Document& b) { return a.Path < b.Path; });
  return m;
}

// Unpacks the entry, hashing it and passing the pieces to `sink` when there is one. It does not
// judge the result: the caller compares the size and the digest. A piece is a view into the buffer
// that the next read overwrites, so a sink must copy what it wants to keep.
Result<hashedEntry> readHashed(zip::ZipEntryStream& in, uint64_t claimed,
                               const std::function<Status(std::string_view)>& sink, size_t bufferSize) {
  sha256::Hasher hasher;
  hashedEntry seen;
  // One byte more than claimed is allowed, so that an entry that is too long shows itself without
  // being unpacked whole: with 10 claimed, a longer stream stops at 11, which differs from 10.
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

// Judges the size as well as the digest, so a directory that claims another size than the data has
// is refused even when the digest is right.
Status verifyZIPFile(const zip::ZipReader& zip, const zip::ZipEntry& entry, std::string_view expected) {
  auto in = zip.open(entry);
  if (!in)
    return Fail(
        errors::WithCause(fmt::format("открытие {}: {}", QuoteName(entry.name), in.error().Text()), in.error()));
  auto seen = readHashed(*in, entry.uncompressedSize);
  if (!seen) {
    return Fail(
        errors::WithCause(fmt::format("чтение {}: {}", QuoteName(entry.name), seen.error().Text()), seen.error()));
  }
  if (seen->size != entry.uncompressedSize || seen->sha256 != expected) {
    return Fail(fmt::format("размер или контрольная сумма файла {} не совпадают с указанными в {}",
                            QuoteName(entry.name), kManifestFile));
  }
  return {};
}

// A link at `path` is not followed. The ZIP is read from the descriptor opened here, and `file`
// stays open until the inspection has returned.
Result<InspectedPackage> inspectPackage(const std::string& path, const InspectRules& rules) {
  auto file = files::OpenRead(path, {.follow = false});
  if (!file) return Fail(errors::Wrap(file.error(), "открытие ZIP"));
  auto zip = zip::ZipReader::OpenDescriptor(file->fd(), path);
  if (!zip) return Fail(errors::Wrap(zip.error(), "открытие ZIP"));
  return inspectPackage(*zip, rules);
}

Result<std::vector<zip::ZipEntry>> packageDirectory(const zip::ZipReader& zip) {
  // The count declared by the ZIP is judged before the directory is read, so a huge one is refused
  // without building its list.
  if (zip.declaredEntries() > kMaxPackageEntries) return Fail(tooManyEntries(zip.declaredEntries()));
  auto read = zip.readDirectory();
  if (!read) return Fail(errors::Wrap(read.error(), "открытие ZIP"));
  return read;
}

Result<InspectedPackage> inspectPackage(const zip::ZipReader& opened, const InspectRules& rules) {
  auto read = packageDirectory(opened);
  if (!read) return Fail(read.error());
  return inspectPackage(opened, *read, rules);
}

// `directory` must be the one read from `opened`, as its entries are used to open the data. The
// steps stop at the first broken rule, so a package with several faults reports one of them.
Result<InspectedPackage> inspectPackage(const zip::ZipReader& opened, const std::vector<zip::ZipEntry>& directory,
                                        const InspectRules& rules) {
  const zip::ZipReader* zip = &opened;
  const std::vector<zip::ZipEntry>* entries = &directory;
  // Checked again here, because this overload may get its directory from a caller that did not go
  // through packageDirectory.
  if (entries->size() > kMaxPackageEntries) return Fail(tooManyEntries(entries->size()));
  if (rules.layout) {
    if (auto s = zip->checkLayout(*entries); !s) return Fail(errors::Wrap(s.error(), "открытие ZIP"));
  }

  // Entries by their name without the trailing "/" of a folder, and by the
  // name that a recipient's disk gives them (sameFileKey): a file whose
  // name falls together with another entry's would be one file with it
  // there. Folders that fall together only merge, and pass.
  std::unordered_map<std::string, size_t> byName;
  std::unordered_map<std::string, size_t> byKey;
  // Runs parallel to `entries`: each turn of the loop below either returns or adds one type, so at
  // entry i the types of the earlier ones are in place.
  std::vector<zip::ZipEntryType> types;
  types.reserve(entries->size());
  uint64_t unpacked = 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    const zip::ZipEntry& e = (*entries)[i];
    std::string_view name = e.name;
    // Takes off a single slash, so "a//" becomes "a/" and is then refused for its empty last name.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (std::string fault = packagePathFault(name); !fault.empty()) {
      return Fail(fmt::format("запись ZIP {}: {}", QuoteName(e.name), fault));
    }
    zip::ZipEntryType type = zip::zipEntryType(e);
    // The upper 16 bits of the attributes hold a Unix mode when the entry was made on Unix or
    // macOS. From another creator they may mean something else, so under this rule the type is
    // judged again without them, on a copy.
    if (type == zip::ZipEntryType::unsupported && rules.creatorTypesOnly && e.creatorSystem() != zip::kZipSystemUnix &&
        e.creatorSystem() != zip::kZipSystemMacOSX) {
      zip::ZipEntry plain = e;
      plain.externalAttributes &= 0xFFFF;
      type = zip::zipEntryType(plain);
    }
    // The index ignores the closing slash, so a file "a" and a folder "a/" collide here. Equal
    // spellings are reported as a repeat, different ones with both names.
    if (auto [it, fresh] = byName.emplace(std::string(name), i); !fresh) {
      const std::string& earlier = (*entries)[it->second].name;
      if (earlier == e.name) return Fail(fmt::format("запись ZIP {} повторяется", QuoteName(e.name)));
      const auto [later, first] = shownTwins(e.name, earlier);
      return Fail(fmt::format("запись ZIP {} повторяет запись {}", QuoteName(later), QuoteName(first)));
    }
    if (rules.names) {
      auto [it, fresh] = byKey.emplace(sameFileKey(name), i);
      // The stored index belongs to an earlier entry, so its type is known. Folders "Docs/" and
      // "docs/" may stand side by side; a file "DOCS" beside either is refused.
      if (!fresh && (type != zip::ZipEntryType::folder || types[it->second] != zip::ZipEntryType::folder)) {
        return Fail(sameFileText((*entries)[it->second].name, e.name));
      }
    }
    if (type == zip::ZipEntryType::folder && e.uncompressedSize != 0) {
      return Fail(fmt::format("каталог {} в ZIP содержит данные: у записи папки указан размер {} вместо 0",
                              QuoteName(e.name), e.uncompressedSize));
    }
    if (type == zip::ZipEntryType::unsupported) {
      return Fail(
          fmt::format("неподдерживаемый тип записи в ZIP {}: запись — {}; в комплекте допустимы только "
                      "файлы и папки",
                      QuoteName(e.name), specialKind(e.externalAttributes >> 16)));
    }
    // Subtracting from the limit avoids an overflow that adding the sizes could cause, and
    // `unpacked` never exceeds the limit, so the difference does not wrap. With a limit of 100 and
    // 90 used, 10 more pass and 11 do not.
    if (e.uncompressedSize > kMaxUnpackedSize - unpacked) {
      return Fail(
          fmt::format("допустимый размер распакованного ZIP превышен: вместе с записью {} файлы занимают "
                      "больше 4 ГиБ",
                      QuoteName(e.name)));
    }
    unpacked += e.uncompressedSize;
    types.push_back(type);
  }

  // Finds an entry by its exact name and gives null when there is none or when it is a folder, so
  // a folder cannot stand in for the manifest or for a listed file.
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
    if (!e) return Fail(missingFileText(f.Path, *entries));
    if (auto s = verifyZIPFile(*zip, *e, f.SHA256); !s) return Fail(s.error());
    listed.insert(f.Path);
    // Notes the folders above the file: "a/b/c.pdf" adds "a" and "a/b". They count as needed
    // whether or not the ZIP has entries for them.
    for (size_t slash = f.Path.find('/'); slash != std::string::npos; slash = f.Path.find('/', slash + 1)) {
      neededFolders.insert(f.Path.substr(0, slash));
    }
  }
  for (size_t i = 0; i < entries->size(); ++i) {
    const zip::ZipEntry& e = (*entries)[i];
    std::string_view name = e.name;
    if (name.ends_with('/')) name.remove_suffix(1);
    std::string key(name);
    // The manifest does not list itself, so it is excused by name; the lookup above has shown it
    // to be a regular file, and names are unique by now.
    if (key == kManifestFile || (types[i] == zip::ZipEntryType::regular && listed.contains(key))) continue;
    if (types[i] != zip::ZipEntryType::folder) {
      return Fail(fmt::format("в ZIP есть лишняя запись {}: этого файла нет в {}", QuoteName(e.name), kManifestFile));
    }
    // An empty folder, or one that leads to no listed file, is refused like an extra file.
    if (!neededFolders.contains(key)) {
      return Fail(
          fmt::format("в ZIP есть лишняя запись {}: в этой папке нет файлов из {}", QuoteName(e.name), kManifestFile));
    }
    // A folder's stored bytes are read as well: a deflated folder entry is
    // an empty stream that ends exactly at its compressed size, with nothing
    // hidden after it.
    if (auto s = verifyZIPFile(*zip, e, sha256::Hex("")); !s) return Fail(s.error());
  }
  // Folders often have no entry of their own in a ZIP, so the first walk could not compare them
  // with files. A file "Docs" beside "docs/a.pdf" is caught through this map.
  std::unordered_map<std::string, std::string> foldersByKey;
  if (rules.names) {
    for (const std::string& folder : neededFolders) foldersByKey.emplace(sameFileKey(folder), folder);
  }
  for (const Document& f : m->Files) {
    // The same spelling as file and folder is refused whatever the rules say: "a" and "a/b" are
    // two different entry names, so the first walk lets them pass.
    if (neededFolders.contains(f.Path)) {
      const std::string shown = shownTwins(f.Path, f.Path).first;
      return Fail(fmt::format("путь {} используется как файл и каталог: в комплекте есть и файл {}, и файлы в папке {}",
                              QuoteName(shown), QuoteName(shown), QuoteName(shown + "/")));
    }
    if (!rules.names) continue;
    // The exact match was ruled out just above, so the two spellings differ here and
    // sameFileReason has a difference to name.
    if (auto it = foldersByKey.find(sameFileKey(f.Path)); it != foldersByKey.end()) {
      const auto [file, folder] = shownTwins(f.Path, it->second);
      return Fail(
          fmt::format("путь {} используется как файл и каталог: имена файла {} и папки {} {}, а на диске "
                      "получателя комплекта это одно имя; переименуйте файл или папку на сервере лаборатории",
                      QuoteName(file), QuoteName(file), QuoteName(folder), sameFileReason(f.Path, it->second)));
    }
  }

  // Taken from the manifest as readManifest left it, with files sorted and digests in lower case,
  // so those differences in the received file do not change the result.
  auto digest = manifestDigest(*m);
  if (!digest) return Fail(digest.error());
  return InspectedPackage{std::move(*m), std::move(*digest)};
}

}  // namespace veltrin::archive
