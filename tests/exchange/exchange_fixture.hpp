// Decoding of JSON literals for the tests of the exchange jobs' readers.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "quillon/message.hpp"

namespace veltrin::quillon::testing {

inline json::Value Value(std::string_view literal) {
  auto value = decodeJSON(literal);
  EXPECT_TRUE(value.has_value()) << literal;
  return value ? *value : json::Value();
}

inline Message Object(std::string_view literal) {
  json::Value value = Value(literal);
  EXPECT_TRUE(value.IsObject()) << literal;
  return value.IsObject() ? *value.AsObject() : Message();
}

}  // namespace veltrin::quillon::testing
