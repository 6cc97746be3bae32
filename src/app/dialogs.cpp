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
  d.journal_save = MakeSave(shell, "Экспорт журнала Quillon", qlog);
  d.journal_open = MakeOpen(shell, "Открыть журнал Quillon", qlog);
  d.bundle_save = MakeSave(shell, "Выдача архивного комплекта", bundle);
  d.transfer_save = MakeSave(shell, "Сохранение ZIP для переноса архива", zip);
  d.transfer_open = MakeOpen(shell, "Выбор ZIP для переноса архива", zip);
  d.excel_save = MakeSave(shell, "Выгрузка журнала в Excel", excel);
  d.folder_choose = [&shell] {
    shell::FolderDialogOptions o;
    o.title = "Выбор папки";
    o.canCreateFolders = true;
    return shell.FolderDialog(o);
  };
  return d;
}

}  // namespace veltrin::app
