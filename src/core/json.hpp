// JSON for the whole program: the open value (json_value.hpp), one-value
// parsing, Go-compatible encoding and limited reading (json_codec.hpp), and
// the record mapping (json_record.hpp).
#pragma once

#include "core/json_codec.hpp"   // IWYU pragma: export
#include "core/json_record.hpp"  // IWYU pragma: export
#include "core/json_value.hpp"   // IWYU pragma: export
