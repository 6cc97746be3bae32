// A strict DER reader over views of the bytes: definite lengths only, each
// length and tag number in its shortest form, content within the input.
// Nothing is copied; every view points into the caller's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrin::signature::der {

enum class Class : uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

struct Element {
  Class cls = Class::kUniversal;
  bool constructed = false;
  uint32_t tag = 0;
  std::string_view full;     // tag, length and content
  std::string_view content;  // the content alone
};

inline constexpr uint32_t kInteger = 2;
inline constexpr uint32_t kOctetString = 4;
inline constexpr uint32_t kOID = 6;
inline constexpr uint32_t kSequence = 16;
inline constexpr uint32_t kSet = 17;

// The element at the front of `in`, or nullopt when it is not strict DER.
std::optional<Element> Peek(std::string_view in);

// Takes the element at the front of `in` when it is strict DER of the given
// class, tag and form; otherwise leaves `in` as it was.
std::optional<Element> Take(std::string_view& in, Class cls, uint32_t tag, bool constructed);

// Any one element.
std::optional<Element> TakeAny(std::string_view& in);

// Whether `content` is a well-formed OBJECT IDENTIFIER body: not empty, each
// sub-identifier in its shortest form.
bool ValidOID(std::string_view content);

}  // namespace veltrin::signature::der
