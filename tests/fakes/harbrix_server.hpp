// A Harbrix Sync server on loopback TLS: every action on
// "/api/system/sys/backup", a file tree to back up, switches for what the
// server announces, and per-action faults.
//
//   fakes::TestCA ca;
//   fakes::HarbrixServer harbrix(ca);                 // access code kCode
//   harbrix.SetFiles({{.path = "docs/a.txt", .content = "alpha", .mtime = 1700000000}});
//   harbrix.SetDatabaseBackup(R"({"status":"fresh","createdAt":1700000000,"paths":["BD/db.dump"]})");
//   harbrix.Queue("finish", fakes::HarbrixServer::Status(503));   // 503, then the normal reply
//   ... client talks to harbrix.Address() ...
//   auto log = harbrix.Log();                         // action, sid, body, headers of each request
//
// Faults are queued per action: each request of that action takes the next
// one; with none queued it is answered normally. A wrong Access-Code gets 403,
// a sid other than the session's 409.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::fakes {

// A setup key as the laboratory server issues it for `server`
// ("https://host:port") and the access code `code`, enciphered with the
// installation's 32-character configuration key `cipherKey` (random IV).
std::string HarbrixSetupKey(std::string_view server, std::string_view code, std::string_view cipherKey);

struct HarbrixFile {
  std::string path;  // server path, "/"-separated
  std::string content;
  int64_t mtime = 1700000000;
  // Read from disk instead of `content` when set (LoadFolder).
  std::string diskPath;
  int64_t size = -1;   // -1: the content's size
  std::string sha256;  // empty: computed from the content
  uint32_t crc = 0;    // CRC-32 of a disk file's content (LoadFolder)
};

// How the files of a pack are put into its ZIP.
enum class PackEdit {
  kNone,
  kExtra,        // one entry more than the manifest
  kMissing,      // the last file left out
  kFolder,       // a folder entry added
  kCaseChanged,  // the first name in other letter case
  kChangedByte,  // one byte of the first file changed (CRC fixed to match)
};

struct HarbrixFault {
  std::optional<Reply> reply;          // answers with this instead
  bool drop = false;                   // applies the action, then closes without a reply
  std::chrono::milliseconds delay{0};  // holds the normal reply back
  std::function<void(Reply&)> edit;    // changes the normal reply
};

struct HarbrixRequest {
  std::string action;
  std::string sid;
  std::string body;
  Headers headers;
};

class HarbrixServer {
 public:
  static constexpr std::string_view kPath = "/api/system/sys/backup";
  static constexpr std::string_view kCode = "harbrix-access-code";

  explicit HarbrixServer(const TestCA& ca, std::string accessCode = std::string(kCode));

  HttpServer& http() { return server_; }
  // "127.0.0.1:<port>": a server address as the user types it.
  std::string Address() const;

  void SetFiles(std::vector<HarbrixFile> files);
  // Every regular file below `dir` (sizes, times and digests read from it).
  void LoadFolder(const std::string& dir);
  // Raw bytes of "backup.json" in place of the list made from the files.
  void SetListBytes(std::optional<std::string> raw);
  void SetFileHashes(bool on);
  // Raw JSON of the announced dump in checkList and finish; nullopt: none.
  void SetDatabaseBackup(std::optional<std::string> rawJSON);
  // checkList answers finish false this many times before true.
  void SetListPolls(int n);
  // Raw JSON of forceFreshDump in the getList reply; nullopt: true when a
  // fresh dump was asked for, false otherwise.
  void SetForceFreshDumpEcho(std::optional<std::string> rawJSON);
  // The sid getList hands out (default: 16 random letters and digits).
  void SetSid(std::string sid);
  void SetPackEdit(PackEdit edit);
  // Pack entries stored instead of deflated (benchmarks: the fake's own
  // compression would be measured otherwise).
  void SetStoredPacks(bool on);

  void Queue(std::string action, HarbrixFault fault);
  static HarbrixFault Status(int code);
  static HarbrixFault Body(std::string json);
  static HarbrixFault Drop();
  static HarbrixFault Delay(std::chrono::milliseconds d);
  static HarbrixFault Raw(Reply reply);

  std::vector<HarbrixRequest> Log() const;
  std::vector<std::string> Actions() const;
  // What the last plan request carried, and the digest the server computes
  // for each prepared pack.
  std::string PlanDigest() const;
  std::map<int64_t, std::string> ManifestHashes() const;
  // The plan digest recomputed from the items of the packs prepared so far,
  // in pack order: SHA-256 of the digest form of the list of items.
  std::string ComputedPlanDigest() const;

  // The digest form of a manifest (independent of the client's code).
  static std::string ManifestJSON(const std::vector<HarbrixFile>& files);

 private:
  Reply Handle(const RecordedRequest& r);
  Reply Answer(const std::string& action, const std::string& body);
  std::vector<HarbrixFile> Lookup(const std::string& itemsJSON, bool& ok) const;

  std::string code_;
  HttpServer server_;
  mutable std::mutex mu_;  // guards everything below
  std::vector<HarbrixFile> files_;
  mutable std::unordered_map<std::string, size_t> index_;  // files_ by path, built on first lookup
  std::optional<std::string> listBytes_;
  bool fileHashes_ = true;
  std::optional<std::string> dump_;
  int polls_ = 0;
  int pollsLeft_ = 0;
  std::optional<std::string> freshEcho_;
  std::string sid_;
  std::string session_;
  PackEdit edit_ = PackEdit::kNone;
  bool storedPacks_ = false;
  std::map<std::string, std::vector<HarbrixFault>> faults_;
  std::vector<HarbrixRequest> log_;
  std::string planDigest_;
  std::map<int64_t, std::vector<HarbrixFile>> packs_;
  std::map<int64_t, std::string> packItems_;  // digest form of each pack's items, without the brackets
  std::map<int64_t, std::string> manifestHashes_;
  int64_t ackedPacks_ = 0;
  int64_t ackedFiles_ = 0;
};

}  // namespace veltrin::fakes
