// The test host's "--quillon <folder>": the real Desktop over that quillon
// data folder, built as NewDesktop builds it (the listening address from
// "VELTRIN_QUILLON_LOCAL_ADDRESS") but over an in-memory credential store,
// bound through the same function as in the program, with its update
// component started as the program starts it. Two test-only methods come with
// it: "test.quillon.RecordEvent" (a bridge event handed to the journal as the
// bridge hands it) and "test.quillon.JournalDialogs" (what the journal's save
// and open dialogs answer next); see quillon_host.cpp.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "shell/bindings.hpp"

namespace veltrin::quillon {
class Desktop;
}

namespace veltrin::testhost {

// Builds and binds the service; the caller closes it when the host stops.
Result<std::shared_ptr<quillon::Desktop>> BindQuillon(shell::Bindings& bindings, const std::string& folder);

}  // namespace veltrin::testhost
