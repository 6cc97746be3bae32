// Every service method the pages call by name is bound by the program: the
// names are read from the pages' sources (the storage page's function table
// and the quillon page's calls) and looked up in the bindings that the
// window registers. A method renamed on one side fails here.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/shell_methods.hpp"
#include "desktop/desktop_bind.hpp"
#include "shell/bindings.hpp"
#include "storage/bindings.hpp"
#include "storage/journal_exporter.hpp"

namespace veltrin::app {
namespace {

const std::filesystem::path kPages = VELTRIN_FRONTEND_SRC;

std::string Source(const std::filesystem::path& rel) {
  std::ifstream in(kPages / rel);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first group of every match of `pattern` in `text`.
std::vector<std::string> Matches(const std::string& text, const std::string& pattern, int group = 1) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[group].str());
  }
  return out;
}

std::string Constant(const std::string& text, const std::string& name) {
  auto found = Matches(text, "const " + name + R"re( = "([^"]+)")re");
  return found.size() == 1 ? found.front() : std::string();
}

// Every name the window binds, for all editions at once. Only the names are
// looked at: no method is called, so no service stands behind them.
class NullShell final : public shell::Shell {
 public:
  void RunOnMain(std::function<void()> fn) override { fn(); }
  Status CreateWindow(const shell::WindowOptions&) override { return {}; }
  bool HasWindow(std::string_view) const override { return false; }
  void ShowWindow(std::string_view) override {}
  void EmitEvent(std::string_view, std::string_view) override {}
  Result<std::string> SaveFileDialog(const shell::SaveDialogOptions&) override { return std::string(); }
  Result<std::string> OpenFileDialog(const shell::OpenDialogOptions&) override { return std::string(); }
  Result<std::string> FolderDialog(const shell::FolderDialogOptions&) override { return std::string(); }
  Status OpenExternal(std::string_view) override { return {}; }
  void Quit() override {}
  Status Run() override { return {}; }
};

struct Bound {
  NullShell shell;
  shell::Bindings bindings;
  Bound() {
    BindShellMethods(bindings, shell);
    quillon::BindDesktop(bindings, nullptr);
    storage::BindApp(bindings, nullptr);
    storage::BindJournalExporter(bindings, nullptr);
  }
};

void ExpectBound(const Bound& bound, const std::set<std::string>& names, const char* page) {
  for (const std::string& name : names) EXPECT_TRUE(bound.bindings.Has(name)) << page << " calls " << name;
}

TEST(PageMethodsTest, StoragePageCallsOnlyBoundMethods) {
  const std::string backend = Source("storage/backend.js");
  const std::string bridge = Source("bridge.js");
  const std::string app = Constant(backend, "APP");
  ASSERT_FALSE(app.empty()) << "the App prefix in storage/backend.js";

  std::set<std::string> names;
  // Every PascalCase text in the backend module is an App method: the
  // function table and the signature checks.
  for (const std::string& m : Matches(backend, R"re("([A-Z][A-Za-z]+)\")re")) names.insert(app + m);
  ASSERT_GE(names.size(), 30u) << "the App methods of storage/backend.js were not read";
  const std::string exporter = Constant(backend, "JOURNAL_EXPORTER_SAVE");
  ASSERT_FALSE(exporter.empty());
  names.insert(exporter);
  // The shell's own methods.
  const auto shell = Matches(bridge, R"re(export const \w+_METHOD = "([^"]+)")re");
  ASSERT_EQ(shell.size(), 4u) << "the shell methods of bridge.js";
  names.insert(shell.begin(), shell.end());

  // Only the backend module and the quillon page call the bridge directly.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kPages / "storage")) {
    if (entry.path().extension() != ".js" || entry.path().filename() == "backend.js") continue;
    EXPECT_EQ(Source(std::filesystem::relative(entry.path(), kPages)).find("bridge.js\""), std::string::npos)
        << entry.path() << " calls the bridge itself: add its methods to this test";
  }

  ExpectBound(Bound(), names, "the storage page");
}

TEST(PageMethodsTest, QuillonPageCallsOnlyBoundMethods) {
  const std::string prefix = Constant(Source("quillon/main.js"), "DESKTOP");
  ASSERT_FALSE(prefix.empty()) << "the Desktop prefix in quillon/main.js";

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kPages / "quillon")) {
    if (entry.path().extension() != ".js") continue;
    const std::string file = entry.path().filename().string();
    const std::string text = Source(std::filesystem::path("quillon") / file);
    // desktop("Name", ...), desktop(archive ? "A" : "B", ...),
    // run("kind", "Name", ...) and `${DESKTOP}Name`.
    for (const auto& m : Matches(text, R"re(\bdesktop\("([A-Za-z]+)\")re")) names.insert(prefix + m);
    for (const auto& m : Matches(text, R"re(\bdesktop\(\w+ \? "([A-Za-z]+)" : "([A-Za-z]+)\")re"))
      names.insert(prefix + m);
    for (const auto& m : Matches(text, R"re(\bdesktop\(\w+ \? "([A-Za-z]+)" : "([A-Za-z]+)\")re", 2))
      names.insert(prefix + m);
    for (const auto& m : Matches(text, R"re(\brun\("\w+", "([A-Za-z]+)\")re")) names.insert(prefix + m);
    for (const auto& m : Matches(text, R"re(\$\{DESKTOP\}([A-Za-z]+))re")) names.insert(prefix + m);
    // A call whose method this test cannot read fails instead of passing
    // unchecked: the only other forms are run()'s own desktop(method, ...)
    // and main.js's helper over call().
    for (const auto& arg : Matches(text, R"re(\bdesktop\(([^")][^,)]*))re")) {
      EXPECT_TRUE(arg == "method" || arg.starts_with("archive ?")) << file << ": desktop(" << arg << ", ...)";
    }
    for (const auto& arg : Matches(text, R"re(\bcall(?:WithText)?\(([^)]*)\))re")) {
      EXPECT_TRUE(arg.starts_with("DESKTOP + method") || arg.starts_with("`${DESKTOP}"))
          << file << ": call(" << arg << ")";
    }
  }
  ASSERT_GE(names.size(), 14u) << "the Desktop calls of the quillon page were not read";
  ExpectBound(Bound(), names, "the quillon page");
}

}  // namespace
}  // namespace veltrin::app
