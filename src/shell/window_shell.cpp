/*
 * Answers desktop requests without a desktop, and sorts and shortens URLs. The Shell methods here
 * return failures, except the folder dialog. The two URL functions share one scheme parser, whose
 * empty result means no usable scheme.
 */
#include "shell/window_shell.hpp"

#include "core/text.hpp"

namespace veltrin::shell {
namespace {

std::string_view SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = url.substr(0, colon);
  for (char c : scheme) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return {};
  }
  return scheme;
}

}  // namespace

Status Shell::OpenFolder(std::string_view path) {
  return Fail("папка " + std::string(path) + " не открывается: у этого окна нет файлового менеджера");
}

Status Shell::CopyText(std::string_view) { return Fail("буфер обмена недоступен: у этого окна нет рабочего стола"); }

// Succeeds with an empty string instead of failing, so callers must handle an empty path.
Result<std::string> Shell::FolderDialog(const FolderDialogOptions&) { return std::string(); }

Result<std::string> Shell::ReadClipboardText() {
  return Fail("буфер обмена недоступен: у этого окна нет рабочего стола");
}

bool IsExternalAddress(std::string_view url) {
  std::string scheme = text::ToLowerASCII(SchemeOf(url));
  if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") return false;
  // Unsigned, because UTF-8 bytes above 0x7f could be negative as plain char and fail the 0x20
  // test.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;  // no spaces or control characters in an address
  }
  // A listed scheme implies a colon was found, so this offset stays within the URL.
  std::string rest(url.substr(scheme.size() + 1));
  if (scheme == "http" || scheme == "https") return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/';
  return !rest.empty();
}

std::string AddressForLog(std::string_view url) {
  std::string_view scheme = SchemeOf(url);
  if (scheme.empty()) return {};
  std::string out = text::ToLowerASCII(scheme) + ":";
  std::string_view rest = url.substr(scheme.size() + 1);
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The last '@' counts, so user info containing another '@' is dropped whole.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return out + "//" + std::string(authority);
}

}  // namespace veltrin::shell
