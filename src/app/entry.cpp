#include "app/entry.hpp"

#include <memory>
#include <span>
#include <thread>

#include "app/dialogs.hpp"
#include "app/editions.hpp"
#include "app/shell_methods.hpp"
#include "app/worker.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "desktop/desktop_bind.hpp"
#include "desktop/updates.hpp"
#include "jobs/system_profile.hpp"
#include "platform/bindings.hpp"
#include "platform/executable.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_shell.hpp"
#include "selfupdate/installer.hpp"
#include "storage/app.hpp"
#include "storage/bindings.hpp"
#include "storage/journal_exporter.hpp"
#include "webassets/webassets.hpp"

namespace veltrin::app {
namespace {

constexpr std::string_view kMainWindow = "main";

std::optional<platform::AssetResponse> EmbeddedAsset(std::string_view path) {
  const webassets::Asset* asset = webassets::Find(path);
  if (asset == nullptr) return std::nullopt;
  return platform::AssetResponse{asset->data, asset->contentType};
}

}  // namespace

Status Run(std::string_view edition, const std::vector<std::string>& args, const platform::KnownFolders& folders,
           const Getenv& getenv) {
  // The quillon edition started as its own update helper does that and nothing else.
  if (edition == "quillon") {
    if (auto helper = selfupdate::HandleInstaller(args); helper.handled) return helper.result;
  }

  if (!args.empty() && args.front() == "--worker") return Worker(std::span(args).subspan(1));

  auto startup = ResolveStartup(edition, folders, getenv);
  if (!startup) return Fail(startup.error());
  const Edition& ed = *startup->edition;

  // The backup edition without a profile variable runs on the protected
  // system profile when it can be prepared: it becomes the storage root
  // itself, the identity gains ".system" and system mode is on. A failure is
  // only logged and the per-user root stays.
  if (ed.name == "backup" && !startup->from_profile) {
    auto prepared = [&]() -> Result<std::string> {
      auto executable = platform::RunningExecutable();
      if (!executable) return Fail(executable.error());
      return jobs::PrepareBackupSystemProfile(*executable);
    }();
    if (!prepared) {
      LogLine("системный профиль резервного копирования: " + prepared.error().Text());
    } else if (!prepared->empty()) {
      startup->storage_root = *prepared;
      startup->identity += ".system";
      startup->system_mode = true;
    }
  }

  // A second launch hands over to the running copy before it builds anything
  // that the running copy owns.
  auto runtime = folders.UserRuntime();
  if (!runtime) return Fail(errors::Wrap(runtime.error(), "единственный экземпляр"));
  std::unique_ptr<platform::Shell> shell;
  auto claimed = platform::ClaimInstance(*runtime, startup->identity);
  if (!claimed) return Fail(errors::Wrap(claimed.error(), "единственный экземпляр"));
  std::unique_ptr<platform::PrimaryInstance> primary = std::move(*claimed);
  if (!primary) return {};  // the running copy shows its window

  // The quillon edition's service comes first: when it cannot start (its
  // settings cannot be read), start-up ends before any window exists. Its
  // Close runs on every way out of Run from here on.
  std::shared_ptr<quillon::Desktop> desktop;
  if (ed.name == "quillon") {
    auto made = quillon::NewDesktop(startup->quillon_folder, kSyncVersion);
    if (!made) return Fail(made.error());
    desktop = std::move(*made);
  }
  struct CloseDesktop {
    std::shared_ptr<quillon::Desktop>& desktop;
    ~CloseDesktop() {
      if (desktop) desktop->Close();
    }
  } close_desktop{desktop};

  auto bindings = std::make_shared<platform::Bindings>();
  auto made = platform::NewGtkShell(platform::ShellOptions{
      std::string(ed.title), std::string(ed.description), bindings, EmbeddedAsset});
  if (!made) return Fail(made.error());
  shell = std::move(*made);
  BindShellMethods(*bindings, *shell);

  // The edition's services are bound here, over the dialogs of
  // MakeFileDialogs(*shell):
  //  - quillon: the Desktop built above, with the journal dialogs; bound as
  //    "veltrin/storage/internal/quillon.Desktop.<method>";
  //  - backup, archive: the storage App; the archive edition also binds
  //    NewJournalExporter(excel dialog) as
  //    "veltrin/storage/internal/storage.JournalExporter.Save".
  if (desktop) {
    FileDialogs dialogs = MakeFileDialogs(*shell);
    desktop->SetJournalDialogs({dialogs.journal_save, dialogs.journal_open});
    quillon::BindDesktop(*bindings, desktop);
  }
  std::shared_ptr<storage::App> storage_app;
  if (ed.name == "backup" || ed.name == "archive") {
    FileDialogs dialogs = MakeFileDialogs(*shell);
    storage_app = storage::App::NewWithArchiveTransfer(
        startup->storage_root, dialogs.bundle_save,
        storage::ArchiveTransferDialogs{dialogs.transfer_save, dialogs.transfer_open});
    storage_app->WithEdition(ed.name).WithSystemBackup(startup->system_mode);
    // The shell outlives every bound call (Run waits for them).
    storage_app->openFolder = [&sh = *shell](const std::string& path) { return sh.OpenFolder(path); };
    storage::BindApp(*bindings, storage_app);
    if (ed.name == "archive") {
      storage::BindJournalExporter(*bindings, storage::NewJournalExporter(dialogs.excel_save));
    }
  }

  const platform::WindowOptions main_window{
      std::string(kMainWindow), std::string(ed.title), std::string(ed.page), 1120, 740, 640, 510};
  platform::Shell& sh = *shell;
  auto show_main_window = [&sh, main_window](bool about) {
    bool existed = sh.HasWindow(main_window.name);
    if (!existed) {
      platform::WindowOptions o = main_window;
      if (about) o.page += "?about=1";
      if (auto s = sh.CreateWindow(o); !s) {
        LogLine("окно " + o.name + ": " + s.error().Text());
        return;
      }
    }
    sh.ShowWindow(main_window.name);
    if (about && existed) sh.EmitEvent(main_window.name, "app:about");
  };
  auto reopen_main_window = [&sh, show_main_window] { sh.RunOnMain([show_main_window] { show_main_window(false); }); };
  primary->Serve(reopen_main_window);

  // The quillon edition's update service: nothing is fetched before the
  // page's first poll; a finished installation quits through the window
  // thread.
  if (desktop) {
    quillon::StartUpdates(*desktop, kSyncVersion, [&sh] { sh.RunOnMain([&sh] { sh.Quit(); }); });
  }

  if (auto s = shell->CreateWindow(main_window); !s) return Fail(s.error());

  auto [background, stop_background] = WithCancel(Context::Background());
  // The storage editions' background loop: the archive scheduler (archive)
  // or the backup schedule maintenance (backup).
  std::jthread background_loop;
  if (storage_app && ed.name == "archive") {
    background_loop = std::jthread([app = storage_app, ctx = background] { storage::RunScheduler(ctx, *app); });
  } else if (storage_app && ed.name == "backup") {
    background_loop = std::jthread(
        [app = storage_app, ctx = background] { storage::RunBackupScheduleMaintenance(ctx, *app); });
  }

  Status ran = shell->Run();
  stop_background();
  if (background_loop.joinable()) background_loop.join();
  if (desktop) desktop->Close();
  primary.reset();  // no more hand-overs into a shell that is going away
  return ran;
}

}  // namespace veltrin::app
