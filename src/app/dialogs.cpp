#include "app/dialogs.hpp"

namespace veltrin::app {
namespace {

SaveDialog MakeSave(shell::Shell& shell, std::string title, shell::FileFilter filter) {
  return [&shell, title = std::move(title), filter = std::move(filter)](std::string_view suggested) {
    shell::SaveDialogOptions o;
    o.title = title;
    o.suggestedName = std::string(suggested);
    o.filter = filter;
    o.canCreateFolders = true;
    return shell.SaveFileDialog(o);
  };
}

OpenDialog MakeOpen(shell::Shell& shell, std::string title, shell::FileFilter filter) {
  return [&shell, title = std::move(title), filter = std::move(filter)] {
    shell::OpenDialogOptions o;
    o.title = title;
    o.filter = filter;
    o.canCreateFolders = true;
    return shell.OpenFileDialog(o);
  };
}

}  // namespace

FileDialogs MakeFileDialogs(shell::Shell& shell) {
  const shell::FileFilter qlog{"Журнал Quillon", "*.qlog"};
  const shell::FileFilter bundle{"Архивный комплект ZIP", "*.zip"};
  const shell::FileFilter zip{"Архив ZIP", "*.zip"};
  const shell::FileFilter excel{"Книга Excel", "*.xlsx"};
  FileDialogs d;
  d.journalSave = MakeSave(shell, "Экспорт журнала Quillon", qlog);
  d.journalOpen = MakeOpen(shell, "Открыть журнал Quillon", qlog);
  d.bundleSave = MakeSave(shell, "Выдача архивного комплекта", bundle);
  d.transferSave = MakeSave(shell, "Сохранение ZIP для переноса архива", zip);
  d.transferOpen = MakeOpen(shell, "Выбор ZIP для переноса архива", zip);
  d.excelSave = MakeSave(shell, "Выгрузка журнала в Excel", excel);
  d.folderChoose = [&shell] {
    shell::FolderDialogOptions o;
    o.title = "Выбор папки";
    o.canCreateFolders = true;
    return shell.FolderDialog(o);
  };
  return d;
}

}  // namespace veltrin::app
