/*
 * Parses JSON text into Values, checks it, cuts it into raw slices and writes Values back as text;
 * reads with a byte limit come last. Parse and Validate drive Boost.JSON's event parser, the first
 * with a Decoder that builds the tree, the second with a Checker that keeps nothing. When the
 * parser refuses a text, Parse tries once more with a changed copy of the same length, if
 * ParserCopy finds something to change, and takes number texts from the original. ArrayElements
 * and ObjectMembers scan the text themselves and check no grammar, so they need text that is
 * already known to be valid JSON.
 */
#include "core/json_codec.hpp"

#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <cstring>
#include <istream>
#include <optional>

#include <fmt/format.h>

#include "core/files.hpp"

namespace veltrin::json {

const Error ErrEndOfInput("json: no value in input (unexpected end of input)");
const Error ErrTrailingData("после JSON получены лишние данные");
const Error ErrTooDeep("json: exceeded max depth");

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (Go's utf8.DecodeRune then reports RuneError of width 1).
std::size_t RuneLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  std::size_t n = s.size() - i;
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0x80..0xBF only continue a sequence, and C0 and C1 could only start an overlong form of an
  // ASCII character.
  if (c < 0xC2) return 0;
  // The length is tested before the byte is read, so a sequence cut off by the end of `s` gives 0
  // instead of a read past it.
  auto cont = [&](std::size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would
    // encode a surrogate, U+D800..U+DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
    if (b(1) < lo || b(1) > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (n < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF, the last code point.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
    if (b(1) < lo || b(1) > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Each byte that starts no valid sequence becomes U+FFFD.
void ReplaceInvalidUTF8(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  // A string of ASCII alone returns here, before a copy is made.
  if (i == s.size()) return;
  std::string out(s, 0, i);
  while (i < s.size()) {
    std::size_t n = RuneLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so E2 82 41 becomes two U+FFFD and then "A": neither E2 nor
      // 82 starts a valid sequence there.
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  s = std::move(out);
}

// The value of the four hexadecimal digits at `i` ("00e9" gives 233), or -1 when fewer than four
// characters remain or one is no digit. ParserCopy leaves such a broken escape as it is, for the
// parser to refuse.
int Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A copy of `t` that the parser accepts where it refuses valid JSON, or
// nullopt when nothing needed changing. The copy has the same length, so
// offsets stay the same and the decoder takes number texts from `t` itself.
// - Every \u escape of a lone UTF-16 surrogate inside a string becomes
//   \ufffd: Go reads such an escape as U+FFFD, the parser refuses it.
// - Every exponent's digits become zeros: the parser refuses an exponent
//   beyond the int range ("1e99999999999999999999") although the grammar
//   allows any number of digits, and only the text of a number is kept.
std::optional<std::string> ParserCopy(std::string_view t) {
  std::string out(t);
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (!in_string) {
      in_string = c == '"';
      // The digit before it marks an exponent; the "e" in true and false follows a letter. The
      // sign is kept and only digits change, so "1E+40" becomes "1E+00".
      if ((c == 'e' || c == 'E') && i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') {
        std::size_t k = i + 1;
        if (k < out.size() && (out[k] == '+' || out[k] == '-')) ++k;
        for (; k < out.size() && out[k] >= '0' && out[k] <= '9'; ++k) {
          if (out[k] != '0') {
            out[k] = '0';
            changed = true;
          }
        }
        // `k` is the first position after the exponent. The loop's ++i lands on it, so a comma or
        // bracket there is still looked at.
        i = k - 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    // Passing over the second character keeps an escaped quote from ending the string and an
    // escaped backslash from starting another escape.
    if (i + 1 >= out.size() || out[i + 1] != 'u') {
      ++i;  // a one-character escape
      continue;
    }
    int u = Hex4(out, i + 2);
    if (u >= 0xD800 && u <= 0xDBFF && i + 7 < out.size() && out[i + 6] == '\\' && out[i + 7] == 'u') {
      int lo = Hex4(out, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;  // a proper pair
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out.replace(i + 2, 4, "fffd");
      changed = true;
    }
    if (u >= 0) i += 5;
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace

// The handler that builds a Value from the parser's events. Containers under
// construction live on an explicit stack, so depth costs no native stack.
class Decoder {
 public:
  // basic_parser asks its handler for these four constants. The largest size_t sets no limit on
  // sizes, which leaves maxDepth as the bound.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // `source` is the text that the parser reads; `original`, when given, is
  // the text it was copied from (ParserCopy), which number texts come from.
  Decoder(bool replaceInvalid, std::string_view source, std::string_view original)
      : replaceInvalid_(replaceInvalid), source_(source), original_(original) {}

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) {
    stack_.emplace_back();
    stack_.back().is_object = false;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    Array a = std::move(stack_.back().arr);
    // The finished container leaves the stack before Put, so that Put finds the enclosing
    // container on top, or an empty stack when this was the outermost one.
    stack_.pop_back();
    Put(Value(std::move(a)));
    return true;
  }
  bool on_object_begin(ec_t&) {
    stack_.emplace_back();
    stack_.back().is_object = true;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    Object o = std::move(stack_.back().obj);
    stack_.pop_back();
    Put(Value(std::move(o)));
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    // A string can arrive in several parts, the last one through on_string. `buf_` collects them
    // and therefore has to be empty whenever a new token starts.
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    buf_.append(s.data(), s.size());
    // The replacement waits for the whole string, since a sequence divided between two parts would
    // look invalid in each of them.
    if (replaceInvalid_) ReplaceInvalidUTF8(buf_);
    Put(Value(std::move(buf_)));
    // A moved-from string holds an unspecified value, so it is cleared before the next token is
    // appended.
    buf_.clear();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    buf_.append(s.data(), s.size());
    if (replaceInvalid_) ReplaceInvalidUTF8(buf_);
    // The name waits in its object's frame until the value arrives. Containers nested in that
    // value have frames of their own, so they cannot overwrite it.
    stack_.back().key = std::move(buf_);
    buf_.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored in all three number events and only its text is kept, so
  // neither digits beyond a double's precision nor a form such as 1.0 are lost.
  bool on_int64(int64_t, sv s, ec_t&) { return PutNumber(s); }
  bool on_uint64(uint64_t, sv s, ec_t&) { return PutNumber(s); }
  bool on_double(double, sv s, ec_t&) { return PutNumber(s); }
  bool on_bool(bool b, ec_t&) {
    Put(Value(b));
    return true;
  }
  bool on_null(ec_t&) {
    Put(Value());
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }

  // Moves the result out, so it is good for one call, after the parser has succeeded.
  Value Take() { return std::move(result_); }

 private:
  // A container that is still open. `is_object` tells which of `arr` and `obj` is being filled;
  // `key` is used for objects only.
  struct Frame {
    bool is_object = false;
    Array arr;
    Object obj;
    std::string key;
  };

  bool PutNumber(sv s) {
    buf_.append(s.data(), s.size());
    if (!original_.empty()) {
      // The parts of one literal lie side by side in the source.
      const std::size_t end = static_cast<std::size_t>(s.data() + s.size() - source_.data());
      // The copy and the original have equal offsets. When the copy reads {"a":1e00}, `end` is 9
      // and `buf_` holds 4 characters, so characters 5 to 8 of the original are taken, 1e25 for
      // instance.
      buf_.assign(original_.substr(end - buf_.size(), buf_.size()));
    }
    Put(Value(Number(Number::Trusted{}, std::move(buf_))));
    buf_.clear();
    return true;
  }

  void Put(Value v) {
    if (stack_.empty()) {
      // With no container open, the value is the document itself.
      result_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (!f.is_object) {
      f.arr.push_back(std::move(v));
      return;
    }
    // A repeated name keeps its first position and takes the last value.
    f.obj.Set(std::move(f.key), std::move(v));
  }

  bool replaceInvalid_;
  // Both views point at text owned by the caller, which has to outlive the parse.
  std::string_view source_;
  std::string_view original_;
  std::vector<Frame> stack_;
  std::string buf_;
  Value result_;
};

// The parser's events with nothing kept: a check of the text alone.
class Checker {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t, ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  bool on_object_end(std::size_t, ec_t&) { return true; }
  bool on_string_part(sv, std::size_t, ec_t&) { return true; }
  bool on_string(sv, std::size_t, ec_t&) { return true; }
  bool on_key_part(sv, std::size_t, ec_t&) { return true; }
  bool on_key(sv, std::size_t, ec_t&) { return true; }
  bool on_number_part(sv, ec_t&) { return true; }
  bool on_int64(int64_t, sv, ec_t&) { return true; }
  bool on_uint64(uint64_t, sv, ec_t&) { return true; }
  bool on_double(double, sv, ec_t&) { return true; }
  bool on_bool(bool, ec_t&) { return true; }
  bool on_null(ec_t&) { return true; }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

namespace {

boost::json::parse_options parserOptions(const DecodeOptions& options) {
  boost::json::parse_options po;
  po.max_depth = options.maxDepth;
  // Without validation the parser lets invalid UTF-8 through, and the Decoder then replaces it in
  // strings and names.
  po.allow_invalid_utf8 = !options.validateUTF8;
  return po;
}

// Runs `parser` over the whole of `text`.
template <typename Handler>
Status RunParser(boost::json::basic_parser<Handler>& parser, std::string_view text, bool* retry) {
  boost::json::error_code ec;
  // The false says that no more text will follow, so a value cut short is reported as incomplete.
  // `n` is the number of characters consumed.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // This error and the next return before `retry` is set: ParserCopy changes neither the nesting
  // nor what follows the value, so a second parse could not help.
  if (ec == boost::json::error::too_deep) return Fail(ErrTooDeep);
  if (ec == boost::json::error::extra_data) return Fail(ErrTrailingData);
  // A lone surrogate escape or a long exponent shows as one of several
  // errors; the caller looks for one when the value did not parse.
  if (ec) *retry = true;
  if (ec) {
    if (ec == boost::json::error::incomplete) {
      return Fail(fmt::format("json: unexpected end of input at offset {}", n));
    }
    return Fail(fmt::format("json: {} at offset {}", ec.message(), n));
  }
  // Whitespace may follow the value: "1" with spaces after it passes, while "1 x" gives
  // ErrTrailingData.
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!IsSpace(text[i])) return Fail(ErrTrailingData);
  }
  return {};
}

Result<Value> ParseOnce(std::string_view text, std::string_view original, const DecodeOptions& options, bool* retry) {
  // The arguments after the options build the Decoder inside the parser. An empty `original` makes
  // it keep number texts as the parser delivers them.
  boost::json::basic_parser<Decoder> parser(parserOptions(options), !options.validateUTF8, text, original);
  if (auto s = RunParser(parser, text, retry); !s) return Fail(s.error());
  return parser.handler().Take();
}

}  // namespace

Status Validate(std::string_view text, const DecodeOptions& options) {
  std::size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  // Empty or blank text gets an error of its own, so a caller can tell it from a value that breaks
  // off in the middle.
  if (start == text.size()) return Fail(ErrEndOfInput);
  boost::json::basic_parser<Checker> parser(parserOptions(options));
  bool retry = false;
  auto s = RunParser(parser, text, &retry);
  // The rare texts that need the parser's copy are checked the full way.
  if (!s && retry) {
    auto v = Parse(text, options);
    if (!v) return Fail(v.error());
    return {};
  }
  return s;
}

namespace {

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && IsSpace(text[at])) ++at;
  return at;
}

// From the opening quote at `at` to just past the closing one: the first
// quote after an even run of backslashes.
std::size_t skipString(std::string_view text, std::size_t at) {
  for (++at; at < text.size();) {
    const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
    if (!quote) return text.size();
    const std::size_t q = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
    // Backslashes are counted back from the quote, and an odd number means that it is escaped. In
    // "a\"b" the first inner quote has one before it and the search goes on; in "a\\" the last
    // quote has two and ends the string.
    std::size_t slashes = 0;
    while (q - slashes > at && text[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;
    at = q + 1;
  }
  return text.size();
}

// From the start of a value at `at` to just past its end.
std::size_t skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skipString(text, at);
  // A number, true, false or null has no closing mark of its own; it runs up to whitespace, a
  // comma, a closing bracket or the end of the text.
  if (text[at] != '[' && text[at] != '{') {
    while (at < text.size() && !IsSpace(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') ++at;
    return at;
  }
  std::size_t depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    // Strings are passed over whole, so brackets inside them do not change `depth`.
    if (c == '"') {
      at = skipString(text, at);
      continue;
    }
    // One counter serves both kinds of bracket, which is enough in valid JSON: [{"a":[1]}] counts
    // 1, 2, 3, 2, 1, 0 and ends at the last bracket.
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && --depth == 0) return at + 1;
    ++at;
  }
  return at;
}

// The values of a container opening at `at` ("[" or "{"), each passed to
// `each` with the text of its name (objects) or empty (arrays).
template <typename Each>
void walkContainer(std::string_view text, std::size_t at, bool object, Each each) {
  const char close = object ? '}' : ']';
  ++at;
  for (;;) {
    at = skipSpace(text, at);
    if (at >= text.size() || text[at] == close) return;
    std::string_view name;
    if (object) {
      const std::size_t nameEnd = skipString(text, at);
      name = text.substr(at, nameEnd - at);
      // For "a" : 1 the inner skip stops at the colon, the + 1 passes it and the outer skip finds
      // the value.
      at = skipSpace(text, skipSpace(text, nameEnd) + 1);  // past ":"
    }
    const std::size_t end = skipValue(text, at);
    each(name, text.substr(at, end - at));
    at = skipSpace(text, end);
    if (at < text.size() && text[at] == ',') ++at;
  }
}

}  // namespace

// Gives nullopt when the text does not start with an array and an empty vector for an empty array.
// The slices point into `text` and are valid only as long as its characters are.
std::optional<std::vector<std::string_view>> ArrayElements(std::string_view text) {
  const std::size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  walkContainer(text, at, false, [&](std::string_view, std::string_view value) { out.push_back(value); });
  return out;
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(std::string_view text) {
  const std::size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> out;
  walkContainer(text, at, true, [&](std::string_view name, std::string_view value) {
    std::string decoded;
    // Without a backslash the name is just what stands between its quotes; one with escapes goes
    // through Parse to be decoded.
    if (name.find('\\') == std::string_view::npos) {
      decoded.assign(name.substr(1, name.size() - 2));
    } else if (auto v = Parse(name); v && v->AsString()) {
      decoded = std::move(*v->AsString());
    }
    // A repeated name gives one entry for each time it occurs, in the order of the text, whereas
    // Parse keeps a single member with the last value.
    out.emplace_back(std::move(decoded), value);
  });
  return out;
}

Result<Value> Parse(std::string_view text, const DecodeOptions& options) {
  std::size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  if (start == text.size()) return Fail(ErrEndOfInput);
  bool retry = false;
  auto v = ParseOnce(text, {}, options, &retry);
  if (!v && retry) {
    // The second parse happens only when the copy differs from the text; otherwise the first error
    // stands. Offsets in an error from the copy also hold for `text`, as the lengths are equal.
    if (auto fixed = ParserCopy(text)) {
      bool again = false;
      return ParseOnce(*fixed, text, options, &again);
    }
  }
  return v;
}

// ---- encoding ----

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Declared ahead because containers and values encode each other. This recursion uses native stack
// for each level of nesting, unlike the Decoder.
void EncodeValue(std::string& out, const Value& v, const EncodeOptions& o, std::size_t depth);

void Newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

void EncodeObject(std::string& out, const Object& obj, const EncodeOptions& o, std::size_t depth) {
  if (obj.empty()) {
    out += "{}";
    return;
  }
  // Pointers are sorted instead of members, which leaves the order of the object itself unchanged.
  std::vector<const Member*> order;
  order.reserve(obj.size());
  for (const Member& m : obj) order.push_back(&m);
  // An object whose order is fixed keeps it even when the caller asks for sorted names.
  if (o.sortKeys && !obj.OrderFixed()) {
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->name < b->name; });
  }
  out += '{';
  bool first = true;
  for (const Member* m : order) {
    if (!first) out += ',';
    first = false;
    // Members stand one level deeper than the closing bracket. An empty object has already
    // returned as {} and gets no line breaks.
    if (o.indent) Newline(out, depth + 1);
    EncodeString(out, m->name, o.escapeHTML);
    out += o.indent ? ": " : ":";
    EncodeValue(out, m->value, o, depth + 1);
  }
  if (o.indent) Newline(out, depth);
  out += '}';
}

void EncodeArray(std::string& out, const Array& arr, const EncodeOptions& o, std::size_t depth) {
  if (arr.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const Value& e : arr) {
    if (!first) out += ',';
    first = false;
    if (o.indent) Newline(out, depth + 1);
    EncodeValue(out, e, o, depth + 1);
  }
  if (o.indent) Newline(out, depth);
  out += ']';
}

void EncodeValue(std::string& out, const Value& v, const EncodeOptions& o, std::size_t depth) {
  switch (v.KindOf()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += *v.AsBool() ? "true" : "false"; break;
    // The text that the number holds is written unchanged, with no formatting through a double.
    case Kind::Number: out += v.AsNumber()->Text(); break;
    case Kind::String: EncodeString(out, *v.AsString(), o.escapeHTML); break;
    case Kind::Array: EncodeArray(out, *v.AsArray(), o, depth); break;
    case Kind::Object: EncodeObject(out, *v.AsObject(), o, depth); break;
  }
}

}  // namespace

void EncodeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t i = 0, start = 0;
  // The input from `start` up to the current position needs no change and is copied in one piece.
  // Each branch that writes an escape flushes first and then moves `start` past the input it
  // replaced; otherwise that input would appear twice or be lost.
  auto flush = [&](std::size_t upto) { out.append(s.data() + start, upto - start); };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      bool plain = c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'));
      if (plain) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    std::size_t n = RuneLen(s, i);
    if (n == 0) {
      flush(i);
      // One escape for each invalid byte, so the output is valid UTF-8 whatever the input held.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      // JSON allows these two separators unescaped, but older JavaScript ends a line at them
      // inside a string literal. They are escaped whether or not `escapeHTML` is set.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  flush(i);
  out += '"';
}

void EncodeTo(std::string& out, const Value& v, const EncodeOptions& options) {
  // Appends to `out` and keeps what is already there.
  EncodeValue(out, v, options, 0);
  if (options.trailingNewline) out += '\n';
}

std::string Encode(const Value& v, const EncodeOptions& options) {
  std::string out;
  EncodeTo(out, v, options);
  return out;
}

// ---- limited reading ----

namespace {
// The buffer grows by at most this much before each read, so a large limit costs no memory that
// the input does not fill.
constexpr std::size_t kChunk = 64 * 1024;
}

Result<Limited> ReadAtMost(int fd, std::size_t limit) {
  Limited r;
  while (r.data.size() < limit) {
    std::size_t want = std::min(kChunk, limit - r.data.size());
    std::size_t old = r.data.size();
    r.data.resize(old + want);
    ssize_t got = ::read(fd, r.data.data() + old, want);
    if (got < 0) {
      // errno is saved first, before the resize or any later call could change it.
      int e = errno;
      // Drops the space added for this read, so a retry after EINTR goes on from the same length
      // and leaves no zero bytes in the data.
      r.data.resize(old);
      if (e == EINTR) continue;
      return Fail(errors::FromErrno(e, "read"));
    }
    r.data.resize(old + static_cast<std::size_t>(got));
    // Only 0 means the end. A short read, as from a pipe, goes round again.
    if (got == 0) break;
  }
  // Input of exactly `limit` bytes sets this too, because no further byte is read to see whether
  // one exists: with a limit of 10, inputs of 10 and 11 bytes both give true and one of 9 gives
  // false. A limit of 0 reads nothing and gives true.
  r.limitReached = r.data.size() == limit;
  return r;
}

Result<Limited> ReadAtMost(std::FILE* f, std::size_t limit) {
  Limited r;
  while (r.data.size() < limit) {
    std::size_t want = std::min(kChunk, limit - r.data.size());
    std::size_t old = r.data.size();
    r.data.resize(old + want);
    std::size_t got = std::fread(r.data.data() + old, 1, want, f);
    r.data.resize(old + got);
    // fread returns less than asked only at the end or on an error, and ferror tells the two
    // apart. EIO stands in when errno holds nothing.
    if (got < want) {
      if (std::ferror(f)) return Fail(errors::FromErrno(errno ? errno : EIO, "read"));
      break;
    }
  }
  r.limitReached = r.data.size() == limit;
  return r;
}

Result<Limited> ReadAtMost(std::istream& in, std::size_t limit) {
  Limited r;
  while (r.data.size() < limit) {
    std::size_t want = std::min(kChunk, limit - r.data.size());
    std::size_t old = r.data.size();
    r.data.resize(old + want);
    in.read(r.data.data() + old, static_cast<std::streamsize>(want));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    r.data.resize(old + got);
    // Reaching the end sets eofbit and failbit but not badbit, so a short last read is no error
    // and its bytes are kept.
    if (in.bad()) return Fail("read: stream error");
    if (got < want) break;
  }
  r.limitReached = r.data.size() == limit;
  return r;
}

Result<Limited> ReadFileAtMost(const std::filesystem::path& path, std::size_t limit) {
  // The File owns the descriptor from here on and closes it on every return; after a failed open
  // it holds -1 and IsOpen is false.
  files::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path.string());
  if (!file.IsOpen()) return Fail(errors::FromErrno("open", path.string()));
  auto r = ReadAtMost(file.fd(), limit);
  // ReadAtMost knows only the descriptor, so the error is built again from its errno to name the
  // path.
  if (!r) return Fail(errors::FromErrno(errors::ErrnoOf(r.error()), "read", path.string()));
  return r;
}

}  // namespace veltrin::json
