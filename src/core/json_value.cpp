/*
 * Keeps JSON numbers as text and object members in an ordered vector, with a hash index beside it
 * once there are more than eight. Number text given as a string passes a grammar check, and it is
 * parsed afresh at each numeric read, so a value out of range shows up only there. Object lookups
 * go through Position, while Append, Reindex and Erase keep the index in step with the member
 * positions. A Get that finds nothing returns one shared null Value.
 */
#include "core/json_value.hpp"

#include <charconv>
#include <functional>
#include <cmath>
#include <system_error>

namespace veltrin::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumberLiteral(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return false;
  // A leading zero must stand alone: for "01" the scan stops after the 0 and the final i == n test
  // rejects the text.
  if (s[i] == '0') {
    ++i;
  } else if (IsDigit(s[i])) {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i == n;
}

// For a literal that overflowed the double range: whether its magnitude is
// below the smallest double (an underflow reads as zero, as in Go).
bool Underflows(std::string_view s) {
  long long exp10 = 0;
  std::size_t e = s.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    // from_chars takes a minus sign but no plus sign, so "+5" has to lose its plus first.
    if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
    long long v = 0;
    auto [p, ec] = std::from_chars(ex.data(), ex.data() + ex.size(), v);
    // The exponent does not even fit a long long, so its sign alone decides.
    if (ec == std::errc::result_out_of_range) return !ex.empty() && ex[0] == '-';
    exp10 = v;
  }
  std::string_view mant = s.substr(0, e);
  if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
  std::size_t dot = mant.find('.');
  std::size_t intLen = dot == std::string_view::npos ? mant.size() : dot;
  // Position of the first non-zero digit relative to the decimal point.
  long long lead = 0;
  bool found = false;
  for (std::size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.' || mant[i] == '0') continue;
    // Writes the mantissa as 0.d times a power of ten and keeps that power: "123" gives 3, "0.001"
    // gives -2 (i = 4, intLen = 1).
    lead = i < intLen ? static_cast<long long>(intLen - i) : -static_cast<long long>(i - intLen - 1);
    found = true;
    break;
  }
  if (!found) return true;
  // For "1e-400" this is -400 + 1 = -399, an underflow; "1e400" gives 401, a real overflow.
  return exp10 + lead < 0;
}

}  // namespace

std::optional<Number> Number::FromText(std::string_view text) {
  if (!ValidNumberLiteral(text)) return std::nullopt;
  return Number(Trusted{}, std::string(text));
}

std::optional<Number> Number::FromDouble(double v) {
  if (std::isnan(v) || std::isinf(v)) return std::nullopt;
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto [p, ec] =
      std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, p);
  if (exp) {
    // "1e-07" becomes "1e-7", as Go writes it.
    std::size_t n = s.size();
    // Only a two-digit negative exponent starting with 0 is shortened; "1e-10" has a 1 in that
    // place and stays.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  return Number(Trusted{}, std::move(s));
}

std::optional<int64_t> Number::Int64() const {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  // Both checks matter: ec catches overflow, and p short of the end catches a fraction or
  // exponent, as in "1.5", where parsing stops at the point.
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> Number::Uint64() const {
  uint64_t v = 0;
  // For an unsigned type from_chars accepts no minus sign, so any negative literal, even "-0",
  // gives nullopt.
  auto [p, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || p != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Number::Double() const {
  double v = 0;
  const char* b = text_.data();
  const char* e = b + text_.size();
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec == std::errc::result_out_of_range && Underflows(text_)) {
    // Keeps the sign of a negative literal that underflows, so "-1e-400" reads as -0.0.
    return text_[0] == '-' ? -0.0 : 0.0;
  }
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

Object::Object(std::initializer_list<Member> members) {
  // Going through Set keeps names unique: a repeated name stays at its first position and takes
  // the last value.
  for (const Member& m : members) Set(m.name, m.value);
}

namespace {
std::size_t HashName(std::string_view name) { return std::hash<std::string_view>{}(name); }
}  // namespace

std::size_t Object::Position(std::string_view name) const {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].name == name) return i;
    }
    return members_.size();
  }
  const std::vector<std::uint32_t>& index = *index_;
  const std::size_t mask = index.size() - 1;
  // Linear probing with wrap-around. The loop has no bound of its own; it ends because at least
  // half the slots are free, so a 0 is reached when the name is absent.
  for (std::size_t slot = HashName(name) & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t p = index[slot];
    if (p == 0) return members_.size();
    if (members_[p - 1].name == name) return p - 1;
  }
}

void Object::Reindex() {
  if (members_.size() <= kIndexFrom) {
    index_.reset();
    return;
  }
  // A power of two lets the mask stand in for a modulo. Nine members need 18 slots, so the
  // capacity doubles from 16 to 32.
  std::size_t capacity = 16;
  while (capacity < members_.size() * 2) capacity *= 2;
  if (!index_) index_ = std::make_unique<std::vector<std::uint32_t>>();
  std::vector<std::uint32_t>& index = *index_;
  index.assign(capacity, 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    std::size_t slot = HashName(members_[i].name) & mask;
    while (index[slot] != 0) slot = (slot + 1) & mask;
    index[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// Requires that name is not yet a member; Set and operator[] look it up first. The returned
// reference points into members_, so a later append or erase can invalidate it.
Value& Object::Append(std::string name, Value value) {
  members_.push_back(Member{std::move(name), std::move(value)});
  const std::size_t n = members_.size();
  if (n > kIndexFrom) {
    // With 32 slots the 16th member still fits (32 >= 32); the 17th needs 34 and triggers a
    // rebuild with 64.
    if (!index_ || index_->size() < n * 2) {
      Reindex();
    } else {
      std::vector<std::uint32_t>& index = *index_;
      const std::size_t mask = index.size() - 1;
      // Hashes the stored name, since the parameter has already been moved from.
      std::size_t slot = HashName(members_.back().name) & mask;
      while (index[slot] != 0) slot = (slot + 1) & mask;
      index[slot] = static_cast<std::uint32_t>(n);
    }
  }
  return members_.back().value;
}

const Value* Object::Find(std::string_view name) const {
  const std::size_t p = Position(name);
  return p < members_.size() ? &members_[p].value : nullptr;
}

Value* Object::Find(std::string_view name) {
  const std::size_t p = Position(name);
  return p < members_.size() ? &members_[p].value : nullptr;
}

namespace {
// A function-local static, so that lookups work during static initialisation.
const Value& NullValue() {
  static const Value null;
  return null;
}
}  // namespace

const Value& Object::Get(std::string_view name) const {
  const Value* v = Find(name);
  return v ? *v : NullValue();
}

Value& Object::Set(std::string name, Value value) {
  if (Value* v = Find(name)) {
    *v = std::move(value);
    return *v;
  }
  return Append(std::move(name), std::move(value));
}

Value& Object::operator[](std::string_view name) {
  if (Value* v = Find(name)) return *v;
  return Append(std::string(name), Value());
}

bool Object::Erase(std::string_view name) {
  const std::size_t p = Position(name);
  if (p == members_.size()) return false;
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(p));
  // Every member after p has moved down by one, so the stored positions are stale and the index is
  // rebuilt, or dropped at eight members or fewer.
  Reindex();
  return true;
}

// Compares members in order, so the same members in another order are unequal. The index is left
// out, as it only follows from the members.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Kinds must match, and numbers compare by their text: 1.0 and 1 are different values.
bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

std::optional<int64_t> Value::AsInt64() const {
  const Number* n = AsNumber();
  if (!n) return std::nullopt;
  return n->Int64();
}

// Since a miss yields a null Value, calls can be chained through absent or non-object levels
// without checks between them.
const Value& Value::Get(std::string_view name) const {
  const Object* o = AsObject();
  return o ? o->Get(name) : NullValue();
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

}  // namespace veltrin::json
