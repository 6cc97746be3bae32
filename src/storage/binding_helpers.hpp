// Decoding of bound arguments and encoding of results, for the tables of
// bound methods.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::storage::binding {

// The JSON text of a method's result.
template <typename T>
Result<std::string> reply(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return json::Marshal(*r);
}

// A run's counters, or its error.
template <typename T>
Result<std::string> reply(const std::pair<T, Status>& r) {
  if (!r.second) return Fail(r.second.error());
  return json::Marshal(r.first);
}

// Argument `i` decoded into T, leniently.
template <typename T>
Result<T> argument(const json::Array& args, size_t i) {
  T out{};
  if (auto s = json::FromValue(args[i], out, json::kLenient); !s) {
    return Fail(errors::Wrap(s.error(), fmt::format("аргумент {}", i + 1)));
  }
  return out;
}

}  // namespace veltrin::storage::binding
