// ArchiveService: the archive half of an App. It keeps the electronic
// archive of the laboratory's issued sets: synchronisation with the
// laboratory server (and the archive edition's loop that starts it), the
// archive operations on the store, the archive transfer, signatures and scan
// signing, the archive folder's ownership and the archive's scheduled task.
// Its public methods are bound: the storage page calls them by name
// (archive_bindings.cpp). It reads and writes the settings through the
// Profile it shares with the backup service.
//
// mu_ and backgroundMu_ in the comments below are the Profile's (core_.mu_,
// core_.backgroundMu_); the lock order is at the top of app.hpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/archive_folder.hpp"
#include "archivepull/archivepull_remote.hpp"
#include "archivepull/archivepull_run.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "filelock/filelock.hpp"
#include "signature/provider.hpp"
#include "storage/archive_facade.hpp"
#include "storage/archive_history.hpp"
#include "storage/archive_signing.hpp"
#include "storage/backup_service.hpp"
#include "storage/dialogs.hpp"
#include "storage/profile.hpp"
#include "storage/seams.hpp"
#include "storage/settings.hpp"
#include "storage/sync_primitives.hpp"

namespace veltrin::storage {

class App;

// "электронный архив доступен в программе Veltrin Архив"
extern const Error errArchiveEdition;

// The peers an ArchiveService drives (AppPeers gives them).
struct ArchivePeers {
  // The window's dialogs: the save of an issued set, and the archive
  // transfer's save and open.
  std::shared_ptr<ArchiveDialogs> dialogs;
  std::shared_ptr<FileManager> fileManager;
  // The synchronisation run, the archive's scheduled task and the running
  // program it starts.
  std::shared_ptr<ArchivePull> archiveRun;
  std::shared_ptr<ArchiveSchedule> archiveJobs;
  std::shared_ptr<RunningProgram> program;
  // The signature provider, the remote enhancement, and the clock of a
  // batch-signing ticket's expiry.
  std::shared_ptr<signature::Provider> signatures;
  std::shared_ptr<SignatureEnhancement> enhancement;
  std::shared_ptr<SigningClock> signingClock;
};

// What the user is told of the sets `missing` from the server folder of
// `store`: the head of the archive's status while they are missing.
// What an archive folder or one of its server folders holds for a profile:
// nothing of an archive, the profile's own archive, or anything else.
enum class folderHolds { empty, ours, foreign };

// The numbers and versions of the sets the store holds (those whose
// record can be read).
Result<std::set<std::pair<std::string, int64_t>>> heldNumbers(const archive::Store& store);
std::string missingSetsText(const Settings& s, const archive::Store& store, const std::vector<landedSet>& missing);

class ArchiveService {
 public:
  ArchiveService(const ArchiveService&) = delete;
  ArchiveService& operator=(const ArchiveService&) = delete;

  // ---- Archive synchronisation (archive_sync.cpp)
  // One synchronisation; the counts come back also on failure.
  std::pair<archivepull::Result, veltrin::Status> SyncArchive(const Context& ctx);
  // Stops the synchronisation under way in this process (started here or
  // by the archive edition's loop), whatever it waits for: it ends as
  // stopped by the person. None under way here: nothing happens.
  veltrin::Status StopArchiveSync();
  // Whether a synchronisation runs in this process now (StopArchiveSync
  // reaches it).
  bool SyncRunsHere() const;

  // ---- Archive operations (archive_operations.cpp). The methods that reach the
  // store hold archiveDataMu_ shared for the whole call (never twice in one
  // thread: a waiting writer between would deadlock).
  Result<std::vector<archive::Entry>> ListArchive();
  // ListArchive's result as JSON text, encoded while the sets are read.
  Result<std::string> ListArchiveJSON();
  Result<std::vector<archive::Event>> ListArchiveEvents();
  Result<archive::IssueResult> ExportArchive(std::string_view id, const archive::IssueRequest& request);
  Result<archive::IssueResult> ExportArchiveToDirectory(std::string_view id, std::string_view folder,
                                                        const archive::IssueRequest& request);
  Result<archive::Event> ConfirmArchiveIssue(std::string_view issueId);
  Result<archive::Event> CancelArchiveIssue(std::string_view issueId, const CancelIssueRequest& request);
  Result<archive::Retention> SetArchiveRetention(std::string_view id, const archive::RetentionRequest& request);
  Result<archive::Event> DestroyArchive(std::string_view id, const archive::DestroyRequest& request);
  Result<archive::FormSuggestions> GetArchiveFormSuggestions(const Context& ctx);
  Result<SignatureStatus> GetSignatureStatus();
  Result<signature::CertificateList> GetSignatureCertificates(const Context& ctx);
  Result<signature::Verification> VerifyArchiveSignature(const Context& ctx, std::string_view id,
                                                         std::string_view documentPath, std::string_view signaturePath);
  Result<signature::Verification> VerifyArchiveSignatureOnline(const Context& ctx, std::string_view id,
                                                               std::string_view documentPath,
                                                               std::string_view signaturePath);

  // ---- Archive transfer (archive_transfer_ops.cpp)
  Result<ArchiveTransferResult> ExportArchiveTransfer();
  Result<ArchiveTransferResult> ImportArchiveTransfer();

  // ---- Scan signing (scan_signing.cpp)
  Result<archive::Document> SignArchiveScan(const Context& ctx, std::string_view id, std::string_view path,
                                            const ScanSignatureRequest& request);
  Result<ArchiveScanSigningPlan> PlanArchiveScanSigning(const Context& ctx, const std::vector<std::string>& ids,
                                                        const ScanSignatureRequest& request);
  Result<ArchiveScanSigningResult> SignArchiveScans(const Context& ctx, std::string_view token);
  // Stops the signing under way (one scan or a batch): its tool is ended,
  // the scan in hand fails as stopped and the batch's later scans are
  // "canceled". Nothing under way: nothing happens.
  Status CancelArchiveSigning();

  // ---- Opening the active archive folder in the file manager (status.cpp)
  Status OpenArchiveFolder();

 private:
  // The App makes the service and calls the entry points of a settings
  // save, of the module status and of the background switch: archiveFor,
  // prepareArchiveFolderChange, connectionReplacedHeld, archiveBackground
  // and setArchiveBackground.
  friend class App;
  friend void RunScheduler(const Context& ctx, App& app, std::chrono::steady_clock::duration tick);
  // The tests' way in (tests/fakes/app_test_peer.hpp).
  friend class AppTestPeer;

  explicit ArchiveService(Profile& core) : core_(core) {}

  // ---- Archive folder ownership and server scope (archive_ownership.cpp)
  // The archive Store of `s`: the server's folder (the archive folder when
  // no server is set) inside the archive folder, whose owner is checked and
  // which no other user can change. Where the profile recorded that it holds
  // the server's archive, the server folder must be there and hold it
  // (archive_history.hpp); a restore that fills the folder whole
  // (`heldCheck::refilling`) may take a lost one's place.
  enum class heldCheck { required, refilling };
  Result<archive::Store> archiveFor(const Settings& s, heldCheck check = heldCheck::required) const;
  // The recorded archive of `s`'s server in `store`: gone, emptied or
  // another archive's is an error, sets missing from it are not (see
  // missingSets); a server folder with history and no record is recorded
  // now.
  Status checkHeldArchive(const Settings& s, const archive::Store& store) const;
  // Records that the profile holds `s`'s server's archive in `store` once
  // the store holds any history (after sets were stored); failures are left
  // for the next use to retry.
  void noteHeldArchive(const Settings& s, const archive::Store& store) const;
  // Gives the server folder of `store` an identity where it has none and
  // records it (failures are tried again at the next use).
  void adoptHeldArchive(const Settings& s, const archive::Store& store) const;
  // The notices of the record a synchronisation found standing when it
  // started: it takes those (and only those) away when it ends, so that what
  // it did itself is told after it.
  struct heldNotices {
    std::string identityRestored;
    std::string setsRebuilt;
    std::string ownerRestored;
  };
  // After a synchronisation that stored `imported` sets (and found `said`
  // standing), or a use that found more sets than counted: the record counts
  // every set the archive now holds and names no set about to land.
  void settleHeldArchive(const Settings& s, const archive::Store& store, int64_t imported,
                         const std::optional<heldNotices>& said = std::nullopt) const;
  // Before the first set is published into the server folder `serverRoot`
  // (or a restored tree, `serverFolder`, takes its place): the folder's
  // identity, the record naming it and the log of the sets it holds are
  // durable.
  // Gives the identity of the archive the record names.
  Result<std::string> holdArchive(const Settings& s, const std::string& serverRoot,
                                  const std::string& serverFolder) const;
  // The sets of the recorded archive the profile saw land in `store` and no
  // longer finds there (none for an archive not recorded, or another one).
  Result<std::vector<landedSet>> missingSets(const Settings& s, const archive::Store& store) const;
  // The log of `archiveId`'s sets, found damaged beside sets it does not
  // name, made again from the folder (see archive_history.hpp).
  Status rebuildDamagedLog(const Settings& s, const archive::Store& store, const std::string& archiveId,
                           std::optional<int64_t> counted) const;
  // The identity of the recorded archive of `s`'s server in `store` and the
  // profile's log of its sets: none for an archive not recorded, another
  // one, or one without a log. A write-off whose act was recorded and whose
  // log line was not (a run cut short) is completed here.
  struct recordedSets {
    std::string archiveId;
    landedLog log;
  };
  Result<std::optional<recordedSets>> recordedLog(const Settings& s, const archive::Store& store) const;
  // Writes off the lost set `id` by the act in `request` (archive_write_off.cpp).
  Result<archive::Event> writeOffLostSet(std::string_view id, const archive::DestroyRequest& request);
  // The sets in `store` against the profile's log of the archive
  // `archiveId` (and the record's count of them, `counted`): a set never
  // seen land is another archive's.
  Status checkLandedSets(const Settings& s, const archive::Store& store, const landedLog& log,
                         const std::string& archiveId, std::optional<int64_t> counted) const;
  // The profile's owner id; with `create` an absent one is made and stored.
  Result<std::string> profileArchiveID(bool create) const;
  Status checkArchiveOwner(const std::string& folder, bool markerRequired) const;
  // What an archive folder without a valid marker of this profile holds:
  // nothing of an archive, this profile's archives (server folders whose
  // identity its records name or, the identity gone too, holding only sets
  // it saw land; `servers` their names), or anything else.
  struct unmarkedFolder {
    using kind = folderHolds;
    kind verdict = kind::empty;
    std::vector<std::string> servers;
  };
  Result<unmarkedFolder> judgeUnmarkedFolder(const std::string& folder) const;
  // checkArchiveOwner, with a marker gone or damaged (not another profile's
  // or another user's) written again where the folder is proven this
  // profile's archive, or, with `claimEmpty`, holds nothing of an archive
  // (a folder the user chose again). A damaged marker is kept aside. A
  // refusal says what the folder holds and the way out.
  Status ensureArchiveOwner(const std::string& folder, bool markerRequired, bool claimEmpty = false) const;
  // Whether the chosen folder `folder` is not this profile's: another
  // profile's or user's marker, or a marker gone or damaged beside nothing
  // that proves the archive in it this profile's.
  bool notThisProfilesFolder(const std::string& folder) const;
  // The current folder `current` of `stored` may be left: it holds no
  // history and lacks no set the profile saw land.
  Status keepsArchiveFolder(const Settings& stored, const std::string& current) const;
  // Writes this profile's marker into an empty folder (or accepts one it
  // already marked); the emptiness check runs again under the folder's
  // claim lock.
  Status claimArchiveFolder(const std::string& folder) const;
  // Checks and prepares a change of the archive folder from `stored` to
  // `next` (the default folder given by its full path is stored empty). The
  // result holds the archive module's job lock, when it was taken, until the
  // caller has stored the settings.
  Result<filelock::Release> prepareArchiveFolderChange(Settings& next, const Settings& stored) const;
  // Whether the profile saw sets land in the server folder of `stored`,
  // while that folder is there.
  Result<bool> landedInServerFolder(const Settings& stored) const;

  // ---- Archive device identity (archive_device.cpp). Callers hold the
  // settings lock.
  Result<archivepull::Device> archiveDevice(std::string_view server) const;
  Result<archivepull::Device> readArchiveDevice(std::string_view server) const;

  // ---- The archive's scheduled task (background.cpp)
  Result<BackgroundStatus> archiveBackground(const Context& ctx);
  Result<BackgroundStatus> setArchiveBackground(const Context& ctx, bool enabled);

  // ---- Archive synchronisation (archive_sync.cpp)
  // Holds mu_ and the settings lock; never waits for the settings lock while
  // holding mu_ (tries it, lets mu_ go, pauses 200 ms). The release lets go
  // of the settings lock, then mu_.
  // (mu_ is handed over to the release, which the analysis cannot follow.)
  Result<std::function<void()>> lockArchiveSyncSettings(const Context& ctx) VELTRIN_NO_THREAD_SAFETY_ANALYSIS;
  // Whether the archive's scheduled task is enabled and so does the
  // synchronisation; in the archive edition the task is re-pointed at the
  // running executable under jobs/archive.lock.
  bool archiveScheduleEnabled(const Context& ctx);
  // The status of the last synchronisation as the sets it passed over for
  // their damaged records stand now: while any still is, the status is an
  // error that names it and what to do; the repaired ones no longer count
  // among its problems, and once none is left the status is the run's own
  // outcome without them.
  JobStatus withDamageNow(const archive::Store& store, JobStatus status) const;
  // The halves of lockArchiveSyncSettings' hand-over of mu_: the release, and
  // setting archiveCancel_ while the hand-over holds mu_.
  void releaseArchiveSyncSettings(filelock::Release& settingsLock) VELTRIN_NO_THREAD_SAFETY_ANALYSIS;
  void setArchiveCancelHeld(CancelFunc cancel, CancelFunc stop) VELTRIN_NO_THREAD_SAFETY_ANALYSIS;
  // Sets, and tells whether there is, the cancellation of a running
  // synchronisation.
  void setArchiveCancel(CancelFunc cancel);
  bool archiveCancelSet();
  // A save replaced the connection or the folder: a running synchronisation
  // stops, and the scheduler wakes to start one under the new settings.
  // Callers hold core_.mu_ (through the App, which the analysis cannot
  // follow).
  void connectionReplacedHeld() VELTRIN_NO_THREAD_SAFETY_ANALYSIS;

  // ---- Archive operations (archive_operations.cpp)
  // The settings of the enabled archive, read under mu_.
  Result<Settings> enabledArchiveSettings();
  // enabledArchiveSettings, then the archive's Store.
  Result<archive::Store> archiveStore();

  // ---- Archive transfer (archive_transfer_ops.cpp)
  using transferOperation = std::function<Result<int64_t>(const archive::Store&, const std::string& path,
                                                          std::string_view server, std::vector<std::string>* kept)>;
  // `check`: heldCheck::refilling for a restore, which may fill a lost
  // archive's place (the store takes only an empty one).
  Result<ArchiveTransferResult> archiveTransfer(const std::string& path, const transferOperation& op, heldCheck check);

  // ---- Scan signing (scan_signing.cpp)
  // The signer handed to the store for the signing method of `settings`: a
  // long signature made by the provider, or one enhanced at `endpoint` with
  // `code` (relayed with this computer's device token for "veltrin").
  Result<archive::Signer> archiveScanSigner(const Context& ctx, const Settings& settings, const std::string& endpoint,
                                            const std::string& code, const std::string& thumbprint);

  Profile& core_;
  CancelFunc archiveCancel_ VELTRIN_GUARDED_BY(core_.mu_);
  // The person's stop of the running synchronisation: archiveCancel_ that
  // also marks the run stopped.
  CancelFunc archiveStop_ VELTRIN_GUARDED_BY(core_.mu_);
  wakeSignal archiveWake_;
  archiveDataLock archiveDataMu_;
  signingSlot signingRun_;
  stopSlot signingStop_;  // the stop of the signing under way
  Mutex signingPlanMu_;   // guards the pending batch-signing ticket (scan signing)
  std::optional<archiveScanSigningTicket> signingPlan_ VELTRIN_GUARDED_BY(signingPlanMu_);
  ArchivePeers peers_;
};

}  // namespace veltrin::storage
