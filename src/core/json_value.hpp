// The open JSON value.
//
// A Value is null, a boolean, a number, a string, an array or an object.
// Numbers keep the exact decimal text they were read or made with (1.50 stays
// 1.50, 1e3 stays 1e3); objects keep their members in order (the order they
// were read in, or inserted in) and hold each name once.
//
//   json::Object msg;
//   msg.Set("cmd", "progress");
//   msg.Set("done", 3);
//   if (const std::string* cmd = msg.Get("cmd").AsString()) { ... }
//   std::optional<int64_t> n = msg.Get("done").AsInt64();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veltrin::json {

class Value;
struct Member;

// A JSON number held as its decimal text. Always a valid JSON number literal.
class Number {
 public:
  Number() : text_("0") {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Number(I v) : text_(std::to_string(v)) {}  // NOLINT(google-explicit-constructor)

  // The number written the way Go writes a float64 (shortest form that reads
  // back the same; exponent form below 1e-6 and from 1e21); nullopt for NaN
  // and infinities, which JSON cannot hold.
  static std::optional<Number> FromDouble(double v);
  // The literal when `text` is a valid JSON number literal, else nullopt.
  static std::optional<Number> FromText(std::string_view text);

  const std::string& Text() const { return text_; }

  // The value when the text is an integer literal that fits (no fraction,
  // no exponent), else nullopt.
  std::optional<int64_t> Int64() const;
  std::optional<uint64_t> Uint64() const;
  // The nearest double; nullopt when out of the double range.
  std::optional<double> Double() const;

  friend bool operator==(const Number&, const Number&) = default;

 private:
  struct Trusted {};
  Number(Trusted, std::string text) : text_(std::move(text)) {}
  friend class Decoder;
  std::string text_;
};

using Array = std::vector<Value>;

// An ordered set of named members. Set() replaces a member's value in place
// or appends a new member; lookups compare names exactly. Past a few members
// a hash index of positions stands beside the ordered members, so lookups and
// inserts take about constant time. Names must not be changed through the
// iterators (values may).
class Object {
 public:
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);
  // Defined below, once Member is complete (clang instantiates the member
  // vector's destructor where these are defined).
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  bool empty() const;
  std::size_t size() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  const std::vector<Member>& Members() const { return members_; }

  // The member's value, or nullptr when there is none.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  // The member's value, or a null value when there is none.
  const Value& Get(std::string_view name) const;
  bool Contains(std::string_view name) const;

  // Replace the value of `name` where it stands, or append the member.
  Value& Set(std::string name, Value value);
  // The member's value, appended as null when missing (like std::map).
  Value& operator[](std::string_view name);
  // Remove the member; false when it was not there.
  bool Erase(std::string_view name);
  void Clear();

  // Objects made from records keep their field order even when the encoder
  // sorts the members of open objects (EncodeOptions::sort_keys), as Go
  // writes structs in field order and maps sorted. Not part of equality.
  void FixOrder(bool fixed = true) { fixedOrder_ = fixed; }
  bool OrderFixed() const { return fixedOrder_; }

  friend bool operator==(const Object&, const Object&);

 private:
  // Objects up to this size are searched linearly and carry no index.
  static constexpr std::size_t kIndexFrom = 8;

  std::size_t Position(std::string_view name) const;  // members_.size() when absent
  Value& Append(std::string name, Value value);
  void Reindex();

  std::vector<Member> members_;
  // Open addressing over positions: 0 is a free slot, p + 1 the member at p;
  // a power of two at least twice the number of members. None while the
  // object is small (held by pointer, so that every Value stays small).
  std::unique_ptr<std::vector<std::uint32_t>> index_;
  bool fixedOrder_ = false;
};

enum class Kind { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}               // NOLINT
  Value(bool b) : v_(b) {}               // NOLINT
  Value(Number n) : v_(std::move(n)) {}  // NOLINT
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : v_(Number(i)) {}                      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  json::Kind KindOf() const { return static_cast<json::Kind>(v_.index()); }
  bool IsNull() const { return v_.index() == 0; }
  bool IsBool() const { return v_.index() == 1; }
  bool IsNumber() const { return v_.index() == 2; }
  bool IsString() const { return v_.index() == 3; }
  bool IsArray() const { return v_.index() == 4; }
  bool IsObject() const { return v_.index() == 5; }

  // The held value when it is of that kind, else nullptr.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const Number* AsNumber() const { return std::get_if<Number>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Array* AsArray() const { return std::get_if<Array>(&v_); }
  const Object* AsObject() const { return std::get_if<Object>(&v_); }
  bool* AsBool() { return std::get_if<bool>(&v_); }
  Number* AsNumber() { return std::get_if<Number>(&v_); }
  std::string* AsString() { return std::get_if<std::string>(&v_); }
  Array* AsArray() { return std::get_if<Array>(&v_); }
  Object* AsObject() { return std::get_if<Object>(&v_); }

  // A number that is an integer literal in range, else nullopt.
  std::optional<int64_t> AsInt64() const;

  // Member lookup on an object value; a null value for anything else.
  const Value& Get(std::string_view name) const;

  friend bool operator==(const Value&, const Value&);

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Object::Object(const Object& o)
    : members_(o.members_),
      index_(o.index_ ? std::make_unique<std::vector<std::uint32_t>>(*o.index_) : nullptr),
      fixedOrder_(o.fixedOrder_) {}
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object& o) {
  if (this != &o) *this = Object(o);
  return *this;
}
inline Object& Object::operator=(Object&&) noexcept = default;
inline Object::~Object() = default;
inline bool Object::empty() const { return members_.empty(); }
inline std::size_t Object::size() const { return members_.size(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline bool Object::Contains(std::string_view name) const { return Find(name) != nullptr; }
inline void Object::Clear() {
  members_.clear();
  index_.reset();
}

// The JSON name of a kind ("null", "bool", "number", "string", "array",
// "object"), for error texts.
std::string_view KindName(Kind k);

}  // namespace veltrin::json
