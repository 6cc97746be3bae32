// JSON for the whole program.
//
//   json_value.hpp   Value, Object, Array, Number: the open value (`Message`
//                    is an Object); numbers keep their text, objects their order.
//   json_codec.hpp   Parse (exactly one value; ErrEndOfInput, ErrTrailingData,
//                    ErrTooDeep), Encode with Go's escaping (compact, no-HTML,
//                    sorted, indented, trailing newline), ReadAtMost limits.
//   json_record.hpp  Record<T> field tables, Codec<T> for leaf types,
//                    Marshal / Unmarshal / ToValue / FromValue, kStrict.
#pragma once

#include "core/json_codec.hpp"   // IWYU pragma: export
#include "core/json_record.hpp"  // IWYU pragma: export
#include "core/json_value.hpp"   // IWYU pragma: export
