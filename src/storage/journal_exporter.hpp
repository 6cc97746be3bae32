// JournalExporter: the second bound service of the archive edition. The page
// builds the journal's Excel workbook itself and hands the bytes here; the
// service checks the name and the bytes, asks for the target through the
// save dialog and writes the file so that the target is either the whole
// new workbook or left as it was.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "shell/bindings.hpp"
#include "storage/dialogs.hpp"

namespace veltrin::storage {

inline constexpr std::string_view kJournalExporterSave = "veltrin/storage/internal/storage.JournalExporter.Save";
inline constexpr size_t kMaxWorkbookBytes = 33554432;  // 32 MiB
inline constexpr size_t kMaxWorkbookNameBytes = 255;

class JournalExporter {
 public:
  explicit JournalExporter(SaveDialog dialog) : saveDialog(std::move(dialog)) {}

  // True when written; false without error when the user cancelled.
  Result<bool> Save(std::string_view filename, std::string_view content) const;

  SaveDialog saveDialog;
};

std::shared_ptr<JournalExporter> NewJournalExporter(SaveDialog saveDialog);

// Writes `content` to `path` through a ".veltrin-excel-*" file beside it,
// flushed, renamed over the target and the folder flushed; the temporary
// file is gone on every path.
Status writeJournalWorkbook(const std::string& path, std::string_view content);

// Whether `content` opens as a ZIP whose "[Content_Types].xml" and
// "xl/workbook.xml" read through to their checked end.
bool readableWorkbook(std::string_view content);

// Binds Save under kJournalExporterSave: two arguments, the suggested name
// and the workbook as standard Base64; the result is true or false.
void BindJournalExporter(shell::Bindings& bindings, std::shared_ptr<JournalExporter> exporter);

}  // namespace veltrin::storage
