#include "app/entry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "app/dialogs.hpp"
#include "app/editions.hpp"
#include "app/profile_claim.hpp"
#include "app/shell_methods.hpp"
#include "app/worker.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "core/quote.hpp"
#include "core/scope_guard.hpp"
#include "core/sha256.hpp"
#include "desktop/desktop_bind.hpp"
#include "desktop/updates.hpp"
#include "jobs/folder_judge.hpp"
#include "jobs/system_profile.hpp"
#include "shell/bindings.hpp"
#include "platform/descriptors.hpp"
#include "platform/executable.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_shell.hpp"
#include "selfupdate/installer.hpp"
#include "storage/app.hpp"
#include "storage/bindings.hpp"
#include "storage/journal_exporter.hpp"
#include "webassets/webassets.hpp"

namespace veltrin::app {
namespace {

constexpr std::string_view kMainWindow = "main";

std::optional<shell::AssetResponse> EmbeddedAsset(std::string_view path) {
  const webassets::Asset* asset = webassets::Find(path);
  if (asset == nullptr) return std::nullopt;
  return shell::AssetResponse{asset->data, asset->contentType};
}

// The backup edition without a profile variable runs on the protected
// system profile when it can be prepared: it becomes the storage root
// itself and system mode is on. A failure is only logged and the per-user
// root stays.
void UseBackupSystemProfile(Startup& startup) {
  auto prepared = [&]() -> Result<std::string> {
    auto executable = platform::RunningExecutable();
    if (!executable) return Fail(executable.error());
    return jobs::PrepareBackupSystemProfile(*executable);
  }();
  if (!prepared) {
    LogLine("системный профиль резервного копирования: " + prepared.error().Text());
  } else if (!prepared->empty()) {
    startup.storageRoot = *prepared;
    startup.systemMode = true;
  }
}

// Binds the edition's services over the dialogs of MakeFileDialogs(shell, place):
//  - quillon: the Desktop, with the journal dialogs; bound as
//    "veltrin/storage/internal/quillon.Desktop.<method>";
//  - backup, archive: the storage App, returned; the archive edition also
//    binds NewJournalExporter(excel dialog) as
//    "veltrin/storage/internal/storage.JournalExporter.Save".
// The window's file manager: the shell opens the folder.
class shellFileManager final : public storage::FileManager {
 public:
  explicit shellFileManager(shell::Shell& sh) : sh_(sh) {}
  Status openFolder(const std::string& path) override { return sh_.OpenFolder(path); }

 private:
  shell::Shell& sh_;
};

// The window's archive dialogs: the shell's save and open dialogs with the
// archive's titles and filters.
class windowArchiveDialogs final : public storage::ArchiveDialogs {
 public:
  explicit windowArchiveDialogs(const FileDialogs& d)
      : issuedSet_(d.bundleSave), transferSave_(d.transferSave), transferOpen_(d.transferOpen) {}
  Result<std::string> saveIssuedSet(std::string_view suggestedName) override { return issuedSet_(suggestedName); }
  Result<std::string> saveTransfer(std::string_view suggestedName) override { return transferSave_(suggestedName); }
  Result<std::string> openTransfer() override { return transferOpen_(); }

 private:
  const SaveDialog issuedSet_;
  const SaveDialog transferSave_;
  const OpenDialog transferOpen_;
};

std::shared_ptr<storage::App> BindEditionServices(shell::Bindings& bindings, shell::Shell& shell, const Edition& ed,
                                                  const Startup& startup,
                                                  const std::shared_ptr<quillon::Desktop>& desktop,
                                                  std::shared_ptr<DialogPlace> place) {
  const FileDialogs dialogs = MakeFileDialogs(shell, std::move(place));
  if (desktop) {
    desktop->SetJournalDialogs({dialogs.journalSave, dialogs.journalOpen});
    quillon::BindDesktop(bindings, desktop);
  }
  std::shared_ptr<storage::App> storage_app;
  if (UsesStorage(ed)) {
    storage_app = storage::App::New(startup.storageRoot, std::make_shared<windowArchiveDialogs>(dialogs));
    storage_app->WithEdition(ed.name).WithSystemBackup(startup.systemMode);
    // The shell outlives every bound call (Run waits for them).
    storage_app->WithPeers({.fileManager = std::make_shared<shellFileManager>(shell)});
    storage::BindApp(bindings, storage_app);
    if (ed.kind == EditionKind::archive) {
      storage::BindJournalExporter(bindings, storage::NewJournalExporter(dialogs.excelSave));
    }
  }
  return storage_app;
}

// Shows the main window, creating it when it was closed (with the about
// view when asked); an open window asked for the about view gets the event.
void ShowMainWindow(shell::Shell& sh, const shell::WindowOptions& main_window, bool about) {
  bool existed = sh.HasWindow(main_window.name);
  if (!existed) {
    shell::WindowOptions o = main_window;
    if (about) o.page += "?about=1";
    if (auto s = sh.CreateWindow(o); !s) {
      LogLine("окно " + o.name + ": " + s.error().Text());
      return;
    }
  }
  sh.ShowWindow(main_window.name);
  if (about && existed) sh.EmitEvent(main_window.name, "app:about");
}

// The storage editions' background loop: the archive scheduler (archive)
// or the backup schedule maintenance (backup); none for the others.
std::jthread StartBackgroundLoop(const Edition& ed, const std::shared_ptr<storage::App>& storage_app,
                                 const Context& background) {
  if (storage_app && ed.kind == EditionKind::archive) {
    return std::jthread([app = storage_app, ctx = background] { storage::RunScheduler(ctx, *app); });
  }
  if (storage_app && ed.kind == EditionKind::backup) {
    return std::jthread([app = storage_app, ctx = background] { storage::RunBackupScheduleMaintenance(ctx, *app); });
  }
  return {};
}

}  // namespace

Status Run(std::string_view edition, const std::vector<std::string>& args, const platform::KnownFolders& folders,
           const Getenv& getenv) {
  // The quillon edition started as its own update helper does that and nothing else.
  if (const Edition* e = FindEdition(edition); e && e->kind == EditionKind::quillon) {
    if (auto helper = selfupdate::HandleInstaller(args); helper.handled) return helper.result;
    // An install a killed helper left behind is finished or rolled back
    // before anything else; a rollback starts the previous version instead.
    if (auto recovered = selfupdate::RecoverInterruptedInstall(); recovered.handled) {
      return recovered.result;
    } else if (!recovered.result) {
      LogLine(recovered.result.error().Text());
    }
  }

  if (!args.empty() && args.front() == "--worker") return Worker(std::span(args).subspan(1));

  auto startup = ResolveStartup(edition, folders, getenv);
  if (!startup) return Fail(startup.error());
  const Edition& ed = *startup->edition;
  // A profile root was told to use is one that no other user can change.
  if (startup->fromProfile && UsesStorage(ed)) {
    if (auto trusted = jobs::trustedProfileForProcess(startup->dataFolder); !trusted) return Fail(trusted.error());
  }

  if (ed.kind == EditionKind::backup && !startup->fromProfile) UseBackupSystemProfile(*startup);
  // Root started on a user's quillon profile (sudo -E keeps the user's
  // variables) would leave files of root's there that lock the user out.
  if (ed.kind == EditionKind::quillon && ::geteuid() == 0) {
    if (auto own = RootOwnsProfileFolder(startup->quillonFolder); !own) return Fail(own.error());
  }

  // A second launch hands over to the running copy, or is refused when it
  // cannot reach it, before it reads or writes any file of the profile.
  auto runtime = folders.UserRuntime(jobs::othersMayWrite);
  if (!runtime) return Fail(errors::Wrap(runtime.error(), "единственный экземпляр"));
  std::unique_ptr<shell::Shell> shell;
  const std::string& owned = ed.kind == EditionKind::quillon ? startup->quillonFolder : startup->storageRoot;
  auto claimed = ClaimProfile(*runtime, ed.baseIdentity, owned, "instance-" + std::string(ed.name) + ".lock");
  if (!claimed) return Fail(claimed.error());
  ProfileClaim claim = std::move(*claimed);
  if (!claim.primary) return {};  // the running copy shows its window
  std::unique_ptr<platform::PrimaryInstance>& primary = claim.primary;

  // The quillon edition's service comes first: when it cannot start (its
  // settings cannot be read), start-up ends before any window exists. Its
  // Close runs on every way out of Run from here on.
  std::shared_ptr<quillon::Desktop> desktop;
  if (ed.kind == EditionKind::quillon) {
    auto made = quillon::NewDesktop(startup->quillonFolder, kSyncVersion);
    if (!made) return Fail(made.error());
    desktop = std::move(*made);
  }
  ScopeGuard closeDesktop{[&desktop] {
    if (desktop) desktop->Close();
  }};

  auto bindings = std::make_shared<shell::Bindings>();
  auto made = shell::NewGtkShell(
      shell::ShellOptions{std::string(ed.title), std::string(ed.description), bindings, EmbeddedAsset});
  if (!made) return Fail(made.error());
  shell = std::move(*made);
  // Every dialog of the window opens where the last one chose, else in the
  // account's home folder.
  auto home = folders.Home();
  auto place = std::make_shared<DialogPlace>(home ? *home : std::string());
  BindShellMethods(*bindings, *shell, place);

  std::shared_ptr<storage::App> storage_app = BindEditionServices(*bindings, *shell, ed, *startup, desktop, place);

  // The profiles of one account share the web view's storage: the page is
  // told its profile, under whose name it keeps its grid views, quick
  // search and sort.
  std::string page(ed.page);
  if (UsesStorage(ed)) page += "?profile=" + sha256::Hex(startup->storageRoot).substr(0, 16);
  const shell::WindowOptions main_window{std::string(kMainWindow), std::string(ed.title), page, 1120, 740, 640, 510};
  shell::Shell& sh = *shell;
  primary->Serve([&sh, main_window] { sh.RunOnMain([&sh, main_window] { ShowMainWindow(sh, main_window, false); }); });

  // The quillon edition's update service: nothing is fetched before the
  // page's first poll; a finished installation quits through the window
  // thread.
  if (desktop) {
    quillon::StartUpdates(*desktop, kSyncVersion, [&sh] { sh.RunOnMain([&sh] { sh.Quit(); }); });
  }

  // The window starts the page's helper processes: they inherit no socket
  // or file of ours (the bridge's above all).
  if (auto s = platform::CloseOnExecAll(); !s) LogLine(s.error().Text());
  if (auto s = shell->CreateWindow(main_window); !s) return Fail(s.error());

  auto [background, stop_background] = WithCancel(Context::Background());
  std::jthread background_loop = StartBackgroundLoop(ed, storage_app, background);

  Status ran = shell->Run();
  stop_background();
  if (background_loop.joinable()) background_loop.join();
  if (desktop) desktop->Close();
  primary.reset();  // no more hand-overs into a shell that is going away
  return ran;
}

Status RootOwnsProfileFolder(const std::string& folder) {
  // The folder, or the nearest folder above it that exists: what root would
  // make its files in.
  std::string at = folder;
  struct stat st {};
  while (::lstat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(errors::FromErrno("lstat", at));
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos || at == "/") return {};
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  if (st.st_uid == 0) return {};
  return Fail(fmt::format(
      "Администратор (root) не может использовать папку профиля {}: {} принадлежит пользователю {}, и файлы root в ней "
      "закрыли бы её для этого пользователя. Запустите программу от имени пользователя {} без sudo или укажите папку "
      "профиля, принадлежащую root",
      text::Quote(folder), text::Quote(at), text::Quote(jobs::accountName(st.st_uid)),
      text::Quote(jobs::accountName(st.st_uid))));
}

bool StartSeenOnDesktop(const std::vector<std::string>& args, const Getenv& getenv) {
  if (!args.empty() && args.front().starts_with("--")) return false;
  auto set = [&](std::string_view name) {
    auto v = getenv(name);
    return v && !v->empty();
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return false;
  if (::isatty(2)) return false;
  struct stat st {};
  if (::fstat(2, &st) == 0 && S_ISFIFO(st.st_mode)) return false;
  return true;
}

}  // namespace veltrin::app
