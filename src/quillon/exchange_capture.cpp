/*
 * Records redacted FGIS exchanges of a job in a bounded ring that travels with the job's context.
 * Starting a capture appends a placeholder record at once, so a request still in progress is
 * visible in a snapshot. The reply then updates only the capture's own copy, and finish writes
 * that copy back by generation and slot id. A reset or an eviction in between makes the write-back
 * a no-op. The recorder's mutex guards the ring; the capture itself has no lock.
 */
#include "quillon/exchange_capture.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "web/media_type.hpp"

namespace veltrin::quillon {
namespace {

struct RecorderKey {};
// The address of this object is the context key, so it cannot collide with a key defined
// elsewhere.
const RecorderKey exchangeContextKey{};

// Whether the reply has no body at all: a HEAD request, 1xx, 204 and 304
// replies, and a declared length of 0.
bool WithoutBody(std::string_view method, const net::Response& head) {
  if (method == "HEAD" || head.status == 204 || head.status == 304 || (head.status >= 100 && head.status < 200)) {
    return true;
  }
  return replyHeader(head, "Content-Length") == "0";
}

// Gives -1 when the length is unknown: header missing, negative, too large for 64 bits or followed
// by other characters, as in "12a".
int64_t DeclaredLength(const net::Response& head) {
  const std::string_view length = replyHeader(head, "Content-Length");
  if (length.empty()) return -1;
  int64_t n = -1;
  auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || ptr != length.data() + length.size() || n < 0) return -1;
  return n;
}

}  // namespace

std::string safeExchangeMethod(std::string_view method) {
  constexpr std::array<std::string_view, 7> kMethods = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view m : kMethods) {
    if (m == method) return std::string(m);
  }
  return {};
}

int64_t exchangeSize(const FGISExchange& entry) {
  auto encoded = json::Marshal(entry);
  // A record that cannot be encoded counts as over the limit, so trim does not keep it.
  return encoded ? static_cast<int64_t>(encoded->size()) + 1 : exchangeByteLimit + 1;
}

std::pair<uint64_t, uint64_t> exchangeRecorder::append(FGISExchange entry) {
  // Measured before the lock, so encoding does not hold up other threads, and before the entry is
  // moved from.
  const int64_t entrySize = exchangeSize(entry);
  MutexLock lock(mu);
  // Ids start at 1 and are not restarted by reset, so a slot id is not reused.
  const uint64_t id = ++nextID;
  exchanges.push_back({id, std::move(entry), entrySize});
  size += entrySize;
  trim();
  return {id, generation};
}

void exchangeRecorder::replace(uint64_t gen, uint64_t id, FGISExchange entry) {
  const int64_t entrySize = exchangeSize(entry);
  MutexLock lock(mu);
  if (gen != generation) return;
  for (auto& slot : exchanges) {
    if (slot.id != id) continue;
    // Only the difference is added: a 300-byte placeholder replaced by a 1300-byte record raises
    // the total by 1000.
    size += entrySize - slot.size;
    slot.entry = std::move(entry);
    slot.size = entrySize;
    // Trimming may remove the very slot the loop refers to, so the function returns without
    // touching it again.
    trim();
    return;
  }
}

void exchangeRecorder::trim() {
  // size is the sum of the slot sizes, so it is 0 when the ring is empty and front() is not
  // reached then. A single record above the byte limit pushes out the older ones and then itself.
  // A 17th small record drops just the oldest.
  while (exchanges.size() > exchangeRecordLimit || size > exchangeByteLimit) {
    size -= exchanges.front().size;
    exchanges.pop_front();
    ++omitted;
  }
}

std::vector<FGISExchange> exchangeRecorder::snapshot() const {
  MutexLock lock(mu);
  std::vector<FGISExchange> out;
  // One more place for the marker that precedes the records.
  out.reserve(exchanges.size() + 1);
  if (omitted > 0) {
    FGISExchange marker;
    marker.ResponseBody = fmt::format("Пропущено обменов в начале: {}.", omitted);
    marker.Omitted = static_cast<int>(omitted);
    out.push_back(std::move(marker));
  }
  for (const auto& slot : exchanges) out.push_back(slot.entry);
  return out;
}

void exchangeRecorder::reset() {
  MutexLock lock(mu);
  // Makes replace ignore captures that began before the reset; their requests may still be
  // running.
  ++generation;
  exchanges.clear();
  size = 0;
  omitted = 0;
}

std::pair<Context, std::shared_ptr<exchangeRecorder>> withExchanges(const Context& parent) {
  auto recorder = std::make_shared<exchangeRecorder>();
  return {WithValue(parent, &exchangeContextKey, recorder), recorder};
}

std::shared_ptr<exchangeRecorder> exchangeRecorderOf(const Context& ctx) {
  return ctx.ValueAs<exchangeRecorder>(&exchangeContextKey);
}

std::unique_ptr<exchangeCapture> startExchangeCapture(const Context& ctx, const std::vector<std::string>& credentials,
                                                      std::string_view method, std::string_view route,
                                                      const exchangeRequestContent& content) {
  auto recorder = exchangeRecorderOf(ctx);
  if (!recorder) return nullptr;
  if (route.starts_with('/')) route.remove_prefix(1);
  // The slash is removed and put back so that "a/b" and "/a/b" are recorded alike. If the result
  // does not parse, path and query stay empty and the request is still recorded.
  const std::string full = "/" + std::string(route);
  exchangeQuery query;
  std::string path;
  if (auto parsed = boost::urls::parse_uri_reference(full)) {
    path = std::string(parsed->path());
    for (const auto& param : parsed->params()) {
      // Values are grouped by key in order of first appearance: "a=1&b=2&a=3" becomes a with 1 and
      // 3, then b with 2.
      auto it = std::find_if(query.begin(), query.end(), [&](const auto& q) { return q.first == param.key; });
      if (it == query.end()) it = query.insert(query.end(), {param.key, {}});
      it->second.push_back(param.value);
    }
  }
  auto capture = std::make_unique<exchangeCapture>();
  capture->recorder_ = std::move(recorder);
  // The redactor must exist before the path and the body are stored, since both pass through it.
  capture->redactor_ = newExchangeRedactor(credentials, query);
  capture->entry_.Technical.Method = safeExchangeMethod(method);
  capture->entry_.Technical.Path = capture->redactor_.path(path);
  capture->entry_.RequestBody = capture->redactor_.requestBody(content);
  capture->entry_.ResponseBody = std::string(exchangeAwaiting);
  std::tie(capture->id_, capture->generation_) = capture->recorder_->append(capture->entry_);
  return capture;
}

void exchangeCapture::noResponse(const Error& failure) {
  // Changes only the capture's copy; the ring keeps the placeholder until finish. Cancellation is
  // tested first, so an error that matches both is shown as cancelled.
  if (errors::Is(failure, ErrCanceled)) {
    entry_.ResponseBody = std::string(exchangeCanceled);
  } else if (const auto* t = net::TransportFailure(failure);
             errors::Is(failure, ErrDeadlineExceeded) || (t && t->failure == net::Failure::kTimeout)) {
    entry_.ResponseBody = std::string(exchangeTimedOut);
  } else {
    entry_.ResponseBody = std::string(exchangeConnectionFailed);
  }
}

void exchangeCapture::readResponse(const std::vector<std::string>& credentials, std::string_view method,
                                   const net::Response& head) {
  responseMetadata_.response(credentials, head);
  responseMedia_ = web::MediaTypeEssence(replyHeader(head, "Content-Type"));
  if (responseMetadata_.last.ContentType.empty()) {
    responseMetadata_.last.ContentType = safeExchangeMedia(responseMedia_);
  }
  // The default for replies without a body. For a textual body it stands only until finish puts
  // the redacted text in its place.
  entry_.ResponseBody = std::string(exchangeNoBody);
  if (WithoutBody(method, head)) return;
  if (binaryExchangeMedia(responseMedia_)) {
    entry_.ResponseBody = std::string(exchangeBinaryBody);
    return;
  }
  // An engaged response_ is what makes responseData and responseEnd act; for empty and binary
  // bodies they do nothing.
  response_.emplace();
  response_->contentLength = DeclaredLength(head);
}

void exchangeCapture::responseData(std::string_view chunk) {
  if (response_) response_->Read(chunk);
}

void exchangeCapture::responseEnd(bool complete) {
  if (!response_) return;
  if (complete) {
    // The redactor receives the body with either eof or failed set, so a complete body can be told
    // from one that broke off.
    response_->eof = true;
  } else {
    response_->failed = true;
  }
}

void exchangeCapture::finish(const std::vector<std::string>& credentials) {
  if (response_) {
    auto body = redactor_.responseBody(*response_, responseMedia_);
    entry_.ResponseBody = std::move(body.text);
    // Must run before the metadata is copied below, because identifiers found in the JSON body are
    // added to it here.
    if (body.object) responseMetadata_.jsonIDs(credentials, json::Value(std::move(*body.object)));
    response_.reset();
  }
  const RequestTechnical& meta = responseMetadata_.last;
  entry_.Technical.Status = meta.Status;
  entry_.Technical.ContentType = meta.ContentType;
  // An identifier is kept only if redaction leaves it unchanged; otherwise the field is blank, not
  // partly masked.
  entry_.Technical.RequestID = redactor_.text(meta.RequestID) == meta.RequestID ? meta.RequestID : std::string();
  entry_.Technical.TraceID = redactor_.text(meta.TraceID) == meta.TraceID ? meta.TraceID : std::string();
  // Passes a copy, so entry() still returns the finished record afterwards.
  recorder_->replace(generation_, id_, entry_);
}

}  // namespace veltrin::quillon
