// Capture of the FGIS exchanges of one bridge job. Each job has one
// `exchangeRecorder`, a bounded ring of redacted exchanges that every journal
// event of the job takes and empties; each FGIS request made with that job's
// context gets an `exchangeCapture` that adds its record when the request
// starts and replaces it with the finished record at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/mutex.hpp"
#include "net/client.hpp"
#include "quillon/exchange_capture_redact.hpp"
#include "quillon/records.hpp"
#include "quillon/request_technical.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

inline constexpr std::size_t exchangeRecordLimit = 16;
inline constexpr int64_t exchangeByteLimit = 2096896;  // 2 MiB less 256

inline constexpr std::string_view exchangeAwaiting = "Ожидается ответ ФГИС.";
inline constexpr std::string_view exchangeCanceled = "Ответ ФГИС не получен. Запрос отменён.";
inline constexpr std::string_view exchangeTimedOut = "Ответ ФГИС не получен. Истекло время ожидания.";
inline constexpr std::string_view exchangeConnectionFailed = "Ответ ФГИС не получен. Ошибка соединения.";
inline constexpr std::string_view exchangeNoBody = "Тело ответа отсутствует.";
inline constexpr std::string_view exchangeBinaryBody = "Двоичное тело ответа скрыто.";

// The method when it is one of GET, PUT, HEAD, POST, PATCH, DELETE, OPTIONS
// (exactly in that case); empty otherwise.
std::string safeExchangeMethod(std::string_view method);

// The length of the record's compact JSON (with "<", ">", "&", U+2028 and
// U+2029 escaped) plus 1.
int64_t exchangeSize(const FGISExchange& entry);

class exchangeRecorder {
 public:
  // The records, oldest first, behind a marker record when older ones were
  // dropped since the last reset. The recorder does not change.
  std::vector<FGISExchange> snapshot() const;
  // Empties the ring; captures started before do not record their result.
  void reset();

  // Adds a record; returns its slot id and the current generation.
  std::pair<uint64_t, uint64_t> append(FGISExchange entry);
  // Replaces the record of slot `id` when the recorder was not reset since
  // `generation` and the slot is still in the ring.
  void replace(uint64_t generation, uint64_t id, FGISExchange entry);

 private:
  struct exchangeSlot {
    uint64_t id = 0;
    FGISExchange entry;
    int64_t size = 0;
  };
  void trim() VELTRIN_REQUIRES(mu);

  mutable Mutex mu;  // a leaf lock
  std::deque<exchangeSlot> exchanges VELTRIN_GUARDED_BY(mu);
  uint64_t generation VELTRIN_GUARDED_BY(mu) = 0;
  uint64_t nextID VELTRIN_GUARDED_BY(mu) = 0;
  int64_t size VELTRIN_GUARDED_BY(mu) = 0;
  int64_t omitted VELTRIN_GUARDED_BY(mu) = 0;
};

// A context that carries a new, empty recorder, and the recorder.
std::pair<Context, std::shared_ptr<exchangeRecorder>> withExchanges(const Context& parent);
// The recorder a context carries, or nullptr.
std::shared_ptr<exchangeRecorder> exchangeRecorderOf(const Context& ctx);

// The capture of one FGIS request. The transport calls, in order: noResponse
// when no reply came, or readResponse with the reply's head, then the body's
// bytes through responseData and the end of reading through responseEnd; and
// finish exactly once on every way out, after the body is done with.
class exchangeCapture {
 public:
  void noResponse(const Error& failure);
  void readResponse(const std::vector<std::string>& credentials, std::string_view method, const net::Response& head);
  void responseData(std::string_view chunk);
  void responseEnd(bool complete);
  void finish(const std::vector<std::string>& credentials);

  const FGISExchange& entry() const { return entry_; }

 private:
  friend std::unique_ptr<exchangeCapture> startExchangeCapture(const Context&, const std::vector<std::string>&,
                                                               std::string_view, std::string_view,
                                                               const exchangeRequestContent&);
  std::shared_ptr<exchangeRecorder> recorder_;
  uint64_t generation_ = 0;
  uint64_t id_ = 0;
  FGISExchange entry_;
  exchangeRedactor redactor_;
  std::optional<exchangeResponsePrefix> response_;
  std::string responseMedia_;
  protocolTechnical responseMetadata_;
};

// The capture of a request, or nullptr when the context carries no recorder.
std::unique_ptr<exchangeCapture> startExchangeCapture(const Context& ctx, const std::vector<std::string>& credentials,
                                                      std::string_view method, std::string_view route,
                                                      const exchangeRequestContent& content);
inline std::unique_ptr<exchangeCapture> startExchangeCapture(const Context& ctx, const Session& session,
                                                             std::string_view method, std::string_view route,
                                                             const exchangeRequestContent& content) {
  return startExchangeCapture(ctx, protocolCredentials(session), method, route, content);
}

}  // namespace veltrin::quillon
