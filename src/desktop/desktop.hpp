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
// Locks: `mu` (the Desktop lock) guards every field below it and the ones
// marked so. The Desktop lock is taken before the bridge's own lock, never
// after: GetState takes the bridge's status before it locks, and Close closes
// the bridge with the Desktop lock released, so the bridge's job events
// (recordBridgeEvent, which locks) can still be journaled while it waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  bool RestartRequired = false;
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
  Status startListenerLocked() VELTRIN_REQUIRES(mu);
  // Bound: polled by the page every second.
  DesktopState GetState();
  // Bound: the settings form's "Сохранить".
  Status SaveSettings(const DesktopSettings& page);
  void SetJournalDialogs(JournalDialogs dialogs);

  // Whether the password stored for the current settings may serve `next`.
  bool canReusePassword(const DesktopSettings& next) const VELTRIN_REQUIRES(mu);
  // The proxy address for the bridge's client, credentials inside when
  // authentication is on.
  Result<std::string> authenticatedProxy(const DesktopSettings& next) VELTRIN_REQUIRES(mu);
  // Stores a freshly typed password under a new reference (or keeps or drops
  // the reference) and writes "settings.json"; `next` loses its password and
  // gains its reference and saved flag. The caller also holds the bridge
  // lock, as the persist step of setProxy.
  Status persistProxySettings(DesktopSettings& next) VELTRIN_REQUIRES(mu);

  // The bridge's OnEvent hook; takes `mu` itself.
  void recordBridgeEvent(const Event& ev) VELTRIN_EXCLUDES(mu);

  // The journal and its stored exchanges (desktop/journal.cpp).
  void appendJournalLocked(DesktopEntry entry, const std::vector<FGISExchange>& exchanges) VELTRIN_REQUIRES(mu);
  Status saveExchanges(const std::string& id, const std::vector<FGISExchange>& exchanges) VELTRIN_REQUIRES(mu);
  Status pruneExchanges(int64_t budget) VELTRIN_REQUIRES(mu);
  // Called by the construction before the bridge exists.
  Status indexExchanges() VELTRIN_REQUIRES(mu);
  Result<std::vector<FGISExchange>> readExchangesLocked(const std::string& id) VELTRIN_REQUIRES(mu);
  std::string exchangeDir() const { return root + "/exchanges"; }
  // Bound: the row menu "Обмен с ФГИС".
  Result<std::vector<FGISExchange>> GetExchanges(const std::string& id) VELTRIN_EXCLUDES(mu);
  // Bound: "Очистить журнал?"; `firstID` is the newest entry the user saw.
  Status ClearJournal(const std::string& firstID) VELTRIN_EXCLUDES(mu);

  // The journal archive (desktop/qlog.cpp); all four bound.
  Result<std::string> ExportJournal() VELTRIN_EXCLUDES(mu);
  Result<std::optional<JournalView>> ImportJournal() VELTRIN_EXCLUDES(mu);
  Result<std::vector<FGISExchange>> GetArchiveExchanges(const std::string& id) VELTRIN_EXCLUDES(mu);
  void CloseArchive() VELTRIN_EXCLUDES(mu);
  // The journal with each entry's stored exchanges; takes `mu`.
  Result<std::vector<archiveRecord>> snapshotJournal() VELTRIN_EXCLUDES(mu);

  // Bound: the settings form's proxy check (proxy_check.cpp); `ctx` ends
  // when the window closes. Takes `mu` only while the address is made.
  Status CheckProxy(const Context& ctx, const DesktopSettings& page);

  // Bound: the update component's methods (updates.cpp). Without
  // StartUpdates they report updates as unavailable.
  UpdateState GetUpdates();
  UpdateAnswer SetUpdates(bool check);
  UpdateAnswer CheckUpdates();
  UpdateAnswer InstallUpdate(std::string_view version);
  // A client for the feed and the package over the bridge's proxy and CA
  // settings; takes `mu`, inside it the bridge's lock.
  Result<net::Client> updateClient() VELTRIN_EXCLUDES(mu);
  // The attached component or none; takes `mu`.
  std::shared_ptr<desktopUpdates> updateComponent() VELTRIN_EXCLUDES(mu);

  std::string settingsPath() const { return root + "/settings.json"; }
  std::string journalPath() const { return root + "/journal.json"; }

  Mutex mu;
  // Set at construction when the update helper started this process to
  // confirm an installation.
  bool confirmBeforeListening VELTRIN_GUARDED_BY(mu) = false;
  proxySecretStore secrets;
  bool proxyBlocked VELTRIN_GUARDED_BY(mu) = false;
  const std::string root;
  // Created at construction, never replaced; its own lock inside.
  std::unique_ptr<Bridge> bridge;
  DesktopSettings settings VELTRIN_GUARDED_BY(mu);  // never holds a password
  std::string listenErr VELTRIN_GUARDED_BY(mu);
  std::string logErr VELTRIN_GUARDED_BY(mu);
  bool restart VELTRIN_GUARDED_BY(mu) = false;
  bool closed VELTRIN_GUARDED_BY(mu) = false;
  // Attached by StartUpdates.
  std::shared_ptr<desktopUpdates> updates VELTRIN_GUARDED_BY(mu);

  // Running operations by operation id.
  std::map<std::string, DesktopEntry> jobs VELTRIN_GUARDED_BY(mu);
  std::vector<DesktopEntry> log VELTRIN_GUARDED_BY(mu);  // the journal, newest first
  std::map<std::string, int64_t> exchangeSizes VELTRIN_GUARDED_BY(mu);
  JournalDialogs journalDialogs VELTRIN_GUARDED_BY(mu);
  // "journal.json" could be neither read nor moved aside: it must not be
  // written over in this run.
  bool journalWriteBlocked VELTRIN_GUARDED_BY(mu) = false;
  // Set at construction, never changed after.
  JournalKeys keys;
  // The archive opened by ImportJournal; never changed while open.
  std::shared_ptr<const journalArchive> archive VELTRIN_GUARDED_BY(mu);
  // Each entry of `log` as written in "journal.json", encoded once.
  std::vector<std::string> logJSON VELTRIN_GUARDED_BY(mu);

 private:
  Mutex closeMu_;  // serialises Close
  bool closeDone_ VELTRIN_GUARDED_BY(closeMu_) = false;
};

// Reads "VELTRIN_QUILLON_LOCAL_ADDRESS" and builds the service over `root`
// with the system's credential store.
Result<std::unique_ptr<Desktop>> NewDesktop(const std::string& root, std::string_view version);

// The bridge configuration NewDesktop starts from: the version and the
// listening address from "VELTRIN_QUILLON_LOCAL_ADDRESS".
BridgeConfig desktopBridgeConfig(std::string_view version);

// The construction proper, with the credential operations as a parameter.
Result<std::unique_ptr<Desktop>> newDesktopWithSecrets(const std::string& root, BridgeConfig config,
                                                       proxySecretStore secrets,
                                                       JournalKeys keys = builtJournalKeys());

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
      Field{"restartRequired", &T::RestartRequired},
  };
};
