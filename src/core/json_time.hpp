// JSON form of moments: RFC 3339 text with fractional seconds in the
// moment's own offset, as Go writes time.Time; reading takes what
// Moment::Parse accepts.
#pragma once

#include "core/json_record.hpp"
#include "core/time.hpp"

template <>
struct veltrin::json::Codec<veltrin::Moment> {
  static Result<Value> ToValue(const Moment& m);
  static Status FromValue(const Value& v, Moment& out);
};
