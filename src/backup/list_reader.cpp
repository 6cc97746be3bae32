#include "backup/list_reader.hpp"

#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace veltrin::backup {

const Error errList("неверный формат списка файлов Harbrix Sync");
const Error errListField("слишком длинное поле списка Harbrix Sync");
const Error errListDepth("слишком глубокая вложенность списка Harbrix Sync");

namespace {

// How far past its position the tokenizer may look.
constexpr size_t kWindow = 64 * 1024;
// Levels of "children", and of a skipped value.
constexpr int kMaxDepth = 256;

// The byte source of the tokenizer: hands out nothing beyond the window end,
// and nothing at all once the context has ended. A failure is repeated on
// every later call.
class tokenReader {
 public:
  tokenReader(const Context& ctx, const ByteSource& src) : ctx_(ctx), src_(src) {}

  void setEnd(int64_t end) { end_ = end; }

  // Up to out.size() bytes (never past the window end); 0 at the end of the
  // stream.
  Result<size_t> read(std::span<char> out) {
    if (err_) return Fail(*err_);
    if (read_ >= end_) return fail(errListField);
    if (auto e = ctx_.Err()) return fail(*e);
    const size_t want = std::min<size_t>(out.size(), static_cast<size_t>(end_ - read_));
    auto n = src_(out.first(want));
    if (!n) return fail(n.error());
    read_ += static_cast<int64_t>(*n);
    return *n;
  }

 private:
  std::unexpected<Error> fail(const Error& e) {
    err_ = e;
    return Fail(e);
  }

  const Context& ctx_;
  const ByteSource& src_;
  int64_t read_ = 0;  // bytes delivered so far
  int64_t end_ = 0;   // the window end
  std::optional<Error> err_;
};

enum class tokenKind { BeginArray, EndArray, BeginObject, EndObject, String, Number, True, False, Null, End };

struct token {
  tokenKind kind = tokenKind::End;
  std::string_view text;  // a string's value or a number's decimal text
};

// A pull tokenizer over the window. Separators (",", ":") and white space are
// consumed with the token that follows them; the grammar of arrays and
// objects is checked as tokens are handed out. Any malformed input is errList.
class jsonTokens {
 public:
  explicit jsonTokens(tokenReader& reader) : reader_(reader), buf_(2 * kWindow) {}

  Result<token> next() {
    // The window starts where the last token ended. The buffer holds two
    // windows, so the unread rest moves to its front at most once per window
    // of input.
    if (buf_.size() - pos_ < kWindow) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      base_ += static_cast<int64_t>(pos_);
      pos_ = 0;
    }
    reader_.setEnd(base_ + static_cast<int64_t>(pos_ + kWindow));

    size_t i = pos_;
    while (true) {
      auto c = at(i);
      if (!c) return Fail(c.error());
      switch (*c) {
        case kEnd:
          if (state_ != state::TopValue || !stack_.empty()) return Fail(errList);
          pos_ = i;
          return token{tokenKind::End, {}};
        case ' ':
        case '\t':
        case '\n':
        case '\r': ++i; continue;
        case '[':
        case '{': {
          if (!valueAllowed()) return Fail(errList);
          stack_.push_back(state_);
          const bool array = *c == '[';
          state_ = array ? state::ArrayStart : state::ObjectStart;
          pos_ = i + 1;
          return token{array ? tokenKind::BeginArray : tokenKind::BeginObject, {}};
        }
        case ']':
          if (state_ != state::ArrayStart && state_ != state::ArrayComma) return Fail(errList);
          return close(i, tokenKind::EndArray);
        case '}':
          if (state_ != state::ObjectStart && state_ != state::ObjectComma) return Fail(errList);
          return close(i, tokenKind::EndObject);
        case ':':
          if (state_ != state::ObjectColon) return Fail(errList);
          state_ = state::ObjectValue;
          ++i;
          continue;
        case ',':
          if (state_ == state::ArrayComma) {
            state_ = state::ArrayValue;
          } else if (state_ == state::ObjectComma) {
            state_ = state::ObjectKey;
          } else {
            return Fail(errList);
          }
          ++i;
          continue;
        case '"':
          if (state_ == state::ObjectStart || state_ == state::ObjectKey) {
            if (auto s = scanString(i); !s) return Fail(s.error());
            state_ = state::ObjectColon;
            return token{tokenKind::String, value_};
          }
          if (!valueAllowed()) return Fail(errList);
          if (auto s = scanString(i); !s) return Fail(s.error());
          valueEnd();
          return token{tokenKind::String, value_};
        default: {
          if (!valueAllowed()) return Fail(errList);
          auto t = scanScalar(i, *c);
          if (!t) return Fail(t.error());
          valueEnd();
          return *t;
        }
      }
    }
  }

 private:
  enum class state {
    TopValue,
    ArrayStart,
    ArrayValue,
    ArrayComma,
    ObjectStart,
    ObjectKey,
    ObjectColon,
    ObjectValue,
    ObjectComma
  };
  static constexpr int kEnd = -1;

  bool valueAllowed() const {
    return state_ == state::TopValue || state_ == state::ArrayStart || state_ == state::ArrayValue ||
           state_ == state::ObjectValue;
  }
  void valueEnd() {
    if (state_ == state::ArrayStart || state_ == state::ArrayValue) {
      state_ = state::ArrayComma;
    } else if (state_ == state::ObjectValue) {
      state_ = state::ObjectComma;
    }
  }
  token close(size_t i, tokenKind kind) {
    state_ = stack_.back();
    stack_.pop_back();
    valueEnd();
    pos_ = i + 1;
    return token{kind, {}};
  }

  // The byte at buf_[i], reading more as needed; kEnd at the end of the stream.
  Result<int> at(size_t i) {
    if (i < len_) [[likely]]
      return static_cast<unsigned char>(buf_[i]);
    return fill(i);
  }
  Result<int> fill(size_t i) {
    while (i >= len_) {
      if (eof_) return kEnd;
      auto n = reader_.read(std::span<char>(buf_.data() + len_, buf_.size() - len_));
      if (!n) return Fail(n.error());
      if (*n == 0) eof_ = true;
      len_ += *n;
    }
    return static_cast<unsigned char>(buf_[i]);
  }

  Result<unsigned> hex4(size_t i) {
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      auto c = at(i + k);
      if (!c) return Fail(c.error());
      const int d = *c >= '0' && *c <= '9'   ? *c - '0'
                    : *c >= 'a' && *c <= 'f' ? *c - 'a' + 10
                    : *c >= 'A' && *c <= 'F' ? *c - 'A' + 10
                                             : -1;
      if (d < 0) return Fail(errList);
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  // The string opening at buf_[i] into value_. Bytes that are not valid UTF-8
  // are kept as they are (the path rules refuse them by name); a lone
  // surrogate escape becomes U+FFFD.
  Status scanString(size_t i) {
    value_.clear();
    size_t j = i + 1;
    while (true) {
      // Plain bytes in runs.
      size_t run = j;
      while (run < len_) {
        const auto b = static_cast<unsigned char>(buf_[run]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        ++run;
      }
      value_.append(buf_.data() + j, run - j);
      j = run;
      auto c = at(j);
      if (!c) return Fail(c.error());
      if (*c == kEnd || *c < 0x20) return Fail(errList);
      if (*c == '"') {
        pos_ = j + 1;
        return {};
      }
      if (*c != '\\') {
        value_ += static_cast<char>(*c);
        ++j;
        continue;
      }
      auto e = at(j + 1);
      if (!e) return Fail(e.error());
      j += 2;
      switch (*e) {
        case '"': value_ += '"'; break;
        case '\\': value_ += '\\'; break;
        case '/': value_ += '/'; break;
        case 'b': value_ += '\b'; break;
        case 'f': value_ += '\f'; break;
        case 'n': value_ += '\n'; break;
        case 'r': value_ += '\r'; break;
        case 't': value_ += '\t'; break;
        case 'u': {
          auto u = hex4(j);
          if (!u) return Fail(u.error());
          j += 4;
          char32_t r = *u;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate takes the low one of a following escape.
            auto b1 = at(j);
            if (!b1) return Fail(b1.error());
            auto b2 = at(j + 1);
            if (!b2) return Fail(b2.error());
            if (*b1 == '\\' && *b2 == 'u') {
              auto lo = hex4(j + 2);
              if (!lo) return Fail(lo.error());
              if (*lo >= 0xDC00 && *lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
                j += 6;
              }
            }
          }
          text::AppendRune(value_, r);  // a lone surrogate is written U+FFFD
          break;
        }
        default: return Fail(errList);
      }
    }
  }

  // true, false, null or a number starting at buf_[i].
  Result<token> scanScalar(size_t i, int first) {
    for (const auto& [word, kind] :
         {std::pair{std::string_view("true"), tokenKind::True}, std::pair{std::string_view("false"), tokenKind::False},
          std::pair{std::string_view("null"), tokenKind::Null}}) {
      if (first != word[0]) continue;
      for (size_t k = 1; k < word.size(); ++k) {
        auto c = at(i + k);
        if (!c) return Fail(c.error());
        if (*c != word[k]) return Fail(errList);
      }
      pos_ = i + word.size();
      return token{kind, {}};
    }
    size_t j = i;
    while (true) {
      auto c = at(j);
      if (!c) return Fail(c.error());
      if (!numberByte(*c)) break;
      ++j;
    }
    const std::string_view number(buf_.data() + i, j - i);
    if (!validNumber(number)) return Fail(errList);
    pos_ = j;
    return token{tokenKind::Number, number};
  }

  static bool numberByte(int c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool validNumber(std::string_view s) {
    size_t k = 0;
    const auto digits = [&] {
      const size_t from = k;
      while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
      return k > from;
    };
    if (k < s.size() && s[k] == '-') ++k;
    if (k < s.size() && s[k] == '0') {
      ++k;
    } else if (!digits()) {
      return false;
    }
    if (k < s.size() && s[k] == '.') {
      ++k;
      if (!digits()) return false;
    }
    if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
      ++k;
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      if (!digits()) return false;
    }
    return k == s.size();
  }

  tokenReader& reader_;
  std::vector<char> buf_;  // bytes [pos_, len_) are read, not yet consumed
  size_t pos_ = 0;
  size_t len_ = 0;
  int64_t base_ = 0;  // stream position of buf_[0]
  bool eof_ = false;
  std::string value_;
  state state_ = state::TopValue;
  std::vector<state> stack_;
};

// A decimal signed 64-bit integer, the whole text.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The path without its last element; "." for a path of one element.
std::string_view listParentOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return path.substr(0, slash);
}

class listDecoder {
 public:
  listDecoder(jsonTokens& tokens, const entryCallback& fn) : tokens_(tokens), fn_(fn) {}

  // An array of entries at `depth`; gives their common parent path, empty
  // for an empty array.
  Result<std::string> array(int depth) {
    if (depth > kMaxDepth) return Fail(errListDepth);
    auto t = tokens_.next();
    if (!t) return Fail(t.error());
    if (t->kind != tokenKind::BeginArray) return Fail(errList);
    std::string common;
    bool first = true;
    while (true) {
      t = tokens_.next();
      if (!t) return Fail(t.error());
      if (t->kind == tokenKind::EndArray) return common;
      if (t->kind != tokenKind::BeginObject) return Fail(errList);
      fileItem item;
      if (auto s = entry(depth, item); !s) return Fail(s.error());
      const std::string_view parent = listParentOf(item.path);
      if (first) {
        common = parent;
        first = false;
      } else if (parent != common) {
        return Fail(errList);
      }
    }
  }

 private:
  enum member { Path, Size, Mtime, IsDir, Children, Other };

  static member memberOf(std::string_view key) {
    if (key == "path") return Path;
    if (key == "size") return Size;
    if (key == "mtime") return Mtime;
    if (key == "is_dir") return IsDir;
    if (key == "children") return Children;
    return Other;
  }

  // One entry, after its "{"; hands it to the callback at its "}".
  Status entry(int depth, fileItem& item) {
    bool seen[Other] = {};
    bool isDir = false;
    std::string childrenParent;
    while (true) {
      auto t = tokens_.next();
      if (!t) return Fail(t.error());
      if (t->kind == tokenKind::EndObject) break;
      const member m = memberOf(t->text);  // a key: the tokenizer gives strings only here
      if (m == Other) {
        if (auto s = skip(); !s) return Fail(s.error());
        continue;
      }
      if (seen[m]) return Fail(errList);
      seen[m] = true;
      if (m == Children) {
        auto parent = array(depth + 1);
        if (!parent) return Fail(parent.error());
        childrenParent = std::move(*parent);
        continue;
      }
      auto v = tokens_.next();
      if (!v) return Fail(v.error());
      switch (m) {
        case Path:
          if (v->kind == tokenKind::String) {
            item.path = std::string(v->text);
          } else if (v->kind == tokenKind::BeginArray || v->kind == tokenKind::BeginObject) {
            return Fail(errList);
          }
          break;
        case Size:
        case Mtime: {
          if (v->kind != tokenKind::Number) return Fail(errList);
          auto n = parseInt64(v->text);
          if (!n) return Fail(errList);
          (m == Size ? item.size : item.mtime) = *n;
          break;
        }
        case IsDir:
          if (v->kind != tokenKind::True && v->kind != tokenKind::False) return Fail(errList);
          isDir = v->kind == tokenKind::True;
          break;
        default: break;
      }
    }
    for (const bool s : seen) {
      if (!s) return Fail(errList);
    }
    if (item.path.empty() || item.size < 0 || item.mtime <= 0) return Fail(errList);
    if (!childrenParent.empty() && (!isDir || childrenParent != item.path)) return Fail(errList);
    return fn_(item, isDir);
  }

  // The value of an unknown member, nested at most 256 levels.
  Status skip() {
    int open = 0;
    while (true) {
      auto t = tokens_.next();
      if (!t) return Fail(t.error());
      if (t->kind == tokenKind::BeginArray || t->kind == tokenKind::BeginObject) {
        if (++open > kMaxDepth) return Fail(errList);
      } else if (t->kind == tokenKind::EndArray || t->kind == tokenKind::EndObject) {
        --open;
      }
      if (open == 0) return {};
    }
  }

  jsonTokens& tokens_;
  const entryCallback& fn_;
};

}  // namespace

Status readList(const Context& ctx, const ByteSource& src, const entryCallback& fn) {
  tokenReader reader(ctx, src);
  jsonTokens tokens(reader);
  listDecoder decoder(tokens, fn);
  auto parent = decoder.array(0);
  if (!parent) return Fail(errors::Wrap(parent.error(), "чтение списка Harbrix Sync"));
  if (!parent->empty() && *parent != ".") return Fail(errList);
  auto t = tokens.next();
  if (!t) return Fail(t.error());
  if (t->kind != tokenKind::End) return Fail(errList);
  return ctx.Check();
}

}  // namespace veltrin::backup
