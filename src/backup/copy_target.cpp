/*
 * Decides where a server path is stored inside the destination and checks what already stands
 * there. Paths follow localPath until selectNames turns on portable; from then on dotted ones go
 * into a separate folder under altered names. That folder may be missing at first: selectNames
 * only verifies an existing one, while preparePortable creates it or, if it exists, verifies it
 * too. selectNames therefore has to run before path is asked about a dotted name.
 */
#include "backup/copy_target.hpp"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "backup/local_path.hpp"
#include "core/quote.hpp"

namespace veltrin::backup {

namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

std::string join(std::string_view a, std::string_view b) { return fmt::format("{}/{}", a, b); }

Error damagedFolder() {
  return errors::New(fmt::format("папка {} занята или повреждена инструкция RESTORE.txt", kDottedFolder));
}

// The note's bytes as they stand, read up to one byte more than the note.
Result<std::string> readNote(const platform::RootedDir& root, const std::string& rel) {
  auto file = root.OpenRead(rel);
  if (!file) return Fail(file.error());
  // The extra byte exposes a longer note: its content then has one byte too many and compares
  // unequal.
  std::string content(kRestoreNote.size() + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    auto n = file->Read(std::span<char>(content.data() + got, content.size() - got));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  content.resize(got);
  return content;
}

}  // namespace

Result<std::optional<platform::RootedInfo>> inspectPath(const platform::RootedDir& root, std::string_view rel,
                                                        bool wantDir) {
  auto info = root.Stat(rel);
  if (!info) {
    // Passed on unwrapped, so an occupied path reads the same whether Stat or the type check below
    // finds it.
    if (errors::Is(info.error(), platform::ErrOccupied)) return Fail(info.error());
    return Fail(errors::Wrap(info.error(), "не удалось проверить путь копии"));
  }
  // The outer test comes first, so a path where nothing stands is a success with nullopt,
  // whichever type was wanted.
  if (*info && (wantDir ? !(*info)->IsDir() : !(*info)->IsRegular())) return Fail(platform::OccupiedError(rel));
  return *info;
}

Result<std::string> copyTarget::path(std::string_view serverPath) const {
  auto local = localPath(serverPath);
  // Also hands back localPath's own error, so the code below works on an accepted path only.
  if (!local || !portable || !hasFinalDot(serverPath)) return local;

  std::string stored = join(kDottedFolder, kDottedFiles);
  // Lengths of the prefixes of stored that are folders, outermost first, so each can be checked
  // later without building more strings.
  std::vector<size_t> folderEnds = {kDottedFolder.size(), stored.size()};
  size_t start = 0;
  while (true) {
    const size_t slash = serverPath.find('/', start);
    const bool last = slash == std::string_view::npos;
    std::string elem(serverPath.substr(start, last ? serverPath.npos : slash - start));
    // Names already ending in "~" gain one too, which keeps results distinct: "a." becomes "a.~",
    // while a real "a.~" becomes "a.~~". The path "a./b~/c" is thus stored as "a.~/b~~/c".
    if (elem.ends_with('.') || elem.ends_with('~')) elem += '~';
    // The extra "~" may take a name past what the file system holds.
    if (elem.size() > kMaxNameBytes) {
      return Fail(
          errors::New(fmt::format("недопустимый путь {}: имя не поддерживается системой", describePath(serverPath))));
    }
    stored += '/';
    stored += elem;
    if (last) break;
    // Reached for folders only; the last element is left to the caller, who knows whether it is a
    // file or a folder.
    folderEnds.push_back(stored.size());
    start = slash + 1;
  }
  for (const size_t end : folderEnds) {
    auto info = inspectPath(root, std::string_view(stored).substr(0, end), true);
    if (!info) return Fail(info.error());
    if (!*info) break;  // nothing deeper exists either
  }
  return stored;
}

// Creates nothing: a missing folder is accepted here and left to preparePortable.
Status copyTarget::selectNames() {
  auto info = inspectPath(root, kDottedFolder, true);
  if (!info) return Fail(info.error());
  portable = true;
  if (*info) return verifyPortable();
  return {};
}

Status copyTarget::verifyPortable() const {
  const std::string notePath = join(kDottedFolder, kRestoreName);
  auto folder = inspectPath(root, kDottedFolder, true);
  if (!folder) return Fail(folder.error());
  auto note = inspectPath(root, notePath, false);
  if (!note) return Fail(note.error());
  // Comparing the size first settles most damage without opening the note; the content is still
  // compared in full below.
  if (!*folder || !*note || (*note)->size != static_cast<int64_t>(kRestoreNote.size())) return Fail(damagedFolder());
  auto content = readNote(root, notePath);
  if (!content) return Fail(content.error());
  if (*content != kRestoreNote) return Fail(damagedFolder());
  // Only an error matters here, since a missing "files" folder comes back as a success.
  auto files = inspectPath(root, join(kDottedFolder, kDottedFiles), true);
  if (!files) return Fail(files.error());
  return {};
}

Status copyTarget::preparePortable() const {
  // Mkdir itself is the test for existence, which leaves no gap between looking and creating.
  if (auto made = root.Mkdir(kDottedFolder, kDirMode); !made) {
    if (errors::Is(made.error(), errors::ErrExist)) return verifyPortable();
    return made;
  }
  const std::string notePath = join(kDottedFolder, kRestoreName);
  auto file = root.CreateExclusive(notePath, kFileMode);
  if (!file) {
    // No note was created, so only the new folder is taken away again.
    std::vector<Error> errs = {file.error()};
    if (auto rm = root.RemoveDir(kDottedFolder); !rm) errs.push_back(rm.error());
    return Fail(errors::Join(std::move(errs)));
  }
  std::vector<Error> errs;
  if (auto w = file->Write(kRestoreNote); !w) {
    errs.push_back(w.error());
  } else if (auto s = file->Sync(); !s) {
    errs.push_back(s.error());
  }
  // Close runs even after a failed write or sync, and its own error is joined to theirs.
  if (auto c = file->Close(); !c) errs.push_back(c.error());
  if (errs.empty()) {
    // The note's entry in the new folder, and the folder's in the destination.
    if (auto s = root.SyncDir(kDottedFolder); !s) {
      errs.push_back(s.error());
    } else if (auto s2 = root.SyncDir(""); !s2) {
      errs.push_back(s2.error());
    }
  }
  if (errs.empty()) return {};
  // The note goes first because only an empty folder can be removed. Failures of the cleanup are
  // added after the error that caused it.
  if (auto rm = root.Remove(notePath); !rm) errs.push_back(rm.error());
  if (auto rm = root.RemoveDir(kDottedFolder); !rm) errs.push_back(rm.error());
  return Fail(errors::Join(std::move(errs)));
}

}  // namespace veltrin::backup
