// The six file dialogs that the window hands to the services: each asks the
// shell for its own kind of dialog with its title, one filter and folder
// creation, passes the suggested name through, and gives back what the shell
// chose ("" for a cancel).
#include "app/dialogs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace veltrin::app {
namespace {

// A shell that records the dialogs asked of it and answers with `answer`.
class RecordingShell final : public shell::Shell {
 public:
  std::string kind;  // "save", "open" or "folder"
  shell::SaveDialogOptions save;
  shell::OpenDialogOptions open;
  shell::FolderDialogOptions folder;
  std::string answer;

  void RunOnMain(std::function<void()> fn) override { fn(); }
  Status CreateWindow(const shell::WindowOptions&) override { return {}; }
  bool HasWindow(std::string_view) const override { return false; }
  void ShowWindow(std::string_view) override {}
  void EmitEvent(std::string_view, std::string_view) override {}
  Result<std::string> SaveFileDialog(const shell::SaveDialogOptions& o) override {
    kind = "save";
    save = o;
    return answer;
  }
  Result<std::string> OpenFileDialog(const shell::OpenDialogOptions& o) override {
    kind = "open";
    open = o;
    return answer;
  }
  Result<std::string> FolderDialog(const shell::FolderDialogOptions& o) override {
    kind = "folder";
    folder = o;
    return answer;
  }
  Status OpenExternal(std::string_view) override { return {}; }
  void Quit() override {}
  Status Run() override { return {}; }
};

TEST(FileDialogsTest, TitlesFiltersAndSuggestedNames) {
  RecordingShell shell;
  const FileDialogs d = MakeFileDialogs(shell, std::make_shared<DialogPlace>(""));
  struct Row {
    const char* name;
    SaveDialog save;
    OpenDialog open;
    const char* title;
    const char* filter;
    const char* pattern;
  } rows[] = {
      {"journalSave", d.journalSave, nullptr, "Экспорт журнала Quillon", "Журнал Quillon", "*.qlog"},
      {"journalOpen", nullptr, d.journalOpen, "Открыть журнал Quillon", "Журнал Quillon", "*.qlog"},
      {"bundleSave", d.bundleSave, nullptr, "Выдача архивного комплекта", "Архивный комплект ZIP", "*.zip"},
      {"transferSave", d.transferSave, nullptr, "Сохранение ZIP для переноса архива", "Архив ZIP", "*.zip"},
      {"transferOpen", nullptr, d.transferOpen, "Выбор ZIP для переноса архива", "Архив ZIP", "*.zip"},
      {"excelSave", d.excelSave, nullptr, "Выгрузка журнала в Excel", "Книга Excel", "*.xlsx"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    shell.answer = "/home/u/выбранный файл";
    if (r.save) {
      auto got = r.save("Журнал 2026-12-14.x");
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "/home/u/выбранный файл");
      EXPECT_EQ(shell.kind, "save");
      EXPECT_EQ(shell.save.title, r.title);
      EXPECT_EQ(shell.save.suggestedName, "Журнал 2026-12-14.x");
      EXPECT_EQ(shell.save.filter.name, r.filter);
      EXPECT_EQ(shell.save.filter.pattern, r.pattern);
      EXPECT_TRUE(shell.save.canCreateFolders);
      shell.answer = "";
      got = r.save("x");
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "");  // cancelled
    } else {
      auto got = r.open();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "/home/u/выбранный файл");
      EXPECT_EQ(shell.kind, "open");
      EXPECT_EQ(shell.open.title, r.title);
      EXPECT_EQ(shell.open.filter.name, r.filter);
      EXPECT_EQ(shell.open.filter.pattern, r.pattern);
      EXPECT_TRUE(shell.open.canCreateFolders);
      shell.answer = "";
      got = r.open();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, "");
    }
  }
}

TEST(FileDialogsTest, FolderChoiceIsTitledAndAllowsNewFolders) {
  RecordingShell shell;
  const FileDialogs d = MakeFileDialogs(shell, std::make_shared<DialogPlace>(""));
  shell.answer = "/home/u/новая папка";
  auto got = d.folderChoose();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "/home/u/новая папка");
  EXPECT_EQ(shell.kind, "folder");
  EXPECT_EQ(shell.folder.title, "Выбор папки");
  EXPECT_TRUE(shell.folder.canCreateFolders);
  shell.answer = "";
  got = d.folderChoose();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
}

// Every dialog opens where the last one chose (a file's folder, or the
// folder chosen), while that folder exists; before any choice, after a
// cancel-only history, or once that folder is gone, in the home folder;
// with neither, where the toolkit likes.
TEST(FileDialogsTest, DialogsOpenInTheLastFolderChosenElseTheHomeFolder) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(testing::TempDir()) / "dialog-place";
  fs::remove_all(root);
  const std::string home = (root / "home").string(), a = (root / "папка").string(), b = a + "/вложенная";
  fs::create_directories(b);
  fs::create_directories(home);
  RecordingShell shell;
  const FileDialogs d = MakeFileDialogs(shell, std::make_shared<DialogPlace>(home));
  auto started = [&] {
    return shell.kind == "save" ? shell.save.folder : shell.kind == "open" ? shell.open.folder : shell.folder.folder;
  };
  struct Step {
    const char* what;
    std::function<Result<std::string>()> run;
    std::string answer;
    std::string startedIn;
    std::function<void()> before = nullptr;
  } steps[] = {
      {"first dialog", [&] { return d.bundleSave("копия.zip"); }, a + "/копия.zip", home},
      {"after a file chosen", [&] { return d.transferOpen(); }, "", a},
      {"a cancel changes nothing", [&] { return d.folderChoose(); }, b, a},
      {"after a folder chosen", [&] { return d.excelSave("x.xlsx"); }, "", b},
      {"the folder gone", [&] { return d.journalOpen(); }, "", home, [&] { fs::remove_all(b); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    shell.answer = step.answer;
    auto got = step.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(started(), step.startedIn);
  }
  // Neither the last folder nor the home folder exists.
  const FileDialogs lost = MakeFileDialogs(shell, std::make_shared<DialogPlace>((root / "нет").string()));
  shell.answer = "";
  ASSERT_TRUE(lost.transferSave("x.zip"));
  EXPECT_EQ(shell.save.folder, "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace veltrin::app
