// The bridge's configuration, its job event record, and the address rules that
// decide which hosts are this computer and which browser origins may open the
// bridge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/records.hpp"

namespace veltrin::quillon {

struct BridgeStatus;  // the bridge's status record
struct Event;
class Session;

// The FGIS web address fixed when the program is built.
extern const std::string_view defaultFGISBase;

struct BridgeConfig {
  std::string AppVersion;
  std::string Root;
  std::string Address;
  // Empty means defaultFGISBase.
  std::string FGISBase;
  std::string Proxy;
  std::string CAFile;
  bool DisableProxyFromEnvironment = false;
  std::vector<std::string> AllowedOrigins;
  std::function<void(const BridgeStatus&)> OnChange;
  std::function<void(const Event&)> OnEvent;
  // Takes events that belong together (the items a refusal turned away) in
  // one call; when unset, each goes to OnEvent.
  std::function<void(const std::vector<Event>&)> OnEvents;
};

// The FGIS address the configuration names, or the built-in one.
std::string bridgeFGISBase(const BridgeConfig& config);

// Sends one message towards the job's browser connection.
using Emit = std::function<void(const Message&)>;

struct Event {
  std::string Server;
  std::string Lab;
  std::string Command;
  std::string OperationID;
  std::string Text;
  std::string Level;
  std::optional<int> Progress;
  int64_t ProtocolID = 0;
  int64_t EquipmentID = 0;
  int64_t ExternalID = 0;
  std::string ProtocolNumber;
  std::string EquipmentName;
  bool Uncertain = false;
  bool NotStarted = false;
  bool LegacyAck = false;
  bool BatchFinished = false;
  // What a write job was about when it has no items of its own to say it:
  // a digest of the records its list named (jobSubject), empty otherwise.
  std::string Subject;
  std::optional<RequestTechnical> Technical;
  std::vector<FGISExchange> Exchanges;
};

// The first event of a job on `session`: a fresh operation id, "info",
// "Задание запущено".
Event newBridgeEvent(const Session& session, std::string_view command);

// 26 base32 characters from the secure random source.
std::string newOperationID();

// "localhost" in any letter case, or a loopback IP literal (no brackets).
bool loopbackHost(std::string_view host);

struct Origin {
  std::string scheme;    // lower case
  std::string host;      // as written, port included, IPv6 in brackets
  std::string hostname;  // without port and brackets
};

// A browser origin: https, or http on a loopback host; no path, query,
// fragment or user information.
std::optional<Origin> originURL(std::string_view value);

// Whether `value` is the maker's own https origin or one of `extra`.
bool allowedOrigin(std::string_view value, const std::vector<std::string>& extra);

}  // namespace veltrin::quillon
