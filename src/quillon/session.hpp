// One live link of a browser connection to the laboratory server and to FGIS,
// and the HTTP road both sides are reached by.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "net/client.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/message.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

// Payload of the error of a reply outside 200-299, or of a request refused
// because the session has expired (status 401, no body). Its text is
// "Сервер вернул HTTP %d"; callers test the status, never the text.
struct HTTPError {
  int Status = 0;
  std::optional<Message> Body;
};
Error newHTTPError(int status, std::optional<Message> body = std::nullopt);
// The HTTPError anywhere in the chain of `err`, or nullptr.
const HTTPError* asHTTPError(const Error& err);

// Reads into the buffer; 0 at the end of the source.
using ByteReader = std::function<Result<size_t>(std::span<char> buffer)>;
// Takes the bytes of a streamed reply.
using ByteWriter = std::function<Status(std::string_view bytes)>;

// One file part of a multipart form.
struct Upload {
  std::string Name;         // non-empty, no CR or LF
  ByteReader Reader;        // must be present
  std::string ContentType;  // empty: derived from the name
  int64_t Size = 0;         // exact byte count when > 0; otherwise unknown
};

// Header names and values in the order they are set; names as given.
using headerSet = std::vector<std::pair<std::string, std::string>>;

// Where a JSON reply goes: it receives the decoded value and may refuse it
// (for example a record that does not fit), which counts as invalid JSON.
using jsonOutput = std::function<Status(json::Value value)>;
// An output that merges a reply object into `target` (null leaves it as it
// is) and refuses any other kind.
jsonOutput intoMessage(Message& target);
jsonOutput intoValue(json::Value& target);
// An output that reads the reply into a record (json::Record): member names
// match exactly first, then regardless of letter case; others are ignored.
template <typename T>
jsonOutput intoRecord(T& target) {
  return [&target](json::Value value) -> Status { return json::FromValue(value, target); };
}

// What the exchange capture is told about a request's body.
struct exchangeRequestContent {
  std::string json;
  std::map<std::string, std::string> fields;
  std::map<std::string, Upload> files;
  bool form = false;
};

// Session expiry states.
inline constexpr uint32_t sessionLive = 0;
inline constexpr uint32_t sessionFGISExpired = 1;
inline constexpr uint32_t sessionVeltrinExpired = 2;

inline constexpr std::chrono::seconds jsonRequestTimeout{60};
inline constexpr std::chrono::seconds streamRequestTimeout{300};

// The text of a request cut short by the caller's cancellation: the program
// was closed or the job stopped. No "context canceled" reaches a user.
inline constexpr std::string_view errRequestInterrupted = "Запрос прерван: программа закрыта или задание остановлено";

// What connectSession fixes before it hands a session out.
struct sessionBase {
  std::string API;       // laboratory API base, ends with "/"
  std::string FGISBase;  // FGIS base address
  Message Organization;
  std::string Root;
  std::optional<net::Client> Client;  // absent: the default client
  headerSet fgisHeaders;
  headerSet veltrinHeaders;
};

// A session is the transport (the JSON, streamed and form requests to both
// sides, each watched and captured), the identity (organization, laboratory,
// versions, the bridge's id) and the expiry state of one connection; the
// jobs that run over it are free functions of src/exchange (exchange/jobs.hpp).
// One session is shared by its job and the bridge's status check, so any
// number of threads may use it at once. The fixed part never changes after
// construction; what the handshake, the laboratory lookup and the bridge fill
// in later is read and written only under one mutex, in copies; `expired`
// changes only from live, by compare-and-set.
class Session {
 public:
  explicit Session(sessionBase base = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string API;
  const std::string FGISBase;
  const Message Organization;
  const std::string Root;
  const std::optional<net::Client> Client;
  const headerSet fgisHeaders;
  const headerSet veltrinHeaders;
  std::atomic<uint32_t> expired{sessionLive};

  // Set by checkCompatibility.
  std::string serverVersion() const;
  std::string minimumSyncVersion() const;
  // Set together by findCompany.
  std::string ShowcaseID() const;
  Message Company() const;
  // Given by the bridge after a successful connect.
  std::string id() const;
  void setID(std::string id);

  // JSON request to FGIS with the FGIS header set.
  Status FGIS(const Context& ctx, std::string_view method, std::string_view route, const json::Value* input,
              const jsonOutput& output);
  // JSON "POST" to the laboratory API with the laboratory header set.
  Status Veltrin(const Context& ctx, std::string_view route, const json::Value* input, const jsonOutput& output);
  // "POST" to the laboratory API whose 2xx reply body is streamed to `destination`.
  Status VeltrinDownload(const Context& ctx, std::string_view route, const json::Value* input,
                         const ByteWriter& destination);
  Status jsonRequest(const Context& ctx, std::string_view base, bool fgis, std::string_view method,
                     std::string_view route, const json::Value* input, const jsonOutput& output,
                     const ByteWriter& destination);
  // multipart/form-data request to FGIS with the FGIS header set.
  Status FGISForm(const Context& ctx, std::string_view method, std::string_view route,
                  const std::map<std::string, std::string>& fields, const std::map<std::string, Upload>& files,
                  const jsonOutput& output);

  // The one exchange routine. `body` is absent for no body; `declaredLength`
  // > 0 is sent as the content length. A request cut short because the
  // caller's context was cancelled (the program closing, the job stopped)
  // fails with errRequestInterrupted, which still wraps ErrCanceled.
  struct requestBody {
    std::string mediaType;
    std::optional<std::string> inMemory;  // the whole body
    ByteReader stream;                    // or a streamed body
    int64_t declaredLength = 0;
  };
  Status request(const Context& ctx, std::string_view base, bool fgis, std::string_view method, std::string_view route,
                 const std::optional<requestBody>& body, const jsonOutput& output, const ByteWriter& destination,
                 std::chrono::milliseconds timeout, const exchangeRequestContent& content);

  // Steps of connect (and of the bridge's status check).
  Status findCompany(const Context& ctx);
  Result<Message> companyDetails(const Context& ctx);
  // The compatibility handshake with the laboratory server.
  Status checkCompatibility(const Context& ctx, std::string_view toolVersion);

 private:
  Result<Message> companyDetailsOf(const Context& ctx, const std::string& showcaseID);
  // `request` before a cancellation is put in words.
  Status exchange(const Context& ctx, std::string_view base, bool fgis, std::string_view method, std::string_view route,
                  const std::optional<requestBody>& body, const jsonOutput& output, const ByteWriter& destination,
                  std::chrono::milliseconds timeout, const exchangeRequestContent& content);

  mutable Mutex stateMu_;
  std::string serverVersion_ VELTRIN_GUARDED_BY(stateMu_);
  std::string minimumSyncVersion_ VELTRIN_GUARDED_BY(stateMu_);
  std::string showcaseID_ VELTRIN_GUARDED_BY(stateMu_);
  Message company_ VELTRIN_GUARDED_BY(stateMu_);
  std::string id_ VELTRIN_GUARDED_BY(stateMu_);
};

}  // namespace veltrin::quillon
