// Mapping C++ records to JSON and back.
//
// A record lists its JSON fields once, in a specialisation of json::Record:
//
//   struct Document {
//     std::string Path;
//     std::string Kind;
//     bool Local = false;
//     std::optional<int64_t> Size;      // a Go pointer field: absent = nullopt
//     bool Scratch = false;             // not listed: never serialised
//   };
//   template <>
//   struct veltrin::json::Record<Document> {
//     static constexpr auto fields = std::tuple{
//         json::Field{"path", &Document::Path},
//         json::Field{"kind", &Document::Kind, json::OmitEmpty},
//         json::Field{"local", &Document::Local, json::OmitEmpty},
//         json::Field{"size", &Document::Size, json::OmitEmpty},
//     };
//   };
//
//   Result<std::string> text = json::Marshal(doc);               // compact
//   Status s = json::Unmarshal(body, doc, json::kStrict);        // strict
//
// Writing: fields in table order. OmitEmpty leaves a field out when it is
// empty: "" , 0, false, an empty vector or map, nullopt, a null Value, an empty
// Object (a record is never empty). Fields without OmitEmpty are always
// written; an empty std::optional is written as null (use
// std::optional<std::vector<T>> where Go would write a nil slice as null and
// an empty one as []). json::Embed{&T::Member} in place of a Field writes and
// reads the fields of a nested record at this level (Go's embedded struct).
//
// Reading (Go's encoding/json rules): member names match field names exactly
// first, then regardless of letter case; a later member of the same field
// wins. Names that match no field are ignored, or refused with
// `json: unknown field "name"` under DecodeOptions::refuse_unknown_keys
// (kStrict), at every level. JSON null leaves a field unchanged, except that
// it empties an optional, vector, map, Object or Value (as Go sets pointers,
// slices, maps and interfaces to nil). A value of the wrong kind, a
// fractional or out-of-range number for an integer field are errors naming
// the field ("json: \"documents[2].version\": expected integer, got string").
// On any error the target is left as it was.
//
// Mapped types: bool, integers, double, std::string, json::Value,
// json::Object, std::optional<T>, std::vector<T>, std::map<std::string, T>,
// records with a Record<T> table, and any type with a Codec<T> specialisation.
//
// Extension point for leaf types of other modules (no change here needed):
//
//   template <>
//   struct veltrin::json::Codec<Time> {
//     static Value ToValue(const Time& t);                 // or Result<Value>
//     static Status FromValue(const Value& v, Time& out);  // null never comes here
//     static bool IsEmpty(const Time& t);                  // optional, for OmitEmpty
//   };
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_codec.hpp"
#include "core/json_value.hpp"

namespace veltrin::json {

// Field options.
inline constexpr unsigned OmitEmpty = 1;

template <typename C, typename M>
struct Field {
  constexpr Field(std::string_view n, M C::*m, unsigned f = 0) : name(n), member(m), flags(f) {}
  std::string_view name;
  M C::*member;
  unsigned flags;
};

// A nested record whose fields are written and read at this level (Go's
// embedded struct), in place of a Field in the table.
template <typename C, typename M>
struct Embed {
  constexpr Embed(M C::*m) : member(m) {}  // NOLINT(google-explicit-constructor)
  M C::*member;
};

// One JSON value exactly as received (Go's json.RawMessage), as a target of
// Unmarshal: the value is checked like any other, and `text` keeps its bytes
// without the white space around them.
struct RawJSON {
  std::string text;
};

// Specialise with `static constexpr auto fields = std::tuple{Field{...}, ...};`
template <typename T>
struct Record {};

// Specialise for leaf types of your own (see above).
template <typename T>
struct Codec {};

namespace detail {

template <typename T>
concept HasRecord = requires { Record<T>::fields; };
template <typename T>
concept HasCodec = requires(const Value& v, T& out) {
  Codec<T>::FromValue(v, out);
  Codec<T>::ToValue(std::as_const(out));
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsMap<std::map<std::string, T, C, A>> : std::true_type {};

// A vector that Marshal encodes an element at a time.
template <typename T>
struct IsEncodedByElement : std::false_type {};
template <typename T, typename A>
struct IsEncodedByElement<std::vector<T, A>>
    : std::bool_constant<!std::is_same_v<T, Value> && !std::is_same_v<T, bool>> {};

template <typename T>
concept Integer =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, char8_t> &&
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

// Where a read is in the document, for error texts.
struct ReadCtx {
  const DecodeOptions& opts;
  std::vector<std::string> path;
};

Error KindError(const ReadCtx& c, std::string_view want, const Value& got);
Error ReadError(const ReadCtx& c, std::string text);
Error CodecError(const ReadCtx& c, const Error& cause);
Error UnknownField(const std::string& name);
// Go's case-insensitive name match (simple folding, so K matches the Kelvin
// sign and S the long s).
bool EqualFold(std::string_view a, std::string_view b);
std::optional<Value> DoubleValue(double d);
Error UnsupportedDouble(double d);

struct PathGuard {
  PathGuard(ReadCtx& c, std::string seg) : c_(c) { c_.path.push_back(std::move(seg)); }
  ~PathGuard() { c_.path.pop_back(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;
  ReadCtx& c_;
};

template <typename T>
Status Read(const Value& v, T& out, ReadCtx& c);
template <typename T>
Result<Value> Write(const T& v);
template <typename T>
bool Empty(const T& v);

// One flattened field of a record (Embed members expanded).
template <typename T>
struct Entry {
  std::string_view name;
  unsigned flags;
  std::function<Status(T&, const Value&, ReadCtx&)> read;
  // Adds the member to `out` unless it is left out.
  std::function<Status(const T&, Object&)> write;
};

template <typename T>
const std::vector<Entry<T>>& Entries();

template <typename T, typename M>
void AddEntries(std::vector<Entry<T>>& es, const Embed<T, M>& f) {
  static_assert(HasRecord<M>, "json::Embed needs a record member");
  for (const Entry<M>& e : Entries<M>()) {
    auto m = f.member;
    es.push_back(Entry<T>{e.name, e.flags,
                          [m, r = e.read](T& rec, const Value& v, ReadCtx& c) { return r(rec.*m, v, c); },
                          [m, w = e.write](const T& rec, Object& out) { return w(rec.*m, out); }});
  }
}

template <typename T, typename M>
void AddEntries(std::vector<Entry<T>>& es, const Field<T, M>& f) {
  auto m = f.member;
  std::string_view name = f.name;
  unsigned flags = f.flags;
  es.push_back(Entry<T>{name, flags,
                        [m, name](T& rec, const Value& v, ReadCtx& c) {
                          PathGuard g(c, std::string(name));
                          return Read(v, rec.*m, c);
                        },
                        [m, name, flags](const T& rec, Object& out) -> Status {
                          if ((flags & OmitEmpty) && Empty(rec.*m)) return {};
                          auto w = Write(rec.*m);
                          if (!w) return Fail(w.error());
                          out.Set(std::string(name), std::move(*w));
                          return {};
                        }});
}

template <typename T>
const std::vector<Entry<T>>& Entries() {
  static const std::vector<Entry<T>> entries = [] {
    std::vector<Entry<T>> es;
    std::apply([&](const auto&... f) { (AddEntries(es, f), ...); }, Record<T>::fields);
    return es;
  }();
  return entries;
}

template <typename T>
Status ReadRecord(const Value& v, T& out, ReadCtx& c) {
  const Object* obj = v.AsObject();
  if (!obj) return Fail(KindError(c, "object", v));
  const auto& es = Entries<T>();
  for (const Member& m : *obj) {
    const Entry<T>* hit = nullptr;
    for (const auto& e : es) {
      if (e.name == m.name) {
        hit = &e;
        break;
      }
    }
    if (!hit) {
      for (const auto& e : es) {
        if (EqualFold(e.name, m.name)) {
          hit = &e;
          break;
        }
      }
    }
    if (!hit) {
      if (c.opts.refuseUnknownKeys) return Fail(UnknownField(m.name));
      continue;
    }
    if (auto s = hit->read(out, m.value, c); !s) return s;
  }
  return {};
}

template <typename T>
Status Read(const Value& v, T& out, ReadCtx& c) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Read(v, *out, c);
  } else if constexpr (IsVector<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    const Array* a = v.AsArray();
    if (!a) return Fail(KindError(c, "array", v));
    T tmp(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      PathGuard g(c, "[" + std::to_string(i) + "]");
      if (auto s = Read((*a)[i], tmp[i], c); !s) return s;
    }
    out = std::move(tmp);
    return {};
  } else if constexpr (IsMap<T>::value) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    const Object* o = v.AsObject();
    if (!o) return Fail(KindError(c, "object", v));
    for (const Member& m : *o) {
      PathGuard g(c, m.name);
      typename T::mapped_type e{};
      if (auto s = Read(m.value, e, c); !s) return s;
      out.insert_or_assign(m.name, std::move(e));
    }
    return {};
  } else if constexpr (std::is_same_v<T, Object>) {
    if (v.IsNull()) {
      out.Clear();
      return {};
    }
    const Object* o = v.AsObject();
    if (!o) return Fail(KindError(c, "object", v));
    for (const Member& m : *o) out.Set(m.name, m.value);
    return {};
  } else if (v.IsNull()) {
    return {};
  } else if constexpr (HasCodec<T>) {
    Status s = Codec<T>::FromValue(v, out);
    if (!s) return Fail(CodecError(c, s.error()));
    return {};
  } else if constexpr (HasRecord<T>) {
    return ReadRecord(v, out, c);
  } else if constexpr (std::is_same_v<T, bool>) {
    const bool* b = v.AsBool();
    if (!b) return Fail(KindError(c, "boolean", v));
    out = *b;
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::string* s = v.AsString();
    if (!s) return Fail(KindError(c, "string", v));
    out = *s;
    return {};
  } else if constexpr (Integer<T>) {
    const Number* n = v.AsNumber();
    if (!n) return Fail(KindError(c, "integer", v));
    if constexpr (std::is_signed_v<T>) {
      auto i = n->Int64();
      if (!i || !std::in_range<T>(*i)) {
        return Fail(ReadError(c, "number " + n->Text() + " is not an integer in range"));
      }
      out = static_cast<T>(*i);
    } else {
      auto u = n->Uint64();
      if (!u || !std::in_range<T>(*u)) {
        return Fail(ReadError(c, "number " + n->Text() + " is not an integer in range"));
      }
      out = static_cast<T>(*u);
    }
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    const Number* n = v.AsNumber();
    if (!n) return Fail(KindError(c, "number", v));
    auto d = n->Double();
    if (!d || (std::is_same_v<T, float> && std::abs(*d) > std::numeric_limits<float>::max())) {
      return Fail(ReadError(c, "number " + n->Text() + " is out of range"));
    }
    out = static_cast<T>(*d);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no JSON mapping for this type: specialise json::Record or json::Codec");
  }
}

template <typename T>
Result<Value> Write(const T& v) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Object>) {
    return Value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return Value();
    return Write(*v);
  } else if constexpr (IsVector<T>::value) {
    Array a;
    a.reserve(v.size());
    for (const auto& e : v) {
      auto w = Write(e);
      if (!w) return w;
      a.push_back(std::move(*w));
    }
    return Value(std::move(a));
  } else if constexpr (IsMap<T>::value) {
    Object o;
    for (const auto& [k, e] : v) {
      auto w = Write(e);
      if (!w) return w;
      o.Set(k, std::move(*w));
    }
    return Value(std::move(o));
  } else if constexpr (HasCodec<T>) {
    return Codec<T>::ToValue(v);
  } else if constexpr (HasRecord<T>) {
    Object o;
    o.FixOrder();
    for (const auto& e : Entries<T>()) {
      if (auto s = e.write(v, o); !s) return Fail(s.error());
    }
    return Value(std::move(o));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (Integer<T>) {
    return Value(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = DoubleValue(static_cast<double>(v));
    if (!d) return Fail(UnsupportedDouble(static_cast<double>(v)));
    return std::move(*d);
  } else {
    static_assert(sizeof(T) == 0, "no JSON mapping for this type: specialise json::Record or json::Codec");
  }
}

template <typename T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    return v.IsNull();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::is_same_v<T, Object> ||
                       std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (HasCodec<T>) {
    if constexpr (requires { Codec<T>::IsEmpty(v); }) {
      return Codec<T>::IsEmpty(v);
    } else {
      return false;
    }
  } else if constexpr (HasRecord<T>) {
    return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else {
    return false;
  }
}

}  // namespace detail

// The JSON value of `v`. Fails only for NaN or infinite doubles, or when a
// Codec fails.
template <typename T>
Result<Value> ToValue(const T& v) {
  return detail::Write(v);
}

// Read `v` into `out` under the rules above.
template <typename T>
Status FromValue(const Value& v, T& out, const DecodeOptions& options = {}) {
  detail::ReadCtx c{options, {}};
  T tmp = out;
  if (auto s = detail::Read(v, tmp, c); !s) return s;
  out = std::move(tmp);
  return {};
}

// Parse exactly one JSON value from `text` and read it into `out`.
// ErrEndOfInput (empty input) and ErrTrailingData come back unchanged, and
// `out` is then untouched.
template <typename T>
Status Unmarshal(std::string_view text, T& out, const DecodeOptions& options = {}) {
  auto v = Parse(text, options);
  if (!v) return Fail(v.error());
  if constexpr (std::is_same_v<T, Value>) {
    out = std::move(*v);
    return {};
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && ws(text.front())) text.remove_prefix(1);
    while (!text.empty() && ws(text.back())) text.remove_suffix(1);
    out.text = std::string(text);
    return {};
  } else {
    return FromValue(*v, out, options);
  }
}

// Encode `v` (see EncodeOptions).
template <typename T>
Result<std::string> Marshal(const T& v, const EncodeOptions& options = {}) {
  if constexpr (std::is_same_v<T, Value>) {
    return Encode(v, options);
  } else if constexpr (detail::IsEncodedByElement<T>::value) {
    // A long list (tens of thousands of records) is encoded an element at a
    // time: only one element's value exists at once, not the whole tree.
    // Compact and indented output are as for the whole value.
    if (options.indent) {
      auto w = detail::Write(v);
      if (!w) return Fail(w.error());
      return Encode(*w, options);
    }
    EncodeOptions inner = options;
    inner.trailingNewline = false;
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto w = detail::Write(v[i]);
      if (!w) return Fail(w.error());
      if (i > 0) out.push_back(',');
      EncodeTo(out, *w, inner);
    }
    out.push_back(']');
    if (options.trailingNewline) out.push_back('\n');
    return out;
  } else {
    auto w = detail::Write(v);
    if (!w) return Fail(w.error());
    return Encode(*w, options);
  }
}

}  // namespace veltrin::json
