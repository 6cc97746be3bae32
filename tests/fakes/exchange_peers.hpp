// The two peers of the exchange on loopback TLS: a laboratory server with its
// API under a path, and FGIS. Together they are one stateful model of a
// laboratory and its FGIS side: what a job writes is kept, so reading it back
// is real, and every route can be scripted with faults and gates.
//
//   fakes::TestCA ca;
//   fakes::LabServer lab(ca);                 // https://127.0.0.1:<port>/lims/api/
//   fakes::FGISServer fgis(ca);               // https://127.0.0.1:<port>/
//   lab.AddProtocol({.id = 5, .number = "П-5", .package = pkg, .scan = "%PDF-1.4 ..."});
//   fgis.SetRegistryID("3000000000");
//   fgis.Inject("POST api/v1/rpi/common/protocols", {.drop = fakes::Drop::kApplyThenDrop});
//   std::string code = fakes::ConnectCode(fakes::FGISServer::DefaultCode());
//   ... run the job ...
//   EXPECT_EQ(fgis.Counts().creates, 1);
//   EXPECT_EQ(fgis.Draft(1)->Get("requisites").Get("protocolNumber"), json::Value("П-5"));
//
// Scripting (route_faults.hpp): Inject(key, RouteFault) queues a fault for
// the next requests of a route; the keys are listed with each route below.
// Each server's HttpServer (http()) logs every request (method, target,
// headers, body) for tests that read what was sent; Route() still mounts a
// test's own handler, which wins over the model's.
//
// All state lives behind one mutex per server; accessors return copies.
// Handlers never block an I/O thread (gates park requests in the server).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "fakes/http_server.hpp"
#include "fakes/route_faults.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::fakes {

// Standard Base64 of `json`: what the web application hands over as the
// FGIS connection code.
std::string ConnectCode(std::string_view json);

// A JSON literal parsed (test literals; an invalid one throws).
json::Value JsonLiteral(std::string_view literal);

// What the laboratory server holds about one test protocol.
struct LabProtocol {
  int64_t id = 0;
  std::string number;                   // "prnum"
  std::optional<json::Object> package;  // "getProtocol" answers this package...
  std::string refusal;                  // ...or, without one, this text
  std::string scan;                     // the signed scan; empty: none
  std::string scanName;                 // entry name; empty: "<id>.pdf"
  uint64_t scanSize = 0;                // > 0: a synthetic scan of this many bytes in place of `scan`, streamed
  bool skipScan = false;                // the "getScan" "one" answer: may be sent without a scan
  int64_t status = 10;                  // 20 linked to a draft, 21 published
  int64_t fgisID = 0;                   // the linked FGIS draft id
  std::string date;                     // "pdate"
  std::string customer;                 // "cname"
};

// How the "getScan" "download" archive comes out.
enum class ScanArchive {
  kZip,             // one entry "<id>.pdf" (or scanName) per protocol with a scan
  kDuplicateEntry,  // a second entry of the first id ("<id>.jpg")
  kLinkEntry,       // the first entry marked as a symbolic link
  kEmptyEntry,      // an extra empty entry "<id>.png" for the first id
  kBadCRC,          // the first entry's CRC is wrong
  kEmptyBody,       // the body "" (and the next ones: "[]", "{}", "null")
  kEmptyArray,
  kEmptyObject,
  kNull,
};

// What "getProtocol" answers for a protocol already linked to a draft
// (status 20 or 21). Which one a laboratory does is its own choice.
enum class LinkedPreparation {
  kPrepareAgain,  // its package, as for any other protocol
  kRefuse,        // the refusal text kLinkedRefusal
};

// Requests the laboratory server counted.
struct LabCounts {
  int packages = 0;      // "getProtocol" requests
  int downloads = 0;     // "getScan" "download" requests
  int links = 0;         // "changeProtocol" "sent" applied
  int publishes = 0;     // "changeProtocol" "public" applied
  int unlinks = 0;       // "changeProtocol" "remove" applied
  int marks = 0;         // "save_verifications" / "save_vocations" applied
  int imports = 0;       // "importsi" requests that created an instrument
  int addressSaves = 0;  // "save_address" applied
};

// The laboratory server. Routes (POST under the API path) and their fault keys:
//   "system/sync"                      the compatibility handshake
//   "laboratory/fgis/sync"             keyed "laboratory/fgis/sync <action>" and
//                                      "laboratory/fgis/sync <action> <type>" (most specific first):
//       getProtocol         {"ok":true,"res":{"<id>": package or refusal text}} for the listed known ids
//                           (a linked one as SetLinkedPreparation says)
//       getScan download    the archive of ScanArchive (a real ZIP, streamed)
//       getScan one         {"ok":true,"skip":skipScan}
//       changeProtocol sent     links "id" to the draft "fid" (status 20): {"ok":true,"finish":true}
//       changeProtocol public   status 21 for the protocol linked to "id": {"ok":true}
//       changeProtocol remove   unlinks the protocol linked to "id" (status 10): {"ok":true}, or an
//                               empty body with SetRemoveEmptyBody
//       changeProtocol getInfo  {"ok":true,"rows":[...]}: for each listed row whose "id" is linked,
//                               {"id","pid","prnum","pdate","cname"}; with SetInfoUnlinkedRows also
//                               {"id","pid":null} for the others
//       get_verifications / get_vocations   {"ok":true,"res": the listed records} (array, or
//                                           an object keyed by id with SetRecordsAsObject)
//       save_verifications / save_vocations marks "id" transferred: {"ok":true}
//       get_address         {"ok":true,"res":{"<id>": source}} for the listed ids
//       save_address        keeps "data": {"ok":true,"res": one {"ok":true} per saved id}
//   "laboratory/fgis/protocols"        the grid: {"rows":[{"id","prnum"}]} for the filter's ids;
//                                      SetGridDelay holds every answer
//   "laboratory/protocols/info"        {"ok":true,"res":{"status","id","fgisid"}}; unknown: ok false
//   "laboratory/fgis/importsi"         a new instrument per FGIS "id" ({"ok":true,"id",
//                                      "existing":false}); the same FGIS id again is "existing"
class LabServer {
 public:
  static constexpr std::string_view kVersion = "10.0.0040";
  static constexpr std::string_view kLinkedRefusal = "Протокол уже передан в ФГИС";

  // On `port` of 127.0.0.1 when not 0.
  explicit LabServer(const TestCA& ca, std::string apiPath = "/lims/api/", uint16_t port = 0);

  HttpServer& http() { return server_; }
  // The API address: "https://127.0.0.1:<port>" followed by the API path.
  std::string API() const;

  // "system/sync" (default: ok, kVersion, deltaV 3, no requirement).
  void SetSync(Reply reply);
  // A test's own handler for a route under the API path (wins over the model).
  void Route(std::string method, std::string route, Handler handler);
  void Inject(const std::string& key, RouteFault fault) { faults_.Inject(key, std::move(fault)); }
  void ClearFaults() { faults_.Clear(); }

  void AddProtocol(LabProtocol protocol);
  std::optional<LabProtocol> Protocol(int64_t id) const;
  void SetScanArchive(ScanArchive mode);
  void SetLinkedPreparation(LinkedPreparation mode);  // default kPrepareAgain
  void SetRemoveEmptyBody(bool empty);
  void SetInfoUnlinkedRows(bool on);
  void SetGridDelay(std::chrono::milliseconds delay);
  // Verification ("verification") and absence ("vocation") records by id.
  void AddRecord(std::string_view kind, int64_t id, json::Object record);
  void SetRecordsAsObject(bool on);
  bool Transferred(std::string_view kind, int64_t id) const;
  // FIAS address sources by laboratory address id, and what was saved.
  void AddAddress(int64_t id, json::Object source);
  std::optional<json::Value> SavedAddress(int64_t id) const;
  // Instruments imported, by FGIS id: the import request's body.
  std::optional<json::Object> Imported(int64_t fgisID) const;
  LabCounts Counts() const;
  // Everything above as one JSON object: {"protocols":[{"id","number",
  // "status","fgisId"}],"counts":{...}}.
  json::Value StateJSON() const;

  struct State;

 private:
  std::string apiPath_;
  // Declared before the server: its handlers use them until it has stopped.
  detail::FaultTable faults_;
  std::shared_ptr<State> state_;
  HttpServer server_;
};

// What FGIS holds about one stored file.
struct StoredFile {
  std::string id;               // the "id" answered
  std::string field;            // the part's name
  std::string fileName;         // its file name
  std::string contentType;      // its Content-Type
  int64_t declaredLength = -1;  // the request's Content-Length, -1 when not declared
  uint64_t received = 0;        // the part's bytes
  std::string sha256;           // lower-case hex of the part's bytes
  std::string bytes;            // the bytes, when at most 1 MiB
};

// Where "/send" puts the publish date.
enum class SendDateAt { kTop, kRequisites };

// Writes FGIS counted.
struct FGISCounts {
  int creates = 0;
  int deletes = 0;
  int sends = 0;
  int saves = 0;  // employee and instrument card saves applied
  int files = 0;
  std::map<std::string, int> draftsPerNumber;  // creates per "requisites" "protocolNumber"
  std::map<int64_t, int> absences;             // absences saved per employee
  std::map<int64_t, int> documents;            // verification documents per instrument card
};

// FGIS. Routes and their fault keys (method, blank, route with "{id}"):
//   "GET lk/api/account", "POST api/v1/ral/common/showcases/get",
//   "GET api/v1/ral/common/companies/{id}"   the connect lookups; the registry record id is
//                                           SetRegistryID's (default kShowcaseID), the company card
//                                           has two "addresses" with "id" and "fullAddress"
//   "POST api/v1/rpi/common/showcases/get"   the drafts not yet sent, in id order, as
//                                           {"items":[{"id","protocolNumber","protocolDate",
//                                           "customerName"}],"total"}, filtered by a non-null
//                                           "protocolNumber" and cut to "limit"; AddShowcaseItem rows
//                                           come first
//   "POST api/v1/storage/common/files"       multipart, read as it streams in (no size limit); every
//                                           part is logged (Files()): {"id"}
//   "POST api/v1/rpi/common/protocols"       a draft from the posted package, ids from 1: {"id"}
//   "GET api/v1/rpi/common/protocols/{id}"   the card: the package with "id" and, once sent, the
//                                           send date; 404 {"error"} when there is none; a card
//                                           without "requisites" "dataStatus" shows {"id":20}
//   "DELETE api/v1/rpi/common/protocols/{id}"  removes it (404 afterwards): {"ok":true}
//   "POST api/v1/rpi/common/protocols/{id}/send"  sets "sendDate" (SetSendDateAt) and
//                                           "requisites" "dataStatus" {"id":21}: the card, or
//                                           {"ok":true} with SetSendBare
//   "GET development/api/employees/protocol/get"  the staff list body (SetStaff), for "id=" the
//                                           registry record id
//   "GET development/api/equipments/protocol/{id}"  the instrument list body (SetEquipments)
//   "GET development/equipments/details/{id}"      SetInstrument's card; 404 otherwise
//   "GET development/employees/details/{id}", "GET development/employees/wizard/absence/{id}"
//                                           AddEmployee's card, and {"ok":true,"data":{...}}
//   "POST development/employees/save/{id}"  form field "json": the absence is kept (Absences())
//   "GET development/equipments/edit/equipment/{id}"  {"equipment":{"data":[card]}} of SetEditCard
//   "POST development/equipments/save/{id}"  form field "json": applied to the card field by field
//                                           (new documents and rows get fresh ids); whatever it
//                                           changed besides adding documents is in CardChanges()
//   the two saves answer {"error":false,"ok":true,"data":{"status":"success","caption":null}}
//   "POST nsi/api/oksm/643/get"             {"id":643,...}
//   "POST nsi/api/fiasAddrobj/get", "POST nsi/api/fiasHouse/get"
//                                           {"items": rows of AddFiasObject / AddFiasHouse} that pass
//                                           every "attrs" filter ("=", "in", "like") of "aolevel",
//                                           "parentId", "actStatus", "offname", the "columns" "search"
//                                           (a part of "shortname offname"), cut to "limit"
class FGISServer {
 public:
  // The laboratory the defaults describe.
  static constexpr std::string_view kToken = "fgis-access-token-0001";
  static constexpr std::string_view kAccountID = "7001";
  static constexpr std::string_view kOrgID = "5001";
  static constexpr std::string_view kOrgName = "ООО «Испытательная лаборатория»";
  static constexpr std::string_view kRegNumber = "RA.RU.21AB01";
  static constexpr std::string_view kShowcaseID = "17";
  static constexpr int64_t kAddressID = 9001;  // the first laboratory address

  // The connection code's JSON for the default laboratory.
  static std::string DefaultCode();

  // On `port` of 127.0.0.1 when not 0; the certificate also names `hosts`
  // (a public FGIS name played on loopback through a proxy).
  explicit FGISServer(const TestCA& ca, uint16_t port = 0, std::vector<std::string> hosts = {});

  HttpServer& http() { return server_; }
  // "https://127.0.0.1:<port>/"
  std::string Base() const;

  // GET "lk/api/account" (default: ok with the default organisation).
  void SetAccount(Reply reply);
  // HEAD "lk/api/account": this status and no body (default 401, as for a
  // request without the FGIS token).
  void SetAccountHead(int status);
  // POST "api/v1/ral/common/showcases/get" (default: one row, the registry record id).
  void SetShowcases(Reply reply);
  // GET "api/v1/ral/common/companies/<id>" (default: the card of the registry
  // record id; other ids 404).
  void SetCompany(Reply reply);
  // The registry record id of the laboratory (default kShowcaseID), e.g. "3000000000".
  void SetRegistryID(std::string id);
  void Route(std::string method, std::string route, Handler handler);
  void Inject(const std::string& key, RouteFault fault) { faults_.Inject(key, std::move(fault)); }
  void ClearFaults() { faults_.Clear(); }

  // Drafts.
  void SetSendDateAt(SendDateAt where);
  // "/send" answers {"ok":true} (no send date) instead of the card.
  void SetSendBare(bool bare);
  // The id the next draft gets (1 unless set).
  void SetNextDraftID(int64_t id);
  // A draft made as if posted (the next id); returns the id.
  int64_t AddDraft(json::Object package);
  std::optional<json::Object> Draft(int64_t id) const;
  // A raw row put at the top of every showcase answer.
  void AddShowcaseItem(json::Value item);
  std::vector<StoredFile> Files() const;

  // The list bodies, sent as they are (default: an array of two rows).
  void SetStaff(std::string body);
  void SetEquipments(std::string body);

  void SetInstrument(int64_t id, json::Object card);    // details card
  void AddEmployee(int64_t id, json::Object card);      // details card
  std::vector<json::Value> Absences(int64_t id) const;  // the saved "absence" values
  void SetEditCard(int64_t id, json::Object card);      // the one card of the edit form
  std::optional<json::Object> EditCard(int64_t id) const;
  std::vector<std::string> CardChanges(int64_t id) const;  // e.g. "field note", "exploitationBlock row 0"

  void AddFiasObject(json::Object row);
  void AddFiasHouse(json::Object row);

  FGISCounts Counts() const;
  // The drafts, stored files and counts as one JSON object:
  // {"drafts":[{"id","protocolNumber","sent","card"}],"files":[{"id","field",
  // "fileName","contentType","received","sha256"}],"counts":{...}}.
  json::Value StateJSON() const;

  struct State;

 private:
  // Declared before the server: its handlers use them until it has stopped.
  detail::FaultTable faults_;
  std::shared_ptr<State> state_;
  HttpServer server_;
};

}  // namespace veltrin::fakes
