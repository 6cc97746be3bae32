/*
 * Takes an Excel workbook from the page as Base64, checks it and stores it where the user chooses.
 * The bound handler unpacks two JSON arguments and calls Save, which checks name, size and ZIP
 * content before it opens the dialog, so a refused workbook never brings one up. The path that
 * comes back is checked in turn, and writeJournalWorkbook then replaces the target in one step.
 * Calls share no state but the dialog function.
 */
#include "storage/journal_exporter.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/saved_mode.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "storage/folders.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::storage {

namespace {

const Error errWorkbookName("недопустимое имя для файла Excel");
// The text spells out kMaxWorkbookBytes (33554432 = 32 * 1024 * 1024), so the two change together.
const Error errWorkbookSize("файл Excel больше 32 МиБ");
const Error errWorkbookUnreadable("не удалось прочитать книгу Excel");
const Error errWorkbookPath("не удалось определить путь для сохранения файла Excel");
const Error errWorkbookExtension("укажите имя файла с расширением .xlsx");

constexpr std::string_view kWorkbookTempPattern = ".veltrin-excel-*";

// The part from the last "." after the last "/" or "\".
std::string_view extension(std::string_view name) {
  // Folders are cut off first, or a dot in one would count: "/a.b/book" has no extension, not
  // ".b/book".
  const size_t slash = name.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Only the last extension counts, in either case: "Book.XLSX" passes, "book.xlsx.zip" does not.
bool isXlsx(std::string_view name) { return text::EqualFoldASCII(extension(name), ".xlsx"); }

// The limit counts bytes, not letters: 125 two-byte Cyrillic letters plus ".xlsx" make exactly
// 255. Separators are refused, so the suggested name cannot carry a folder into the dialog.
bool validWorkbookName(std::string_view name) {
  if (name.size() > kMaxWorkbookNameBytes || !isXlsx(name)) return false;
  if (name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) return false;
  return !text::HasControl(name);
}

// Reads one entry through to its end, which checks its size and CRC.
bool readsThrough(const zip::ZipReader& reader, const zip::ZipEntry& entry) {
  auto stream = reader.open(entry);
  if (!stream) return false;
  char buffer[16384];
  for (;;) {
    auto n = stream->read(buffer, sizeof buffer);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

}  // namespace

bool readableWorkbook(std::string_view content) {
  // The reader works on descriptors: the bytes go into an anonymous memory
  // file, never onto the disk.
  const int fd = ::memfd_create("veltrin-workbook", MFD_CLOEXEC);
  if (fd < 0) return false;
  files::File memory(fd, "workbook");
  if (!memory.Write(content)) return false;
  auto reader = zip::ZipReader::OpenDescriptor(memory.fd(), "workbook");
  if (!reader) return false;
  auto entries = reader->readDirectory();
  if (!entries) return false;
  bool types = false, workbook = false;
  for (const auto& e : *entries) {
    // The flags make the first entry of each name the one that is read; the remaining entries are
    // listed but not unpacked.
    if (e.name == "[Content_Types].xml" && !types) {
      if (!readsThrough(*reader, e)) return false;
      types = true;
    } else if (e.name == "xl/workbook.xml" && !workbook) {
      if (!readsThrough(*reader, e)) return false;
      workbook = true;
    }
  }
  return types && workbook;
}

Status writeJournalWorkbook(const std::string& path, std::string_view content) {
  // The temporary file has to share the target's folder, since a rename cannot cross file systems.
  // A bare file name has an empty parent, hence ".".
  const std::string dir = std::filesystem::path(path).parent_path().string();
  auto temp = files::CreateTemp(dir.empty() ? "." : dir, kWorkbookTempPattern, files::SavedFileMode());
  if (!temp) return Fail(temp.error());
  const std::string tempPath = temp->path();
  // The order matters: the data is flushed before the rename, so that after a crash the target's
  // name does not stand for unwritten content. The first failing step ends the chain.
  auto written = [&]() -> Status {
    if (auto s = temp->Write(content); !s) return s;
    if (auto s = temp->Sync(); !s) return s;
    if (auto s = temp->Close(); !s) return s;
    return files::MoveReplace(tempPath, path);  // flushes the folder after the rename
  }();
  // Both cleanup results are dropped so that the caller gets the error of the step that failed.
  if (!written) {
    (void)temp->Close();
    (void)files::Remove(tempPath);
  }
  return written;
}

Result<bool> JournalExporter::Save(std::string_view filename, std::string_view content) const {
  if (!validWorkbookName(filename)) return Fail(errWorkbookName);
  if (content.size() > kMaxWorkbookBytes) return Fail(errWorkbookSize);
  if (!readableWorkbook(content)) return Fail(errWorkbookUnreadable);
  // With no dialog set, the answer is the same as for a cancelled one.
  if (!saveDialog) return false;
  auto path = saveDialog(filename);
  if (!path) return Fail(path.error());
  if (path->empty()) return false;
  // A relative path would depend on the process's working directory.
  if (!std::filesystem::path(*path).is_absolute()) return Fail(errWorkbookPath);
  // The user may have retyped the name in the dialog, so the extension is checked again; a missing
  // one is refused, not added.
  if (!isXlsx(*path)) return Fail(errWorkbookExtension);
  auto target = rootSavesInto(*path);
  if (!target) return Fail(errors::Wrap(target.error(), "сохранение файла Excel"));
  if (auto s = writeJournalWorkbook(target->path, content); !s) {
    return Fail(errors::Wrap(target->shown(s.error()), "сохранение файла Excel"));
  }
  return true;
}

std::shared_ptr<JournalExporter> NewJournalExporter(SaveDialog saveDialog) {
  return std::make_shared<JournalExporter>(std::move(saveDialog));
}

void BindJournalExporter(shell::Bindings& bindings, std::shared_ptr<JournalExporter> exporter) {
  const std::string full(kJournalExporterSave);
  // The lambda holds its own shared_ptr, which keeps the exporter alive as long as the binding.
  // Empty arguments read as "[]" and so end in the count error with 0 received.
  bindings.Bind(full, [exporter, full](const Context&, std::string_view argsJSON) -> Result<std::string> {
    // The workbook's Base64 is tens of megabytes: the arguments are checked
    // whole, and the text is decoded where it lies when it holds no escapes.
    const std::string_view text = argsJSON.empty() ? std::string_view("[]") : argsJSON;
    auto args = json::Validate(text) ? json::ArrayElements(text) : std::nullopt;
    if (!args) return Fail(full + ": аргументы должны быть списком JSON");
    if (args->size() != 2) return Fail(fmt::format("{}: ожидалось аргументов: 2, получено: {}", full, args->size()));
    std::string name;
    if (auto s = json::Unmarshal((*args)[0], name, json::kLenient); !s)
      return Fail(errors::Wrap(s.error(), "аргумент 1"));
    const std::string_view item = (*args)[1];
    // Declared outside the branch because `encoded` may point into it until the decoding below.
    std::string unescaped;
    std::string_view encoded;
    // In validated JSON an opening quote means a string with a closing one, and without a
    // backslash its raw bytes are its value: "UEs=" with quotes is 6 bytes, of which the middle 4
    // are taken. A slash written as "\/" goes the other way.
    if (item.size() >= 2 && item.front() == '"' && item.find('\\') == std::string_view::npos) {
      encoded = item.substr(1, item.size() - 2);
    } else {
      if (auto s = json::Unmarshal(item, unescaped, json::kLenient); !s) {
        return Fail(errors::Wrap(s.error(), "аргумент 2"));
      }
      encoded = unescaped;
    }
    auto content = base64::Decode(encoded);
    if (!content) return Fail(errors::Wrap(content.error(), "аргумент 2"));
    auto saved = exporter->Save(name, *content);
    if (!saved) return Fail(saved.error());
    // The result is itself JSON text.
    return std::string(*saved ? "true" : "false");
  });
}

}  // namespace veltrin::storage
