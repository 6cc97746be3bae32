/*
 * Converts moments to and from JSON strings; a year out of range, a non-string value or a failed
 * parse comes back as an error.
 */
#include "core/json_time.hpp"

namespace veltrin::json {

Result<Value> Codec<Moment>::ToValue(const Moment& m) {
  int year = m.Civil().year;
  if (year < 0 || year > 9999) return Fail("Time.MarshalJSON: year outside of range [0,9999]");
  return Value(m.Format());
}

Status Codec<Moment>::FromValue(const Value& v, Moment& out) {
  const std::string* s = v.AsString();
  if (!s) return Fail("Time.UnmarshalJSON: input is not a JSON string");
  auto m = Moment::Parse(*s);
  if (!m) return Fail(m.error());
  // Assigned only after a successful parse, so a failure leaves out unchanged.
  out = *m;
  return {};
}

}  // namespace veltrin::json
