#include "app/dialogs.hpp"

namespace veltrin::app {
namespace {

SaveDialog MakeSave(platform::Shell& shell, std::string title, platform::FileFilter filter) {
  return [&shell, title = std::move(title), filter = std::move(filter)](std::string_view suggested) {
    platform::SaveDialogOptions o;
    o.title = title;
    o.suggested_name = std::string(suggested);
    o.filter = filter;
    o.can_create_folders = true;
    return shell.SaveFileDialog(o);
  };
}

OpenDialog MakeOpen(platform::Shell& shell, std::string title, platform::FileFilter filter) {
  return [&shell, title = std::move(title), filter = std::move(filter)] {
    platform::OpenDialogOptions o;
    o.title = title;
    o.filter = filter;
    o.can_create_folders = true;
    return shell.OpenFileDialog(o);
  };
}

}  // namespace

FileDialogs MakeFileDialogs(platform::Shell& shell) {
  const platform::FileFilter qlog{"Журнал Quillon", "*.qlog"};
  const platform::FileFilter bundle{"Архивный комплект ZIP", "*.zip"};
  const platform::FileFilter zip{"Архив ZIP", "*.zip"};
  const platform::FileFilter excel{"Книга Excel", "*.xlsx"};
  FileDialogs d;
  d.journal_save = MakeSave(shell, "Экспорт журнала Quillon", qlog);
  d.journal_open = MakeOpen(shell, "Открыть журнал Quillon", qlog);
  d.bundle_save = MakeSave(shell, "Выдача архивного комплекта", bundle);
  d.transfer_save = MakeSave(shell, "Сохранение ZIP для переноса архива", zip);
  d.transfer_open = MakeOpen(shell, "Выбор ZIP для переноса архива", zip);
  d.excel_save = MakeSave(shell, "Выгрузка журнала в Excel", excel);
  d.folder_choose = [&shell] {
    platform::FolderDialogOptions o;
    o.title = "Выбор папки";
    o.can_create_folders = true;
    return shell.FolderDialog(o);
  };
  return d;
}

}  // namespace veltrin::app
