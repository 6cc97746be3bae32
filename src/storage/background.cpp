// The page's background switch by module: the archive task directly, the
// "backup" module through the primary backup profile.
#include <chrono>

#include "jobs/tasks.hpp"
#include "platform/executable.hpp"
#include "storage/app.hpp"

namespace veltrin::storage {

using namespace std::chrono_literals;

// Module names are compared exactly, so any other text ends here with an error before either
// service is asked. The empty id stands for the primary profile.
Result<BackgroundStatus> App::GetBackground(const Context& ctx, std::string_view module) {
  if (module == "backup") return backup_.GetBackupProfileBackground(ctx, "");
  if (module != "archive") return Fail("неизвестный модуль");
  return archive_.archiveBackground(ctx);
}

Result<BackgroundStatus> App::SetBackground(const Context& ctx, std::string_view module, bool enabled) {
  if (module == "backup") return backup_.SetBackupProfileBackground(ctx, "", enabled);
  if (module != "archive") return Fail("неизвестный модуль");
  return archive_.setArchiveBackground(ctx, enabled);
}

Result<BackgroundStatus> ArchiveService::archiveBackground(const Context& ctx) {
  if (!HasArchive(core_.edition_)) return Fail(errArchiveEdition);
  // The scheduler query gets at most ten seconds, or less when ctx ends sooner.
  auto [limited, cancel] = WithTimeout(ctx, 10s);
  auto on = peers_.archiveJobs->enabled(limited, "archive", core_.root_);
  cancel();
  if (!on) return Fail(jobs::schedulerLimitError(on.error(), ctx, 10s));
  return BackgroundStatus{.supported = true, .enabled = *on};
}

Result<BackgroundStatus> ArchiveService::setArchiveBackground(const Context& ctx, bool enabled) {
  if (!HasArchive(core_.edition_)) return Fail(errArchiveEdition);
  // Held until return, so two switches cannot mix their change and the read-back after it.
  MutexLock background(core_.backgroundMu_);
  // Only turning on needs complete settings; turning off works without reading them. The settings
  // lock ends with this block, so it is not held during the slow scheduler call.
  if (enabled) {
    MutexLock lock(core_.mu_);
    auto s = core_.readSettings();
    if (!s) return Fail(s.error());
    if (!s->archiveEnabled || s->archiveServer.empty() || s->archiveAccessCode.empty()) {
      return Fail("сначала включите модуль и сохраните настройки подключения");
    }
  }
  auto exe = peers_.program->executablePath();
  if (!exe) return Fail(exe.error());
  auto [limited, cancel] = WithTimeout(ctx, 25s);
  if (auto ok = peers_.archiveJobs->setEnabled(limited, "archive", core_.root_, *exe, enabled); !ok) {
    cancel();
    return Fail(jobs::schedulerLimitError(ok.error(), ctx, 25s));
  }
  if (!enabled) archiveWake_.Notify();
  // The answer is what the scheduler reports now, not an echo of the request. It shares the
  // 25-second limit: if the change took 20 seconds, 5 remain for this read instead of its usual
  // 10.
  auto result = archiveBackground(limited);
  cancel();
  return result;
}

}  // namespace veltrin::storage
