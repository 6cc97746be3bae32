// Desktop: the service of the quillon edition that the quillon page calls by
// name. It owns the one bridge of the process, fills the bridge's
// configuration from its settings, starts the listener (or holds it back
// while a freshly installed version waits for its confirmation), and reports
// bridge, settings, running operations and journal in one record that the
// page polls every second.
//
//   auto desktop = NewDesktop(folder, "3.0.5");
//   if (!desktop) return desktop.error();   // "чтение настроек Quillon: ..."
//   (*desktop)->SetJournalDialogs({save, open});
//   BindDesktop(bindings, *desktop);
//   ... run the window ...
//   (*desktop)->Close();
//
// Locks: `mu_` (the Desktop lock) guards the fields marked so. The Desktop
// lock is taken before the bridge's own lock, never after: GetState takes
// the bridge's status before it locks, and Close closes the bridge with the
// Desktop lock released, so the bridge's job events (recordBridgeEvent,
// which locks) can still be journaled while it waits. SaveSettings
// serialises saves with a lock of its own taken before `mu_`.
//
// No call into another process happens under `mu_` or the bridge's lock:
// the page polls GetState every second and every job event is journaled
// under `mu_`. The credential store is one such call (a locked keyring asks
// the user to unlock it): the stored proxy password is read before `mu_` is
// taken (readProxySecret) and handed to the step that needs it, and
// credentials are written and removed with no lock held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "desktop/desktop_settings.hpp"
#include "exchange/staff_issues.hpp"
#include "quillon/proxy_secret.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

class desktopUpdates;
class journalLog;

// A damage note a start left for the user (desktop/journal_log.hpp).
struct journalNote {
  std::string text;  // what the page shows
  std::string copy;  // the copy kept aside that it names; empty when none
};
struct UpdateState;
struct UpdateAnswer;

// One journal entry or one running operation.
struct DesktopEntry {
  std::optional<bool> FGISRequested;
  std::string ID;
  std::string Command;
  std::string Server;
  std::string Lab;
  std::string Text;
  std::string Level;
  std::optional<int> Progress;
  std::string UpdatedAt;
  std::string BatchID;
  int64_t ProtocolID = 0;
  std::string ProtocolNumber;
  int64_t ExternalID = 0;
  int64_t EquipmentID = 0;
  std::string EquipmentName;
  bool Uncertain = false;
  bool NotStarted = false;
  bool LegacyAck = false;
  // A summary entry of a write job: what its list named (jobSubject), so
  // that only an outcome for the same records settles an uncertain one.
  std::string Subject;
  // Never stored: recomputed from Text whenever the journal is shown.
  std::vector<StaffIssue> StaffIssues;
  std::optional<RequestTechnical> Technical;
};

// What GetState returns.
struct DesktopState {
  bool Legacy = true;
  bool ProxyBlocked = false;
  BridgeStatus Bridge;
  DesktopSettings Settings;
  std::vector<DesktopEntry> Jobs;     // by operation id
  std::vector<DesktopEntry> Journal;  // newest first
  std::string Error;
  std::string JournalError;
  // What a start could not read of the journal and where its copy is kept,
  // one note a line; stays, over restarts too, until the user dismisses it
  // (DismissJournalNote) or clears the journal.
  std::string JournalNote;
  bool RestartRequired = false;
  // Changes whenever the journal does. Given back by the page's next poll,
  // it spares the reply an unchanged journal: "journal" is then empty and
  // "journalUnchanged" true, and the page keeps the rows it has.
  uint64_t JournalRevision = 0;
  bool JournalUnchanged = false;
};

struct JournalView;
struct archiveRecord;
struct journalArchive;

// The built-in keys of the journal (build settings); tests pass their own.
struct JournalKeys {
  // The support X25519 public key that stored request bodies are sealed
  // for, as unpadded base64url.
  std::string supportPublicKey;
  // The 64 hexadecimal characters whose ASCII text keys ".qlog" files.
  std::string qlogKeyMaterial;
};
JournalKeys builtJournalKeys();

// The save and open dialogs of the journal archive: a path, "" when the user
// cancelled.
struct JournalDialogs {
  std::function<Result<std::string>(std::string_view suggestedName)> Save;
  std::function<Result<std::string>()> Open;
};

class Desktop;
// The construction proper, with the credential operations as a parameter.
Result<std::unique_ptr<Desktop>> newDesktopWithSecrets(const std::string& root, BridgeConfig config,
                                                       proxySecretStore secrets, JournalKeys keys = builtJournalKeys());
struct UpdateHooks;
void startUpdatesWith(Desktop& desktop, std::string_view version, std::function<void()> quit, UpdateHooks hooks);

class Desktop {
 public:
  Desktop(std::string root, proxySecretStore secrets);
  // Closes the service when Close has not run.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Not bound: the process entry calls it once the window loop has ended.
  void Close();
  // Bound: the page's "Повторить запуск".
  Status RetryListener();
  // Bound: polled by the page every second. With the revision of the
  // journal the page holds, the journal is left out while it is unchanged.
  DesktopState GetState(std::optional<uint64_t> knownJournal = std::nullopt);
  // Bound: the settings form's "Сохранить".
  Status SaveSettings(const DesktopSettings& page);
  void SetJournalDialogs(JournalDialogs dialogs);

  // The bridge's OnEvent hook; takes the Desktop lock itself.
  void recordBridgeEvent(const Event& ev) VELTRIN_EXCLUDES(mu_);
  // The bridge's OnEvents hook: the events in order, with one write of the
  // journal for all the entries they add; takes the Desktop lock itself.
  void recordBridgeEvents(const std::vector<Event>& evs) VELTRIN_EXCLUDES(mu_);

  // Bound: the row menu "Обмен с ФГИС".
  Result<std::vector<FGISExchange>> GetExchanges(const std::string& id) VELTRIN_EXCLUDES(mu_);
  // Bound: "Очистить журнал?"; `firstID` is the newest entry the user saw.
  Status ClearJournal(const std::string& firstID) VELTRIN_EXCLUDES(mu_);
  // Bound: the journal note's "Понятно": the note is gone for good.
  Status DismissJournalNote() VELTRIN_EXCLUDES(mu_);

  // The journal archive (desktop/qlog.cpp); all four bound.
  Result<std::string> ExportJournal() VELTRIN_EXCLUDES(mu_);
  Result<std::optional<JournalView>> ImportJournal() VELTRIN_EXCLUDES(mu_);
  Result<std::vector<FGISExchange>> GetArchiveExchanges(const std::string& id) VELTRIN_EXCLUDES(mu_);
  void CloseArchive() VELTRIN_EXCLUDES(mu_);

  // Bound: the settings form's proxy check (proxy_check.cpp); `ctx` ends
  // when the window closes. Takes the Desktop lock only while the address
  // is made.
  Status CheckProxy(const Context& ctx, const DesktopSettings& page);

  // Bound: the update component's methods (updates.cpp). Without
  // StartUpdates they report updates as unavailable.
  UpdateState GetUpdates();
  UpdateAnswer SetUpdates(bool check);
  UpdateAnswer CheckUpdates();
  UpdateAnswer InstallUpdate(std::string_view version);
  // Ends an installation that is still downloading or waiting for the FGIS
  // exchange; the release is offered again. Nothing otherwise.
  UpdateAnswer CancelUpdate();

  std::string settingsPath() const { return root_ + "/settings.json"; }
  std::string journalPath() const { return root_ + "/journal.json"; }
  std::string journalLogPath() const { return root_ + "/journal.log"; }
  std::string journalNotePath() const { return root_ + "/journal.note"; }

  // For tests.
  Bridge& bridgeForTesting() { return *bridge_; }
  // Puts `bridge` in place of the Desktop's own, which must be closed.
  void replaceBridgeForTesting(std::unique_ptr<Bridge> bridge);
  // Runs `held` under the Desktop lock (nothing is journaled meanwhile) with
  // the journal as it stands.
  void whileLockedForTesting(const std::function<void(const std::vector<DesktopEntry>& journal)>& held)
      VELTRIN_EXCLUDES(mu_);
  Result<std::string> authenticatedProxyForTesting(const DesktopSettings& next) VELTRIN_EXCLUDES(mu_);
  void setUpdateBlockersForTesting(bool proxyBlocked, bool confirmBeforeListening) VELTRIN_EXCLUDES(mu_);
  bool journalWriteBlockedForTesting() VELTRIN_EXCLUDES(mu_);
  void blockJournalWritesForTesting() VELTRIN_EXCLUDES(mu_);
  std::map<std::string, int64_t> exchangeSizesForTesting() VELTRIN_EXCLUDES(mu_);
  // Puts `entries` (newest first) in place of the journal, without writing it.
  void setJournalForTesting(std::vector<DesktopEntry> entries) VELTRIN_EXCLUDES(mu_);
  void openArchiveForTesting(std::shared_ptr<const journalArchive> archive) VELTRIN_EXCLUDES(mu_);

 private:
  friend Result<std::unique_ptr<Desktop>> newDesktopWithSecrets(const std::string& root, BridgeConfig config,
                                                                proxySecretStore secrets, JournalKeys keys);
  friend class desktopUpdates;
  friend void startUpdatesWith(Desktop& desktop, std::string_view version, std::function<void()> quit,
                               UpdateHooks hooks);

  // The stored proxy password a step under `mu_` needs, read before the lock
  // is taken: under `key` (empty when none is needed), what the store gave.
  struct proxySecretRead {
    std::string key;
    std::optional<Result<std::string>> password;
  };
  // The key of the stored password that authenticatedProxy(next) reads now;
  // empty when it reads none.
  std::string storedPasswordKey(const DesktopSettings& next) const VELTRIN_REQUIRES(mu_);
  // Reads, with no lock held, the stored password that authenticatedProxy
  // needs for `next` (the current settings when null) as the settings stand.
  proxySecretRead readProxySecret(const DesktopSettings* next) VELTRIN_EXCLUDES(mu_);
  // Runs `step` under `mu_` with the stored password that authenticatedProxy
  // needs for `next` (the current settings when null), read before the lock
  // was taken; read again when a save changed the settings meanwhile (after
  // three tries the step gets the last read, which authenticatedProxy then
  // refuses as unreadable). The analysis cannot see that the steps run under
  // `mu_`: they are marked VELTRIN_NO_THREAD_SAFETY_ANALYSIS for that.
  template <typename Step>
  auto withProxySecret(const DesktopSettings* next, Step step) VELTRIN_EXCLUDES(mu_) {
    proxySecretRead read;
    for (int attempt = 0;; ++attempt) {
      read = readProxySecret(next);
      MutexLock lock(mu_);
      if (attempt >= 3 || storedPasswordKey(next ? *next : settings_) == read.key) return step(read);
    }
  }

  Status startListenerLocked(const proxySecretRead& stored) VELTRIN_REQUIRES(mu_);
  // Whether the password stored for the current settings may serve `next`.
  bool canReusePassword(const DesktopSettings& next) const VELTRIN_REQUIRES(mu_);
  // The proxy address for the bridge's client, credentials inside when
  // authentication is on; a stored password comes from `stored`
  // (readProxySecret), never from the store under the lock.
  Result<std::string> authenticatedProxy(const DesktopSettings& next, const proxySecretRead& stored)
      VELTRIN_REQUIRES(mu_);
  // Writes "settings.json" for `next` (its reference already chosen, its
  // password already stored) and sets its saved flag. The persist step of
  // setProxy: the caller also holds the bridge lock, so it calls nothing
  // that waits on another process.
  Status persistProxySettings(DesktopSettings& next) VELTRIN_REQUIRES(mu_);

  // What one event does to the running operations, and the journal entry it
  // adds, if any.
  std::optional<DesktopEntry> takeBridgeEventLocked(const Event& ev) VELTRIN_REQUIRES(mu_);

  // The journal and its stored exchanges (desktop/journal.cpp).
  void appendJournalLocked(DesktopEntry entry, const std::vector<FGISExchange>& exchanges) VELTRIN_REQUIRES(mu_);
  // One entry with the exchanges it brought.
  struct journalAddition {
    DesktopEntry entry;
    const std::vector<FGISExchange>* exchanges = nullptr;
  };
  // Appends the entries in order (the last becomes the newest) and writes the
  // journal once.
  void appendJournalLocked(std::vector<journalAddition> additions) VELTRIN_REQUIRES(mu_);
  // Tells the user that the bounds of entries and bytes dropped `count`
  // more results (one note for the session, kept like a damage note).
  void noteBoundDropsLocked(size_t count) VELTRIN_REQUIRES(mu_);
  // Writes journal.json whole and removes the log, so that the next start
  // reads what this one showed whatever becomes of the log (Close).
  void foldJournalLocked() VELTRIN_REQUIRES(mu_);
  Status saveExchanges(const std::string& id, const std::vector<FGISExchange>& exchanges) VELTRIN_REQUIRES(mu_);
  Status pruneExchanges(int64_t budget) VELTRIN_REQUIRES(mu_);
  // Called by the construction before the bridge exists. With `namedOnly`,
  // files that no journal entry names are left as they are (neither indexed
  // nor pruned): they may belong to entries that could not be read.
  Status indexExchanges(bool namedOnly = false) VELTRIN_REQUIRES(mu_);
  Result<std::vector<FGISExchange>> readExchangesLocked(const std::string& id) VELTRIN_REQUIRES(mu_);
  std::string exchangeDir() const { return root_ + "/exchanges"; }
  // The journal with each entry's stored exchanges; takes the Desktop lock.
  Result<std::vector<archiveRecord>> snapshotJournal() VELTRIN_EXCLUDES(mu_);

  // A client for the feed and the package over the bridge's proxy and CA
  // settings; takes the Desktop lock, inside it the bridge's.
  Result<net::Client> updateClient() VELTRIN_EXCLUDES(mu_);
  // The attached component or none; takes the Desktop lock.
  std::shared_ptr<desktopUpdates> updateComponent() VELTRIN_EXCLUDES(mu_);

  Mutex mu_;
  Mutex closeMu_;  // serialises Close
  Mutex saveMu_;   // serialises SaveSettings; taken before `mu_`
  bool closeDone_ VELTRIN_GUARDED_BY(closeMu_) = false;

  // Set at construction when the update helper started this process to
  // confirm an installation.
  bool confirmBeforeListening_ VELTRIN_GUARDED_BY(mu_) = false;
  proxySecretStore secrets_;
  bool proxyBlocked_ VELTRIN_GUARDED_BY(mu_) = false;
  const std::string root_;
  // Created at construction, never replaced (but by a test before it
  // starts); its own lock inside.
  std::unique_ptr<Bridge> bridge_;
  DesktopSettings settings_ VELTRIN_GUARDED_BY(mu_);  // never holds a password
  std::string listenErr_ VELTRIN_GUARDED_BY(mu_);
  std::string logErr_ VELTRIN_GUARDED_BY(mu_);
  // The damage notes not yet dismissed, as "journal.note" holds them.
  std::vector<journalNote> notes_ VELTRIN_GUARDED_BY(mu_);
  // Whether journal.note is there (or cannot be told) as the next start
  // would find it.
  bool noteFileThere() const;
  bool restart_ VELTRIN_GUARDED_BY(mu_) = false;
  bool closed_ VELTRIN_GUARDED_BY(mu_) = false;
  // Attached by StartUpdates.
  std::shared_ptr<desktopUpdates> updates_ VELTRIN_GUARDED_BY(mu_);

  // Running operations by operation id.
  std::map<std::string, DesktopEntry> jobs_ VELTRIN_GUARDED_BY(mu_);
  std::deque<DesktopEntry> log_ VELTRIN_GUARDED_BY(mu_);  // the journal, newest first
  std::map<std::string, int64_t> exchangeSizes_ VELTRIN_GUARDED_BY(mu_);
  int64_t exchangeTotal_ VELTRIN_GUARDED_BY(mu_) = 0;  // the sizes above together
  // The exchange files of the open uncertain outcomes, as of the keep
  // rule's last run and the uncertain outcomes appended since.
  std::set<std::string> stayingExchanges_ VELTRIN_GUARDED_BY(mu_);
  // A pruning failed or files were left: the next append prunes.
  bool pruneDue_ VELTRIN_GUARDED_BY(mu_) = false;
  // "journal.json" and its append-only log; set at construction.
  std::unique_ptr<journalLog> journalFiles_ VELTRIN_GUARDED_BY(mu_);
  // When the keep rule last ran over the whole journal: the appends since,
  // and the batches that were running.
  size_t appendsSinceTrim_ VELTRIN_GUARDED_BY(mu_) = 0;
  // The results the bounds dropped in this session, and the note that says
  // so (its index in notes_).
  size_t boundDropped_ VELTRIN_GUARDED_BY(mu_) = 0;
  size_t boundNote_ VELTRIN_GUARDED_BY(mu_) = SIZE_MAX;
  std::set<std::string, std::less<>> runningAtTrim_ VELTRIN_GUARDED_BY(mu_);
  JournalDialogs journalDialogs_ VELTRIN_GUARDED_BY(mu_);
  // "journal.json" could be neither read nor moved aside: it must not be
  // written over in this run.
  bool journalWriteBlocked_ VELTRIN_GUARDED_BY(mu_) = false;
  // Why, and what to do, for the texts of refused writes.
  std::string journalBlockedWhy_ VELTRIN_GUARDED_BY(mu_);
  // Set at construction, never changed after.
  JournalKeys keys_;
  // The archive opened by ImportJournal; never changed while open.
  std::shared_ptr<const journalArchive> archive_ VELTRIN_GUARDED_BY(mu_);
  // Each entry of `log_` as written in "journal.json", encoded once.
  std::deque<std::string> logJSON_ VELTRIN_GUARDED_BY(mu_);
  // Counts the changes of `log_` (DesktopState.JournalRevision).
  uint64_t journalRevision_ VELTRIN_GUARDED_BY(mu_) = 1;
};

// Reads "VELTRIN_QUILLON_LOCAL_ADDRESS" and builds the service over `root`
// with the system's credential store.
Result<std::unique_ptr<Desktop>> NewDesktop(const std::string& root, std::string_view version);

// The bridge configuration NewDesktop starts from: the version and the
// listening address from "VELTRIN_QUILLON_LOCAL_ADDRESS".
BridgeConfig desktopBridgeConfig(std::string_view version);

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::DesktopEntry> {
  using T = veltrin::quillon::DesktopEntry;
  static constexpr auto fields = std::tuple{
      Field{"fgisRequested", &T::FGISRequested, OmitEmpty},
      Field{"id", &T::ID},
      Field{"command", &T::Command},
      Field{"server", &T::Server},
      Field{"lab", &T::Lab},
      Field{"text", &T::Text},
      Field{"level", &T::Level},
      Field{"progress", &T::Progress},
      Field{"updatedAt", &T::UpdatedAt},
      Field{"batchId", &T::BatchID, OmitEmpty},
      Field{"protocolId", &T::ProtocolID, OmitEmpty},
      Field{"protocolNumber", &T::ProtocolNumber, OmitEmpty},
      Field{"externalId", &T::ExternalID, OmitEmpty},
      Field{"equipmentId", &T::EquipmentID, OmitEmpty},
      Field{"equipmentName", &T::EquipmentName, OmitEmpty},
      Field{"uncertain", &T::Uncertain, OmitEmpty},
      Field{"notStarted", &T::NotStarted, OmitEmpty},
      Field{"legacyAck", &T::LegacyAck, OmitEmpty},
      Field{"subject", &T::Subject, OmitEmpty},
      Field{"staffIssues", &T::StaffIssues, OmitEmpty},
      Field{"technical", &T::Technical, OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::quillon::DesktopState> {
  using T = veltrin::quillon::DesktopState;
  static constexpr auto fields = std::tuple{
      Field{"legacy", &T::Legacy, OmitEmpty},
      Field{"proxyBlocked", &T::ProxyBlocked, OmitEmpty},
      Field{"bridge", &T::Bridge},
      Field{"settings", &T::Settings},
      Field{"jobs", &T::Jobs},
      Field{"journal", &T::Journal},
      Field{"error", &T::Error, OmitEmpty},
      Field{"journalError", &T::JournalError, OmitEmpty},
      Field{"journalNote", &T::JournalNote, OmitEmpty},
      Field{"restartRequired", &T::RestartRequired},
      Field{"journalRevision", &T::JournalRevision},
      Field{"journalUnchanged", &T::JournalUnchanged, OmitEmpty},
  };
};
