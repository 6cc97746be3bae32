// Scripted methods for the test host: canned replies, with an optional delay,
// read from a JSON object keyed by the method's full name:
//
//   {
//     "veltrin/storage/internal/storage.App.GetSettings": {"result": {"edition": "archive"}},
//     "test.Slow": {"result": "done", "delayMs": 5000},
//     "test.Broken": {"error": "текст ошибки"}
//   }
//
// "result" is any JSON value (absent: null); "error" makes the call fail with
// that text; "delayMs" waits that long first (a stopping host ends the wait
// with an error). Other keys are refused so that a typo does not pass
// silently.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "shell/bindings.hpp"

namespace veltrin::testhost {

Status BindScripted(shell::Bindings& bindings, std::string_view script_json);

}  // namespace veltrin::testhost
