// The bound methods of the journal, its stored exchanges and the journal
// archive: GetExchanges, ClearJournal, DismissJournalNote,
// ExportJournal, ImportJournal,
// GetArchiveExchanges and CloseArchive (BindDesktop registers them).
#pragma once

#include <memory>

#include "desktop/desktop.hpp"
#include "desktop/desktop_bind.hpp"
#include "shell/bindings.hpp"

namespace veltrin::quillon {

void bindJournal(shell::Bindings& bindings, std::shared_ptr<Desktop> desktop);

}  // namespace veltrin::quillon
