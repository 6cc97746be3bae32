/*
 * Turns the parts of an HTTP exchange (addresses, paths, request and response bodies) into short
 * readable text in which credentials and personal data give way to kExchangeMask.
 * newExchangeRedactor collects the known secrets with their encoded forms, and the
 * exchangeRedactor constructor builds them into a byte trie that the const methods then only read.
 * Free text goes through exchangeRedactor::text, which cleans it, replaces secrets, reduces markup
 * and applies the shared regular expressions in a fixed order. JSON is walked value by value, so
 * that a member's name can decide whether its value is masked at all. requestBody and responseBody
 * choose between these routes and cut the result to a byte limit.
 */
#include "quillon/exchange_capture_redact.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_map>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "core/build_settings.hpp"
#include "core/text.hpp"
#include "core/percent.hpp"
#include "web/html_entities.hpp"
#include "web/media_type.hpp"
#include "web/mime_sniff.hpp"

namespace veltrin::quillon {
namespace {

// The regular expressions used by the redaction, compiled together by patterns(). The members from
// url down to passport describe free text; privateKey and markup answer questions about names and
// tags.
struct Patterns {
  // Searched for inside a name that privateExchangeKey has already reduced to lower-case letters
  // and digits, hence no separators or capitals here: "X-Auth-Token" arrives as "xauthtoken" and
  // matches on "token".
  RE2 privateKey{
      "(?:authorization|credential|password|passwd|cookie|secret|token|apikey|privatekey|csrf|xsrf|snils|снилс|"
      "passport|паспорт|innnumber|inncode|taxid|taxnumber|socialsecurity|personalid|personaldata|dateofbirth|"
      "birthdate|birthplace|birthday|firstname|lastname|fullname|secondname|middlename|surname|patronymic|"
      "phonenumber|email|base64|binary|filecontent|scancontent|urlparam|querystring|queryparam|searchparam)"};
  // A letter has to follow the "<" at once or after one of "!?/", so a comparison such as "a < b"
  // is not taken for markup.
  RE2 markup{"<[!?/]?[A-Za-z]"};
  // Three shapes: an absolute http(s) address, a rooted path that has "?" or "#", and a bare query
  // such as "?id=5". A plain path like "/a/b" has nothing to strip and does not match.
  RE2 url{
      "(?i)https?://[^\\s<>\"'`]+"
      "|/[^\\s<>\"'`]*[?#][^\\s<>\"'`]+"
      "|\\?[a-z0-9%_-]+=[^\\s<>\"'`]+"};
  // The value runs to the end of the line, because cookies and authorization headers hold spaces,
  // commas and semicolons at which a shorter value pattern would stop.
  RE2 privateLine{
      "(?i)(?:\\b(?:proxy[-_ ]?)?authorization\\b|\\b(?:set[-_ ]?)?cookie\\b|\\b(?:x[-_ ]?)?auth\\b)"
      "[\"']?\\s*[:=][^\\r\\n]*"};
  // The Cyrillic words stand outside the "\b" group because RE2's "\b" knows only ASCII word
  // characters and finds no boundary between a space and a Cyrillic letter. The value is a quoted
  // string or runs to a space, comma, semicolon or angle bracket.
  RE2 privatePair{
      "(?i)(?:\\b(?:[a-z][a-z0-9_-]*[-_]?)?(?:token|secret|api[-_ ]?key|passwd|password|snils|passport|inn)\\b"
      "[\"']?\\s*[:=]\\s*"
      "|(?:СНИЛС|пароль|паспорт|токен|ИНН)\\s*[:=]\\s*)"
      "(?:\"[^\"]*\"|'[^']*'|[^\\s,;<>]+)"};
  // Catches a credential by its scheme word alone, where no header name stands before it.
  RE2 scheme{"(?i)\\b(?:bearer|basic)\\s+[A-Za-z0-9._+/=-]+"};
  // The first branch is a JSON Web Token, whose header begins with "eyJ", the base64 of an opening
  // brace and quote; its signature part may be empty. The second takes any run of 64 or more
  // base64 characters, so a SHA-256 digest in hex is masked too.
  RE2 opaque{"(?i)\\beyJ[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]+\\.[A-Za-z0-9_-]*|[A-Za-z0-9+/_=-]{64,}"};
  // Tests the form only: eleven digits in a row, or groups of 3-3-3-2 joined by hyphens or Unicode
  // spaces. maskPrivateText then asks validSNILS about each match.
  RE2 snils{"\\b(?:[0-9]{11}|[0-9]{3}[-\\p{Zs}]+[0-9]{3}[-\\p{Zs}]+[0-9]{3}[-\\p{Zs}]+[0-9]{2})\\b"};
  // Letters of any script: a Cyrillic mailbox or domain ("почта.рф") is as
  // personal as a Latin one; "xn--" names are the same domains as ASCII.
  RE2 email{"(?i)[\\p{L}\\p{N}._%+-]+@([\\p{L}\\p{N}.-]+\\.(?:xn--[a-z0-9-]+|\\p{L}{2,}))"};
  // A passport's series and number after the word that names it, in the
  // same clause ("паспорт серии 45 10 № 123456"): the digits from the first
  // to the last, with what joins them, are the number.
  RE2 namedPassport{
      "(?i)((?:паспорт[а-яё]*|passport[a-z]*)[^0-9\\r\\n.;!?]{0,40}?)"
      "([0-9](?:[0-9 \\t-]|№|серия|серии|номер|no\\.?)*[0-9])"};
  // A passport's series and number on their own: "4510 123456",
  // "45 10 123456", "4510 № 123456".
  RE2 passport{"\\b[0-9]{2} ?[0-9]{2}[ \\t]+(?:№[ \\t]*)?[0-9]{6}\\b"};
  // Matches wherever one of the free-text patterns above (from url on)
  // matches: a text in which it finds nothing leaves all of them unchanged.
  RE2 any{Any({&url, &privateLine, &privatePair, &scheme, &opaque, &snils, &email, &namedPassport, &passport})};

  // Joins the sources of the listed patterns into one alternation. It reads pattern() from members
  // of the same object, and members are initialised in declaration order, so a pattern has to be
  // declared above `any` before it can be listed there.
  static std::string Any(std::initializer_list<const RE2*> list) {
    std::string out;
    for (const RE2* re : list) {
      if (!out.empty()) out += '|';
      out += "(?:" + re->pattern() + ")";  // flags set inside a group end with it
    }
    return out;
  }
};

// Compiled on the first call and shared from then on, since building this many expressions for
// each text would be costly.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Names compared whole, because as substrings they would hit ordinary words: "inn" is in "inner",
// "file" in "profile". Write entries as privateExchangeKey leaves a name: lower case, no
// separators.
constexpr std::array<std::string_view, 24> kPrivateShortNames = {
    "fio",     "inn",     "key",   "auth",      "cert",      "file",       "head",        "ogrn",
    "files",   "phone",   "query", "xauth",     "инн",       "фио",        "mobile",      "params",
    "address", "headers", "огрн",  "signature", "telephone", "attachment", "attachments", "certificate",
};

// Elements that visibleExchangeMarkup drops with their content and without leaving a mask. Entries
// are lower case because they are compared with a lowered tag name.
constexpr std::array<std::string_view, 8> kSkippedElements = {"script", "style",  "textarea", "template",
                                                              "iframe", "object", "svg",      "form"};
// Both the opening and the closing tag of these give a line break, so "<p>a</p>" becomes "a"
// between two line feeds and neighbouring cells or paragraphs do not run together.
constexpr std::array<std::string_view, 9> kLineBreakElements = {"br", "p",  "div", "li", "title",
                                                                "td", "tr", "h1",  "h2"};

template <std::size_t N>
bool OneOf(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Replaces every match of `re` by fn(match), like a global replace whose
// replacement depends on the match.
template <typename Fn>
std::string ReplaceEach(const RE2& re, std::string_view s, Fn fn) {
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece m;
  const re2::StringPiece whole(s.data(), s.size());
  // The whole string is passed with a start offset, not the remaining tail, so that "\b" can still
  // look at the character before pos.
  while (pos <= s.size() && re.Match(whole, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t start = static_cast<std::size_t>(m.data() - s.data());
    const std::size_t end = start + m.size();
    out.append(s.substr(pos, start - pos));
    out += fn(std::string_view(m.data(), m.size()));
    // An empty match does not advance by itself: one byte is copied and stepped over, or the loop
    // would find the same match for ever.
    if (end == start) {
      if (end >= s.size()) {
        pos = s.size() + 1;
        break;
      }
      out.push_back(s[end]);
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < s.size()) out.append(s.substr(pos));
  return out;
}

// One mask for each match, whatever its length, so the output does not show how long the hidden
// value was.
std::string MaskEach(const RE2& re, std::string_view s) {
  return ReplaceEach(re, s, [](std::string_view) { return std::string(kExchangeMask); });
}

bool MarkupSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && (MarkupSpace(s.front()) || s.front() == '\f' || s.front() == '\v')) s.remove_prefix(1);
  while (!s.empty() && (MarkupSpace(s.back()) || s.back() == '\f' || s.back() == '\v')) s.remove_suffix(1);
  return s;
}

// Turns every invalid UTF-8 byte into U+FFFD and drops C0 controls other
// than tab, line feed and carriage return, DEL and the C1 controls
// (U+0080-U+009F). The patterns then see whole characters, so a value is
// not cut short by a stray byte.
std::string CleanText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if ((b >= 0x20 && b != 0x7F) || b == '\t' || b == '\n' || b == '\r') out.push_back(s[0]);
      s.remove_prefix(1);
      continue;
    }
    const text::Decoded d = text::DecodeRune(s);
    // The size tells a bad byte from a U+FFFD that the input itself contains, which is valid and
    // takes three bytes. Only one byte is consumed for a bad one, so decoding resumes at the next.
    if (d.rune == text::kRuneError && d.size == 1) {
      out.append("\xEF\xBF\xBD");
    } else if (d.rune > 0x9F) {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

// Looks at the digits alone, so "112-233-445 95" and "11223344595" are judged alike. Any count
// other than eleven is refused. For this number the weighted sum is
// 1*9+1*8+2*7+2*6+3*5+3*4+4*3+4*2+5*1 = 95, which equals the last two digits, so it is valid.
bool validSNILS(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.size() != 11) return false;
  int number = 0;  // the first nine digits
  int sum = 0;
  for (int i = 0; i < 9; ++i) {
    const int d = digits[static_cast<size_t>(i)] - '0';
    number = number * 10 + d;
    // The first digit weighs 9 and the ninth weighs 1.
    sum += d * (9 - i);
  }
  // The first numbers ever given (up to 001-001-998) have no check number:
  // their form alone names them.
  if (number <= 1001998) return true;
  // A sum below 100 is the check number itself. From 100 on it is the remainder by 101, with 100
  // written as 00: a sum of 205 gives 03, a sum of 201 leaves 100 and so gives 00.
  int check = sum;
  if (check >= 100) check = check % 101 == 100 ? 0 : check % 101;
  return check == (digits[9] - '0') * 10 + (digits[10] - '0');
}

// True for the host in settings::kFGISBase, for its parent domain where that is kept, and for
// subdomains of either. The list is worked out once, on the first call; maskPrivateText uses the
// answer to leave such mailboxes readable.
bool fgisMailDomain(std::string_view domain) {
  static const std::vector<std::string> own = [] {
    std::string_view host = settings::kFGISBase;
    if (const size_t scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
    // Cuts off a port or a path, leaving the bare host name.
    host = host.substr(0, std::min(host.find_first_of("/:"), host.size()));
    std::vector<std::string> out{text::ToLowerASCII(host)};
    // The organisation's domain above FGIS's host ("fsa.gov.ru" above
    // "fgis.fsa.gov.ru"), while it is more than a public suffix such as
    // "gov.ru" (two dots at least).
    if (const size_t dot = host.find('.'); dot != std::string_view::npos) {
      const std::string_view parent = host.substr(dot + 1);
      if (std::count(parent.begin(), parent.end(), '.') >= 2) out.push_back(text::ToLowerASCII(parent));
    }
    return out;
  }();
  const std::string lower = text::ToLowerASCII(domain);
  return std::any_of(own.begin(), own.end(), [&](const std::string& d) {
    // The character before the suffix has to be a dot: with "fsa.gov.ru" in the list,
    // "mail.fsa.gov.ru" passes and "notfsa.gov.ru" does not.
    return !d.empty() &&
           (lower == d || (lower.size() > d.size() && lower.ends_with(d) && lower[lower.size() - d.size() - 1] == '.'));
  });
}

// Decides by name alone whether a value is private. The name is reduced to its letters and digits
// in lower case, so "Date_Of-Birth" and "dateOfBirth" both become "dateofbirth"; then it is
// compared whole with kPrivateShortNames and searched for the privateKey words. Query parameters,
// path segments, JSON members, form fields and markup elements are all judged here, so a change
// reaches each of them. An empty name is not private.
bool privateExchangeKey(std::string_view name) {
  std::string normal;
  normal.reserve(name.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte is neither a letter nor a digit
      ++p;
      --left;
      continue;
    }
    p += n;
    left -= n;
    const auto cat = utf8proc_category(cp);
    // utf8proc numbers its five letter categories consecutively from LU to LO, which makes this
    // range test cover letters of every script.
    const bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
    if (!letter && cat != UTF8PROC_CATEGORY_ND) continue;
    utf8proc_uint8_t buf[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    normal.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  if (OneOf(normal, kPrivateShortNames)) return true;
  return RE2::PartialMatch(normal, patterns().privateKey);
}

// The limit counts bytes and includes the cut mark, so it must be at least as long as the mark:
// the subtraction below is unsigned.
std::string boundedExchangeText(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Room is left for the mark, then the cut moves back over UTF-8 continuation bytes (10xxxxxx) so
  // that no character is split. It moves only backwards, which keeps the result within the limit.
  std::size_t cut = limit - kExchangeCutMark.size();
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append(kExchangeCutMark);
  return text;
}

std::string stripExchangeURL(std::string_view address) {
  auto parsed = boost::urls::parse_uri_reference(address);
  if (!parsed) return std::string(kExchangeMask);
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  std::string out(u.buffer());
  // A bare query such as "?id=5" has nothing left after stripping; the mask shows that something
  // stood there.
  if (out.empty()) return std::string(kExchangeMask);
  return out;
}

// Finds the ">" that closes a tag, passing over those inside quoted attribute values, as in
// title="a>b". `from` has to lie inside the tag and outside any quotes. The result is npos when
// the tag never closes.
std::size_t exchangeMarkupTagEnd(std::string_view text, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Returns the position just after the closing tag of `name`, searching from pos, or the end of the
// text when there is none, so that an unclosed element hides everything after it. `lower` must be
// `text` in ASCII lower case with the same length, because offsets found in one are used in the
// other.
std::size_t skipExchangeMarkup(std::string_view text, std::string_view lower, std::size_t pos, std::string_view name) {
  std::string needle = "</";
  needle.append(name);
  while (pos <= lower.size()) {
    const std::size_t found = lower.find(needle, pos);
    if (found == std::string_view::npos) return text.size();
    const std::size_t after = found + needle.size();
    if (after >= text.size()) return text.size();
    const char c = text[after];
    // The name must end here: when "form" is skipped, "</format>" is not its closing tag and the
    // search goes on.
    if (MarkupSpace(c) || c == '>') {
      const std::size_t end = exchangeMarkupTagEnd(text, after);
      return end == std::string_view::npos ? text.size() : end + 1;
    }
    pos = after;
  }
  return text.size();
}

// Copies the text between tags and drops tags and comments. An element with a private name is
// replaced by the mask together with its content, so "<p>Hi</p><email>x</email>" gives "Hi"
// between line feeds and then the mask. Names are read from the lowered copy, text from the
// original.
std::string visibleExchangeMarkup(std::string_view text) {
  const std::string lower = text::ToLowerASCII(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, lt - pos));
    if (std::string_view(lower).substr(lt + 1, 3) == "!--") {
      const std::size_t end = lower.find("-->", lt + 4);
      // An unfinished comment, like an unfinished tag below, ends the output: what follows cannot
      // be told from markup.
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    const std::size_t gt = exchangeMarkupTagEnd(text, lt + 1);
    if (gt == std::string_view::npos) break;
    const std::string_view inside = TrimASCII(std::string_view(lower).substr(lt + 1, gt - lt - 1));
    const bool closing = !inside.empty() && inside.front() == '/';
    const bool self_closing = !inside.empty() && inside.back() == '/';
    std::string_view name = closing ? inside.substr(1) : inside;
    // Cuts the name at a space or slash, so "br/" gives "br". A namespace prefix stays in it:
    // "ns:email" is reduced to "nsemail" by privateExchangeKey and still counts as private.
    name = name.substr(0, std::min(name.size(), name.find_first_of(" \t\r\n/")));
    pos = gt + 1;

    // "head" is among the private short names, meant for data fields, but here it is the HTML
    // element that holds the title, so its content has to be walked.
    const bool is_private = name != "head" && privateExchangeKey(name);
    const bool skipped = OneOf(name, kSkippedElements);
    if (is_private || skipped) {
      // The matching closing tag is normally consumed with the content, so one met here stands
      // alone and leaves no mask.
      if (closing) continue;
      if (is_private) out.append(kExchangeMask);
      // A self-closing tag has no content; skipping from it would swallow text up to some later
      // closing tag.
      if (!self_closing) pos = skipExchangeMarkup(text, lower, pos, name);
      continue;
    }
    if (OneOf(name, kLineBreakElements)) out.push_back('\n');
  }
  // Entities are decoded last, so that "&lt;b&gt;" comes out as visible text and is not taken for
  // a tag above.
  return web::UnescapeHTML(out);
}

// The listed types are compared exactly, so the argument has to be lower case and without
// parameters.
bool binaryExchangeMedia(std::string_view media) {
  if (media.starts_with("image/") || media.starts_with("audio/") || media.starts_with("video/")) return true;
  constexpr std::array<std::string_view, 6> kBinary = {"application/octet-stream", "application/pdf",
                                                       "application/zip",          "application/gzip",
                                                       "application/x-gzip",       "application/pkcs7-signature"};
  return OneOf(media, kBinary);
}

// Lets through only the types listed, so that a header's own wording does not reach the output: "
// Text/HTML; charset=utf-8" gives "text/html", and a type not listed gives an empty string.
std::string safeExchangeMedia(std::string_view media) {
  media = media.substr(0, std::min(media.size(), media.find(';')));
  const std::string lower = text::ToLowerASCII(TrimASCII(media));
  constexpr std::array<std::string_view, 16> kSafe = {"text/csv",
                                                      "text/xml",
                                                      "text/html",
                                                      "text/plain",
                                                      "image/png",
                                                      "image/jpeg",
                                                      "image/tiff",
                                                      "application/pdf",
                                                      "application/xml",
                                                      "application/zip",
                                                      "application/gzip",
                                                      "application/json",
                                                      "application/xhtml+xml",
                                                      "application/octet-stream",
                                                      "application/problem+json",
                                                      "application/pkcs7-signature"};
  return OneOf(lower, kSafe) ? lower : std::string();
}

// The form a value takes in a query string, with a space as "+". newExchangeRedactor looks for it
// beside the plain value.
std::string queryEscapeComponent(std::string_view text) { return text::PercentEncode(text, {.spaceAsPlus = true}); }

// The form a value takes in a path segment, where the characters "$&+:=@" stay as they are.
std::string pathEscapeSegment(std::string_view text) { return text::PercentEncode(text, {.alsoPlain = "$&+:=@"}); }

// Builds the trie that secretAt walks. Empty strings go first, so that secrets_.empty() means
// there is nothing to look for. std::unique drops only neighbouring duplicates; others may remain
// after a sort by length, but they follow the same path and end in the same node.
exchangeRedactor::exchangeRedactor(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  secrets_ = std::move(secrets);
  // Node 0 is the root and is no node's child, which leaves index 0 free to mean "no child" in
  // root_ and in the next lists.
  nodes_.emplace_back();
  for (const auto& secret : secrets_) {
    std::uint32_t at = 0;
    for (const char ch : secret) {
      const auto c = static_cast<unsigned char>(ch);
      std::uint32_t child = 0;
      if (at == 0) {
        child = root_[c];
      } else {
        for (const auto& [byte, n] : nodes_[at].next) {
          if (byte == c) child = n;
        }
      }
      if (child == 0) {
        child = static_cast<std::uint32_t>(nodes_.size());
        // Growing nodes_ may move its elements, so the loop holds indexes and looks nodes_[at] up
        // again afterwards; a reference kept across this call would dangle.
        nodes_.emplace_back();
        if (at == 0) {
          root_[c] = child;
        } else {
          nodes_[at].next.emplace_back(c, child);
        }
      }
      at = child;
    }
    // A length other than zero marks the end of a secret; nodes that are only part of one keep
    // zero.
    nodes_[at].length = secret.size();
  }
}

// Length of the longest secret that begins at pos, or 0; pos must be within s. The walk goes on
// past a complete secret and remembers it: with "abc" and "abcdef" known, "abcdeX" fails at "X"
// and returns 3.
std::size_t exchangeRedactor::secretAt(std::string_view s, std::size_t pos) const {
  std::uint32_t at = root_[static_cast<unsigned char>(s[pos])];
  std::size_t longest = 0;
  while (at != 0) {
    if (nodes_[at].length != 0) longest = nodes_[at].length;
    if (++pos == s.size()) break;
    const auto c = static_cast<unsigned char>(s[pos]);
    std::uint32_t child = 0;
    for (const auto& [byte, n] : nodes_[at].next) {
      if (byte == c) {
        child = n;
        break;
      }
    }
    at = child;
  }
  return longest;
}

// At each position the longest secret that begins there is replaced (the
// first of the longest-first list), and scanning goes on after it.
std::string exchangeRedactor::replaceSecrets(std::string_view s) const {
  std::string out;
  if (secrets_.empty()) {
    out.assign(s);
    return out;
  }
  std::size_t done = 0;  // s[..done) is in out
  for (std::size_t i = 0; i < s.size();) {
    // root_ answers at once whether any secret starts with this byte, so secretAt is called only
    // where one may begin.
    const std::size_t n = root_[static_cast<unsigned char>(s[i])] ? secretAt(s, i) : 0;
    if (n == 0) {
      ++i;
      continue;
    }
    if (out.empty()) out.reserve(s.size());
    out.append(s.substr(done, i - done));
    out.append(kExchangeMask);
    i += n;
    done = i;
  }
  out.append(s.substr(done));
  return out;
}

// Applies the free-text patterns in order, from those that take the most text to those that take
// single values. Addresses are not reduced here, although `any` also reacts to them; text() does
// that before calling.
std::string maskPrivateText(std::string_view input) {
  const Patterns& p = patterns();
  std::string s(input);
  if (!RE2::PartialMatch(s, p.any)) return s;
  // Whole lines go first: in "Cookie: a=1; token=2" the pair pattern alone would leave "a=1".
  s = MaskEach(p.privateLine, s);
  // The named passport goes before the pairs: "паспорт: 4510 123456" would
  // otherwise lose only its first group to the pair's value.
  RE2::GlobalReplace(&s, p.namedPassport, "\\1" + std::string(kExchangeMask));
  // The name goes together with its value: "access_token=abc" leaves nothing but the mask.
  s = MaskEach(p.privatePair, s);
  s = MaskEach(p.scheme, s);
  s = MaskEach(p.opaque, s);
  // A number of SNILS form is one only when its check number fits: FGIS's
  // draft ids, protocol numbers and other ids of eleven digits stay.
  s = ReplaceEach(p.snils, s,
                  [](std::string_view m) { return validSNILS(m) ? std::string(kExchangeMask) : std::string(m); });
  s = MaskEach(p.passport, s);
  // FGIS's own addresses (its support's among them) are no one's personal
  // data; every other mailbox is.
  s = ReplaceEach(p.email, s, [&p](std::string_view m) {
    std::string domain;
    // ReplaceEach hands over only the whole match, so the address is matched again to get its
    // domain. Should that fail, the domain stays empty and the address is masked.
    RE2::FullMatch(re2::StringPiece(m.data(), m.size()), p.email, &domain);
    return fgisMailDomain(domain) ? std::string(m) : std::string(kExchangeMask);
  });
  return s;
}

std::string exchangeRedactor::text(std::string_view input) const {
  const Patterns& p = patterns();
  // Invalid bytes and control characters go before any secret is looked
  // for: dropped after the replacer, a control character could join the
  // pieces of a secret into a whole one ("tok\x01en" would come out as
  // "token"), and a pattern would stop at an invalid byte. The later steps
  // add neither.
  std::string s = CleanText(input);
  if (RE2::PartialMatch(s, p.markup)) {
    // Secrets are replaced before the markup is reduced as well: a secret
    // holding "<" would otherwise lose its tail as an unfinished tag, and
    // the rest of it would no longer be found.
    if (!secrets_.empty()) s = replaceSecrets(s);
    // Decoding entities can bring in control characters, so the reduced text is cleaned again.
    s = CleanText(visibleExchangeMarkup(s));
  }
  // Removing tags can join the pieces of a secret: "to<b>ken</b>" becomes "token" only now, so the
  // search is repeated on the final text.
  if (!secrets_.empty()) s = replaceSecrets(s);
  if (!RE2::PartialMatch(s, p.any)) return s;
  // Before the other patterns, so that an address loses its whole query and not only the pairs
  // whose names privatePair knows.
  s = ReplaceEach(p.url, s, [](std::string_view m) { return stripExchangeURL(m); });
  return maskPrivateText(s);
}

std::string exchangeRedactor::path(std::string_view decoded) const {
  // A secret may hold "/" and so span pieces: the replacer sees the whole
  // path before it is split.
  const std::string whole = replaceSecrets(CleanText(decoded));
  const std::string_view input = whole;
  std::string out;
  std::string previous;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const std::size_t slash = input.find('/', start);
    const std::string_view piece = input.substr(start, slash == std::string_view::npos ? slash : slash - start);
    std::string processed;
    // A segment after a private name is its value: in "/token/abc" the "abc" is masked whatever it
    // looks like.
    if (!first && privateExchangeKey(previous)) {
      processed = std::string(kExchangeMask);
    } else {
      processed = text(piece);
    }
    if (!first) out.push_back('/');
    out += processed;
    previous = std::move(processed);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return boundedExchangeText(std::move(out), kExchangePathLimit);
}

// Gathers what the redactor searches for: the credentials whatever their length, and query values
// chosen by length or name, each in its plain, query-escaped and path-escaped form.
exchangeRedactor newExchangeRedactor(const std::vector<std::string>& credentials, const exchangeQuery& query) {
  std::vector<std::string> collected = credentials;
  for (const auto& [name, values] : query) {
    const bool private_name = privateExchangeKey(name);
    for (const auto& value : values) {
      // Short values are taken only under a private name. Otherwise "page=10" would have every
      // "10" in the exchange masked, while a five-digit "inn" still has to be hidden. The length
      // is in bytes, so three Cyrillic letters already make six.
      if (value.size() >= 6 || (!value.empty() && private_name)) collected.push_back(value);
    }
  }
  std::vector<std::string> variants;
  // Three forms of each value, and three more when cleaning changes it.
  variants.reserve(collected.size() * 6);
  auto add = [&](const std::string& text) {
    variants.push_back(text);
    variants.push_back(queryEscapeComponent(text));
    variants.push_back(pathEscapeSegment(text));
  };
  for (const auto& text : collected) {
    add(text);
    // Free text is cleaned of control characters and invalid bytes before
    // the replacer runs; so are the secrets, for it to find them there.
    if (std::string clean = CleanText(text); clean != text) add(clean);
  }
  return exchangeRedactor(std::move(variants));
}

// Keeps the first `limit` bytes but counts them all, so that complete() can tell a body that was
// cut from one that fitted.
void exchangeResponsePrefix::Read(std::string_view chunk) {
  total += static_cast<int64_t>(chunk.size());
  if (data.size() < limit) data.append(chunk.substr(0, limit - data.size()));
}

bool exchangeResponsePrefix::complete() const {
  // The end is known either from eof or from a declared length equal to the bytes read; a negative
  // contentLength means none is known. With a limit of 100 and 150 bytes read, data holds only
  // 100, so the body is not complete even at eof.
  return !failed && (eof || (contentLength >= 0 && contentLength == total)) && total <= static_cast<int64_t>(limit);
}

// Redacts a decoded value into a new one. PreviewWriter::Write follows the same rules while
// writing text, so a change to one has to be made in the other.
json::Value exchangeRedactor::jsonValue(const json::Value& value, int depth) const {
  // Stops the recursion on deep nesting and puts a mark in place of what lies below.
  if (depth >= kExchangeJSONDepth) return json::Value(std::string(kExchangeDepthMark));
  switch (value.KindOf()) {
    case json::Kind::Null:
    case json::Kind::Bool: return value;
    case json::Kind::Number: {
      // A number can be personal too: 11223344595 has a valid SNILS check number. Its redaction is
      // no longer a number, so it is returned as a string; an unchanged one keeps its type.
      const std::string& digits = value.AsNumber()->Text();
      std::string redacted = text(digits);
      if (redacted != digits) return json::Value(std::move(redacted));
      return value;
    }
    case json::Kind::String: return json::Value(text(*value.AsString()));
    case json::Kind::Array: {
      json::Array out;
      out.reserve(value.AsArray()->size());
      for (const auto& el : *value.AsArray()) out.push_back(jsonValue(el, depth + 1));
      return json::Value(std::move(out));
    }
    case json::Kind::Object: break;
  }
  const Message& object = *value.AsObject();
  // Covers objects that carry a name and its value as two members: in {"name": "email", "value":
  // "x"} the word "value" says nothing, so the content of "name" decides.
  bool describesPrivate = false;
  for (std::string_view name : {"id", "name", "field", "alias"}) {
    const json::Value* v = object.Find(name);
    if (const std::string* s = v ? v->AsString() : nullptr; s && privateExchangeKey(*s)) describesPrivate = true;
  }
  Message out;
  for (const auto& member : object) {
    json::Value redacted;
    // The original member name is tested, and a private member is masked whole, without descending
    // into it.
    if (privateExchangeKey(member.name) || (describesPrivate && member.name == "value")) {
      redacted = json::Value(std::string(kExchangeMask));
    } else {
      redacted = jsonValue(member.value, depth + 1);
    }
    out.Set(text(member.name), std::move(redacted));
  }
  return json::Value(std::move(out));
}

namespace {

// Writes the redaction of a decoded value (jsonValue) as indented JSON with
// sorted members, as json::Encode of that redaction would, but redacts only
// what it writes and stops once the text is longer than `stop` bytes: the
// preview keeps no more. Member names repeat by the thousand in a reply and
// are redacted once per name.
class PreviewWriter {
 public:
  // Keeps a reference to the redactor, which therefore has to outlive the writer.
  PreviewWriter(const exchangeRedactor& r, std::size_t stop) : r_(r), stop_(stop) {}

  // Meant for one call per writer, as it moves the collected text out.
  std::string Take(const json::Value& v) {
    Write(v, 0);
    return std::move(out_);
  }

 private:
  struct Name {
    bool isPrivate;
    std::string redacted;
  };
  // is_transparent, together with std::equal_to<>, lets names_ be searched by string_view without
  // building a key.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Becomes true only once the text is longer than stop_, so boundedExchangeText, given the same
  // limit, is sure to cut it and add its mark. It is asked between members and elements, so the
  // last value written may run past the limit.
  bool Full() const { return out_.size() > stop_; }

  // The reference stays valid while more names are added, since unordered_map does not move its
  // elements on rehash. WriteObject depends on this: it holds pointers to names while nested
  // objects add theirs.
  const Name& NameOf(const std::string& name) {
    auto it = names_.find(std::string_view(name));
    if (it == names_.end()) it = names_.emplace(name, Name{privateExchangeKey(name), r_.text(name)}).first;
    return it->second;
  }

  void Newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
  }

  void String(std::string_view s) { json::EncodeString(out_, s, false); }

  void Write(const json::Value& v, int depth) {
    if (depth >= kExchangeJSONDepth) return String(kExchangeDepthMark);
    switch (v.KindOf()) {
      case json::Kind::Null: out_ += "null"; return;
      case json::Kind::Bool: out_ += *v.AsBool() ? "true" : "false"; return;
      case json::Kind::Number: {
        const std::string& digits = v.AsNumber()->Text();
        std::string redacted = r_.text(digits);
        if (redacted != digits) return String(redacted);
        out_ += digits;
        return;
      }
      case json::Kind::String: return String(r_.text(*v.AsString()));
      case json::Kind::Array: return WriteArray(*v.AsArray(), depth);
      case json::Kind::Object: return WriteObject(*v.AsObject(), depth);
    }
  }

  void WriteArray(const json::Array& array, int depth) {
    if (array.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& el : array) {
      // Leaves the bracket open on purpose: the text is already too long, and its end will be cut
      // off.
      if (Full()) return;
      if (!first) out_ += ',';
      first = false;
      Newline(static_cast<std::size_t>(depth) + 1);
      Write(el, depth + 1);
    }
    Newline(static_cast<std::size_t>(depth));
    out_ += ']';
  }

  void WriteObject(const Message& object, int depth) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    // The same rule as in jsonValue: a private word in one of these members makes "value" private.
    bool describesPrivate = false;
    for (std::string_view name : {"id", "name", "field", "alias"}) {
      const json::Value* v = object.Find(name);
      if (const std::string* s = v ? v->AsString() : nullptr; s && privateExchangeKey(*s)) describesPrivate = true;
    }
    struct Entry {
      const Name* name;
      const json::Member* member;
    };
    std::vector<Entry> entries;
    entries.reserve(object.size());
    for (const auto& member : object) entries.push_back({&NameOf(member.name), &member});
    // In byte order of the redacted names; of members whose names redact
    // alike the last one's value stands, as when they are set one by one.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name->redacted < b.name->redacted; });
    out_ += '{';
    bool first = true;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // The sort is stable, so among equal names the last entry is the object's last member; the
      // earlier ones are passed over without being redacted.
      if (i + 1 < entries.size() && entries[i + 1].name->redacted == entries[i].name->redacted) continue;
      if (Full()) return;
      const Entry& e = entries[i];
      if (!first) out_ += ',';
      first = false;
      Newline(static_cast<std::size_t>(depth) + 1);
      String(e.name->redacted);
      out_ += ": ";
      if (e.name->isPrivate || (describesPrivate && e.member->name == "value")) {
        String(kExchangeMask);
      } else {
        Write(e.member->value, depth + 1);
      }
    }
    Newline(static_cast<std::size_t>(depth));
    out_ += '}';
  }

  const exchangeRedactor& r_;
  const std::size_t stop_;
  std::string out_;
  std::unordered_map<std::string, Name, Hash, std::equal_to<>> names_;
};

}  // namespace

// On bytes that do not decode, ok is left unset and the text empty, and the caller chooses what to
// say. On success `text` is the redacted form, while `object` is the decoded message as it came,
// given only when the top level is an object.
exchangeRedactor::preview exchangeRedactor::jsonPreview(std::string_view bytes) const {
  preview result;
  auto decoded = decodeJSON(bytes);
  if (!decoded) return result;
  std::string t = PreviewWriter(*this, kExchangeTextLimit).Take(*decoded);
  if (t.ends_with('\n')) t.pop_back();
  result.text = boundedExchangeText(std::move(t), kExchangeTextLimit);
  // Moved out only after the writer has finished reading the decoded value.
  if (Message* object = decoded->AsObject()) result.object = std::move(*object);
  result.ok = true;
  return result;
}

namespace {

// Gives either the redacted preview or a sentence saying why there is none. The size is checked
// before decoding, so an oversized body is not parsed.
std::string JSONRequestText(const exchangeRedactor& r, std::string_view json) {
  if (json.empty()) return "Тело запроса отсутствует.";
  if (json.size() > kExchangeJSONBodyLimit) {
    return fmt::format("Запрос содержит {} байт JSON. Тело скрыто: превышен предел {} КиБ.", json.size(),
                       kExchangeJSONBodyLimit / 1024);
  }
  auto p = r.jsonPreview(json);
  if (!p.ok) return "Тело запроса скрыто: не удалось проверить JSON.";
  return std::move(p.text);
}

// The extension of a file name: from its last "." when no "/" or "\" comes
// after it.
std::string_view FileExtension(std::string_view name) {
  // "a.tar.gz" gives ".gz"; "dir.d/file" gives nothing, because its last dot belongs to the
  // directory.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

}  // namespace

// Describes a form without copying it: the "json" field is shown as a redacted preview, other
// fields only by their size in bytes, and files by type and size.
std::string exchangeRedactor::requestBody(const exchangeRequestContent& content) const {
  if (!content.form) return JSONRequestText(*this, content.json);
  std::vector<std::string> lines;
  for (const auto& [name, value] : content.fields) {
    const std::string n = text(name);
    // The name as received decides; its redacted form is only for display.
    if (privateExchangeKey(name)) {
      lines.push_back(fmt::format("Поле {}: {}.", n, kExchangeMask));
    } else if (name == "json") {
      lines.push_back(fmt::format("Поле {}:\n{}", n, JSONRequestText(*this, value)));
    } else {
      lines.push_back(fmt::format("Поле {}: {} байт.", n, value.size()));
    }
  }
  for (const auto& [name, upload] : content.files) {
    std::string line = "Файл в поле " + text(name);
    std::string_view declared = upload.ContentType;
    declared = declared.substr(0, std::min(declared.size(), declared.find(';')));
    std::string media = safeExchangeMedia(TrimASCII(declared));
    // When the declared type is not on the list, the type is taken from the file's extension. The
    // file name itself is not written out, since it may hold personal data.
    if (media.empty()) media = safeExchangeMedia(web::TypeByExtension(FileExtension(upload.Name)));
    if (!media.empty()) line += ", " + media;
    if (upload.Size > 0) line += fmt::format(", {} байт", upload.Size);
    line += ".";
    lines.push_back(std::move(line));
  }
  // Makes the text independent of the order in which fields and files are stored; field lines come
  // before file lines, as "П" sorts before "Ф".
  std::sort(lines.begin(), lines.end());
  std::string out = "Форма multipart/form-data.";
  for (const auto& line : lines) {
    out += "\n";
    out += line;
  }
  return boundedExchangeText(std::move(out), kExchangeTextLimit);
}

// Picks one of several readings of the stored prefix, in order: empty, complete JSON, JSON that
// cannot be shown, binary, and last markup or plain text. The decoded object is returned only with
// complete JSON.
exchangeRedactor::response exchangeRedactor::responseBody(const exchangeResponsePrefix& prefix,
                                                          std::string_view media) const {
  std::string_view bytes = text::TrimSpace(prefix.data);
  if (bytes.empty()) {
    // With nothing to show, an empty body is told from one whose reading broke off before its end.
    if (prefix.failed || (!prefix.eof && (prefix.contentLength < 0 || prefix.contentLength != prefix.total))) {
      return {"Тело ответа не прочитано полностью.", std::nullopt};
    }
    return {"Тело ответа отсутствует.", std::nullopt};
  }
  const bool complete = prefix.complete();
  const bool looksJSON = bytes.front() == '{' || bytes.front() == '[';
  // JSON is recognised by the media type or by its first character, so a reply with a wrong type
  // is still redacted by member names. It is tried only on a complete body, as a cut one would not
  // decode.
  if (complete && (media.find("json") != std::string_view::npos || looksJSON)) {
    if (auto p = jsonPreview(bytes); p.ok) return {std::move(p.text), std::move(p.object)};
  }
  // Text that starts like JSON but did not decode is not shown as plain text: without member names
  // to go by, private values in it could not be told from others.
  if (looksJSON) {
    const auto limit = static_cast<int64_t>(kExchangeJSONBodyLimit);
    if (prefix.total <= limit && prefix.contentLength <= limit) {
      return {"Тело скрыто: ответ содержит неполный или некорректный JSON.", std::nullopt};
    }
    return {fmt::format("Тело JSON скрыто: превышен предел {} КиБ.", kExchangeJSONBodyLimit / 1024), std::nullopt};
  }
  // A cut prefix may end inside a character. UTF-8 uses at most four bytes, so at most three can
  // be left over: "я" (D1 8F) cut after D1 needs one byte dropped. At least one byte is kept,
  // which bytes.front() below relies on.
  if (!complete && !text::ValidUTF8(bytes)) {
    for (std::size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop) {
      if (text::ValidUTF8(bytes.substr(0, bytes.size() - drop))) {
        bytes = bytes.substr(0, bytes.size() - drop);
        break;
      }
    }
  }
  if (!text::ValidUTF8(bytes) || bytes.find('\0') != std::string_view::npos ||
      binaryExchangeMedia(web::SniffMimeType(bytes.substr(0, 512)))) {
    return {"Двоичное тело ответа скрыто.", std::nullopt};
  }
  std::string visible;
  if (bytes.front() == '<' || media.find("html") != std::string_view::npos ||
      media.find("xml") != std::string_view::npos) {
    visible = visibleExchangeMarkup(bytes);
  } else {
    visible = std::string(bytes);
  }
  // "text::" is the namespace and "text(" the member function; a name before "::" is looked up
  // without regard to functions, so the two do not clash.
  std::string t(text::TrimSpace(text(visible)));
  if (t.empty()) return {"Ответ не содержит видимого текста.", std::nullopt};
  // Added before the final cut, so in a text over the limit the cut mark takes its place at the
  // end.
  if (!complete) t.append(kExchangePartialMark);
  return {boundedExchangeText(std::move(t), kExchangeTextLimit), std::nullopt};
}

}  // namespace veltrin::quillon
