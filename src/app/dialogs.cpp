/*
 * Builds the callables that open native save, open and folder dialogs, each with its own title.
 * Those made by one MakeFileDialogs call share a DialogPlace: a callable asks Start for the
 * opening folder, shows its dialog through the shell, and passes a successful result to Chosen,
 * which sets where the next one opens. They hold the place by shared pointer but the shell only by
 * reference.
 */
#include "app/dialogs.hpp"

#include <sys/stat.h>

#include "platform/known_folders.hpp"

namespace veltrin::app {
namespace {

// The leading "/" is required because stat would resolve a relative path against the working
// folder; stat follows links, so a link to a folder counts.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder holding `path` ("/" for a file at the top).
std::string FolderOf(const std::string& path) {
  // "/docs/a.zip" gives "/docs"; "/a.zip" has its slash at 0, where substr alone would give ""
  // instead of "/".
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

SaveDialog MakeSave(shell::Shell& shell, std::shared_ptr<DialogPlace> place, std::string title,
                    shell::FileFilter filter) {
  return [&shell, place = std::move(place), title = std::move(title),
          filter = std::move(filter)](std::string_view suggested) -> Result<std::string> {
    shell::SaveDialogOptions o;
    o.title = title;
    o.suggestedName = std::string(suggested);
    o.filter = filter;
    o.canCreateFolders = true;
    o.folder = place->Start();
    auto path = shell.SaveFileDialog(o);
    // A cancel is a successful "" and also gets here, where Chosen ignores it; an error leaves the
    // place unchanged.
    if (path) place->Chosen(*path, false);
    return path;
  };
}

OpenDialog MakeOpen(shell::Shell& shell, std::shared_ptr<DialogPlace> place, std::string title,
                    shell::FileFilter filter) {
  return [&shell, place = std::move(place), title = std::move(title),
          filter = std::move(filter)]() -> Result<std::string> {
    shell::OpenDialogOptions o;
    o.title = title;
    o.filter = filter;
    o.canCreateFolders = true;
    o.folder = place->Start();
    auto path = shell.OpenFileDialog(o);
    if (path) place->Chosen(*path, false);
    return path;
  };
}

}  // namespace

std::string DialogPlace::Start() const {
  std::string last;
  {
    // Held only for the copy, so a slow stat in IsFolder does not block other threads in Chosen.
    MutexLock lock(mu_);
    last = last_;
  }
  if (IsFolder(last)) return last;
  return IsFolder(home_) ? home_ : "";
}

void DialogPlace::Chosen(const std::string& path, bool folder) {
  if (path.empty() || path.front() != '/') return;
  MutexLock lock(mu_);
  last_ = folder ? path : FolderOf(path);
}

std::shared_ptr<DialogPlace> ProcessDialogPlace() {
  static const std::shared_ptr<DialogPlace> place = [] {
    auto home = platform::KnownFolders::FromProcess().Home();
    return std::make_shared<DialogPlace>(home ? *home : std::string());
  }();
  return place;
}

FileDialogs MakeFileDialogs(shell::Shell& shell, std::shared_ptr<DialogPlace> place) {
  const shell::FileFilter qlog{"Журнал Quillon", "*.qlog"};
  const shell::FileFilter bundle{"Архивный комплект ZIP", "*.zip"};
  const shell::FileFilter zip{"Архив ZIP", "*.zip"};
  const shell::FileFilter excel{"Книга Excel", "*.xlsx"};
  FileDialogs d;
  d.journalSave = MakeSave(shell, place, "Экспорт журнала Quillon", qlog);
  d.journalOpen = MakeOpen(shell, place, "Открыть журнал Quillon", qlog);
  d.bundleSave = MakeSave(shell, place, "Выдача архивного комплекта", bundle);
  d.transferSave = MakeSave(shell, place, "Сохранение ZIP для переноса архива", zip);
  d.transferOpen = MakeOpen(shell, place, "Выбор ZIP для переноса архива", zip);
  d.excelSave = MakeSave(shell, place, "Выгрузка журнала в Excel", excel);
  d.folderChoose = [&shell, place]() -> Result<std::string> {
    shell::FolderDialogOptions o;
    o.title = "Выбор папки";
    o.canCreateFolders = true;
    o.folder = place->Start();
    auto path = shell.FolderDialog(o);
    // With true the chosen folder itself is remembered: "/a/b" reopens in "/a/b", while false
    // would give "/a".
    if (path) place->Chosen(*path, true);
    return path;
  };
  return d;
}

}  // namespace veltrin::app
