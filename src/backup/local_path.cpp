/*
 * Decides whether a path sent by the server may name a file in the destination, and renders paths
 * for error messages. localPath stops at the first broken rule; refusal turns that rule into an
 * error and quotes the path through describePath, which therefore has to cope with overlong and
 * malformed input. An accepted path is returned unchanged: a name with a final dot is not refused
 * here, but hasFinalDot can detect it. No state is kept between calls.
 */
#include "backup/local_path.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/quote.hpp"
#include "core/text.hpp"

namespace veltrin::backup {

const std::string_view kRestoreNote =
    "Veltrin Harbrix v1\n"
    "В папке files находятся файлы, в пути которых есть имя с точкой на конце.\n"
    "При восстановлении на диске, который поддерживает такие имена, перенесите\n"
    "содержимое files в корень восстанавливаемой копии с сохранением структуры.\n"
    "В каждом имени файла и папки внутри files, которое заканчивается на ~,\n"
    "уберите ровно один последний символ ~. Все точки оставьте на месте.\n"
    "Например, files/config/example.vl..~ соответствует config/example.vl..\n"
    "Саму папку Veltrin-Dotted-Names в восстановленные данные не переносите.\n";

namespace {

Error refusal(std::string_view path, std::string_view reason) {
  return errors::New(fmt::format("недопустимый путь {}: {}", describePath(path), reason));
}

// Valid UTF-8, elements separated by "/", none of them empty, "." or "..".
bool validRelative(std::string_view path) {
  if (path == "." || !text::ValidUTF8(path)) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view elem = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    // A trailing slash is caught through this step: for "a/" start becomes 2, the size of the
    // path, where substr is still legal and gives an empty element that the next round refuses.
    start = slash + 1;
  }
}

// Testing single bytes is enough in UTF-8: the bytes of a multi-byte character are 0x80 or higher,
// so they can't equal an ASCII character listed here. "/" is absent because it separates elements.
bool forbiddenByte(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '|':
    case '?':
    case '*':
    case '\\':
    case '"': return true;
    default: return false;
  }
}

// Calls fn for each element of a "/"-separated path until it returns false.
template <typename Fn>
void eachElement(std::string_view path, Fn&& fn) {
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    if (!fn(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start))) return;
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

bool runeStart(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// A staging folder's or temporary ZIP's name, in any letter case (a
// destination may not tell case apart).
bool transientNameFolded(std::string_view elem) {
  if (elem.size() < kTransientPrefix.size() ||
      !text::EqualFold(elem.substr(0, kTransientPrefix.size()), kTransientPrefix)) {
    return false;
  }
  elem.remove_prefix(kTransientPrefix.size());
  // 30 is the 26 characters plus ".zip"; dropping the suffix lets one test serve both folders and
  // ZIPs. A name with 0, 1, 8 or 9 among the 26 is an ordinary one.
  if (elem.size() == 30 && text::EqualFold(elem.substr(26), ".zip")) elem.remove_suffix(4);
  return elem.size() == 26 && std::all_of(elem.begin(), elem.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

}  // namespace

Result<std::string> localPath(std::string_view serverPath) {
  if (serverPath.size() > kMaxPathBytes) return Fail(refusal(serverPath, "длина превышает 4096 байт"));
  if (!validRelative(serverPath)) {
    return Fail(refusal(serverPath, "нужен относительный путь UTF-8 без пустых частей, «.» и «..»"));
  }
  const std::string_view first = serverPath.substr(0, serverPath.find('/'));
  if (text::EqualFold(first, kDottedFolder)) return Fail(refusal(serverPath, "имя занято служебной папкой Harbrix"));
  if (transientNameFolded(first)) return Fail(refusal(serverPath, "имя занято временными файлами Harbrix"));
  for (const char c : serverPath) {
    if (forbiddenByte(static_cast<unsigned char>(c))) {
      return Fail(
          refusal(serverPath, fmt::format("запрещён символ {}", text::QuoteRune(static_cast<unsigned char>(c)))));
    }
  }
  std::string_view reason;
  eachElement(serverPath, [&](std::string_view elem) {
    // elem can't be empty here, as validRelative has passed, so back() has a byte to read. "..."
    // is refused while "a." gets through.
    if (elem.find_first_not_of('.') == std::string_view::npos) {
      reason = "имя состоит только из точек";
    } else if (elem.back() == ' ') {
      reason = "пробел в конце имени";
    } else if (windowsDevice(elem)) {
      reason = "зарезервированное имя устройства Windows";
    }
    return reason.empty();
  });
  if (!reason.empty()) return Fail(refusal(serverPath, reason));
  // What the destination's file systems still refuse: a name longer than they
  // can hold.
  eachElement(serverPath, [&](std::string_view elem) {
    // Counts bytes, not characters: 128 two-byte letters make 256 and are refused.
    if (elem.size() > kMaxNameBytes) reason = "имя не поддерживается системой";
    return reason.empty();
  });
  if (!reason.empty()) return Fail(refusal(serverPath, reason));
  return std::string(serverPath);
}

std::string describePath(std::string_view path) {
  constexpr size_t kWhole = 512, kHead = 192, kTail = 320;
  if (path.size() <= kWhole) return text::Quote(path);
  // A character is at most four bytes, so a cut moves by at most three.
  size_t head = kHead;
  for (int i = 0; i < 3 && head > 0 && !runeStart(path[head]); ++i) --head;
  // For 600 bytes the tail starts at 280. It moves forward while the head moves back, so a split
  // character is dropped instead of half shown; the bound of three steps keeps a long run of
  // continuation bytes in malformed input from eating the rest.
  size_t tail = path.size() - kTail;
  for (int i = 0; i < 3 && tail < path.size() && !runeStart(path[tail]); ++i) ++tail;
  std::string shortened(path.substr(0, head));
  shortened += "…";
  shortened += path.substr(tail);
  return text::Quote(shortened);
}

bool windowsDevice(std::string_view element) {
  // Every reserved name begins with one of these letters, and no other
  // character upper-cases to them.
  if (element.empty() || std::string_view("cCpPaAnNlL").find(element[0]) == std::string_view::npos) return false;
  // Traced for "com1 .txt": the cut at the first dot leaves "com1 ", the space goes, and "COM1"
  // matches below.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  // Every reserved name is short; letters that upper-case to ASCII take at
  // most three bytes each.
  if (base.size() > 24) return false;
  std::string upper;
  while (!base.empty()) {
    const text::Decoded d = text::DecodeRune(base);
    // Size 1 marks a byte that is not valid UTF-8, unlike a real U+FFFD, which takes three bytes.
    if (d.rune == text::kRuneError && d.size == 1) {
      upper += base[0];
    } else {
      text::AppendRune(upper, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.rune))));
    }
    base.remove_prefix(d.size);
  }
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const auto name : kNames) {
    if (upper == name) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(upper).substr(3);
  // The superscript digits take two bytes each in UTF-8, so they miss this one-byte test and are
  // compared whole below. "COM10" and a bare "COM" fail both.
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  return digit == "¹" || digit == "²" || digit == "³";
}

bool hasFinalDot(std::string_view path) { return path.ends_with('.') || path.find("./") != std::string_view::npos; }

}  // namespace veltrin::backup
