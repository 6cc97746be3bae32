// The methods of Desktop that the quillon page calls by full name
// ("veltrin/storage/internal/quillon.Desktop.GetState"), each with its JSON
// argument list checked (count and kinds) before the service is reached.
#pragma once

#include <memory>

#include "desktop/desktop.hpp"
#include "shell/bindings.hpp"

namespace veltrin::quillon {

inline constexpr std::string_view kDesktopMethodPrefix = "veltrin/storage/internal/quillon.Desktop.";

// Registers the bound methods of `desktop`, which the bindings keep alive.
void BindDesktop(shell::Bindings& bindings, std::shared_ptr<Desktop> desktop);
// The proxy check and the update methods (part of BindDesktop).
void bindCheckAndUpdates(shell::Bindings& bindings, std::shared_ptr<Desktop> desktop);

}  // namespace veltrin::quillon
