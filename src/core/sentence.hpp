// A text that follows a full stop in a message starts with a capital: causes
// are written lower-case ("сервер вернул некорректный JSON") so that they can
// follow a colon, and become a sentence of their own after ". ".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/text.hpp"

namespace veltrin::text {

// `s` with its first letter in upper case (Latin and Cyrillic letters; any
// other first character, and the rest, unchanged).
inline std::string Sentence(std::string_view s) {
  const Decoded first = DecodeRune(s);
  char32_t r = first.rune;
  if (r >= U'a' && r <= U'z') {
    r -= U'a' - U'A';
  } else if (r >= U'а' && r <= U'я') {
    r -= U'а' - U'А';
  } else if (r == U'ё') {
    r = U'Ё';
  } else {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  AppendRune(out, r);
  out.append(s.substr(first.size));
  return out;
}

// `head`, ". " and `tail` as its own sentence.
inline std::string JoinSentences(std::string_view head, std::string_view tail) {
  std::string out(head);
  out += ". ";
  out += Sentence(tail);
  return out;
}

// A time waited as messages say it: "4 ч", "1 мин", "45 с", "250 мс".
inline std::string WaitedFor(std::chrono::milliseconds waited) {
  const auto ms = waited.count();
  if (ms >= 3600000 && ms % 3600000 == 0) return fmt::format("{} ч", ms / 3600000);
  if (ms >= 60000 && ms % 60000 == 0) return fmt::format("{} мин", ms / 60000);
  if (ms % 1000 == 0) return fmt::format("{} с", ms / 1000);
  return fmt::format("{} мс", ms);
}

}  // namespace veltrin::text
