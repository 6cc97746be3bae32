#include "quillon/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/sentence.hpp"
#include "core/text.hpp"
#include "core/scope_guard.hpp"
#include "quillon/fgis_watch.hpp"
#include "quillon/multipart.hpp"
#include "quillon/session.hpp"
#include "quillon/url_text.hpp"

namespace veltrin::quillon {

const Error errServerCertificate("не удалось проверить сертификат сервера");

namespace {

// Stops reading a reply body once the routine has what it needs.
const Error errStopReading("reply body read far enough");

const char* const errSecureRequest = "не удалось выполнить защищённый запрос";

bool success(int status) { return status >= 200 && status <= 299; }

const net::Client& defaultClient() {
  static const net::Client client = [] {
    auto c = net::Client::New({});
    // The default options read no file and cannot fail.
    return std::move(*c);
  }();
  return client;
}

void setHeader(net::Headers& headers, std::string_view name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return text::EqualFoldASCII(h.first, name); });
  headers.emplace_back(std::string(name), std::string(value));
}

// The request: method, address, body and headers (the session's header set
// over the common ones).
net::Request newRequest(std::string_view method, const std::string& address,
                        const std::optional<Session::requestBody>& body, const headerSet& headers) {
  net::Request req;
  req.method = std::string(method);
  req.url = address;
  if (body) {
    setHeader(req.headers, "Content-Type", body->mediaType);
    if (body->inMemory) {
      req.body = *body->inMemory;
    } else {
      req.bodyReader = body->stream;
      req.contentLength = body->declaredLength > 0 ? body->declaredLength : -1;
    }
  }
  setHeader(req.headers, "Accept", acceptHeader);
  for (const auto& [name, value] : headers) setHeader(req.headers, name, value);
  return req;
}

// How a reply body is read, chosen from its status once the head is in.
enum class bodyUse { none, destination, output, discard, error };

// Reads one reply body as its status asks: an error body and a JSON reply are
// kept up to their limits, a streamed one goes to the caller's writer, any
// other is read up to its limit and dropped. A watch of an FGIS request sees
// the head and every byte kept or streamed.
class replyReader {
 public:
  replyReader(fgisRequestWatch* watch, const ByteWriter& destination, bool decoded)
      : watch_(watch), destination_(destination), decoded_(decoded) {}

  // Judges the head and returns the sink of its body.
  net::BodySink start(const net::Response& head) {
    status = head.status;
    if (watch_) watch_->response(head);
    if (!success(head.status)) {
      use = bodyUse::error;
      // One byte past the limit tells a watch that the body was longer.
      limit_ = errorBodyLimit + 1;
    } else if (destination_) {
      use = bodyUse::destination;
    } else if (decoded_) {
      use = bodyUse::output;
      limit_ = jsonReplyLimit;
    } else {
      use = bodyUse::discard;
      limit_ = discardReplyLimit;
    }
    // A body kept in memory takes its announced length (within the limit) in
    // one allocation instead of growing through copies as it arrives.
    if (use == bodyUse::error || use == bodyUse::output) {
      if (auto length = net::HeaderValue(head.headers, "Content-Length")) {
        size_t announced = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size()) data.reserve(std::min(announced, limit_));
      }
    }
    return [this](std::string_view chunk) { return take(chunk); };
  }

  bodyUse use = bodyUse::none;
  int status = 0;
  std::string data;       // the body kept
  bool overflow = false;  // the body ran past the limit
  std::optional<Error> destinationError;

 private:
  Status take(std::string_view chunk) {
    if (use == bodyUse::destination) {
      if (watch_) watch_->responseBody(chunk);
      if (auto s = destination_(chunk); !s) {
        destinationError = s.error();
        return s;
      }
      return {};
    }
    size_t room = limit_ - std::min(limit_, data.size());
    if (chunk.size() > room) {
      if (watch_) watch_->responseBody(chunk.substr(0, room));
      if (use != bodyUse::discard) data.append(chunk.substr(0, room));
      overflow = true;
      return Fail(errStopReading);
    }
    if (watch_) watch_->responseBody(chunk);
    if (use == bodyUse::discard) {
      limit_ -= chunk.size();
    } else {
      data.append(chunk);
    }
    return {};
  }

  fgisRequestWatch* watch_;
  const ByteWriter& destination_;
  const bool decoded_;
  size_t limit_ = 0;
};

// The error of a request that got no reply.
Status noReply(const Error& failure, const Context& reqCtx, fgisRequestWatch* watch) {
  if (auto ended = reqCtx.Err()) {
    if (watch) watch->noResponse(*ended);
    return Fail(*ended);
  }
  if (watch) watch->noResponse(failure);
  if (const auto* t = net::TransportFailure(failure)) {
    if (t->failure == net::Failure::kCertificate) return Fail(errServerCertificate);
    if (t->failure == net::Failure::kBadRequest) return Fail("не удалось создать HTTP-запрос");
    if (t->failure == net::Failure::kRequestBody) return Fail(errors::WithCause(errSecureRequest, failure));
  }
  return Fail(errSecureRequest);
}

// The error of a reply outside 2xx, with its body when that is a JSON object
// (or what the watch made of it).
Error errorReply(replyReader& reader, bool bodyFailed, fgisRequestWatch* watch) {
  std::optional<Message> errBody;
  std::optional<std::optional<Message>> decided;
  if (watch && !bodyFailed) decided = watch->errorBody(reader.data);
  if (decided) {
    errBody = std::move(*decided);
  } else if (!bodyFailed) {
    std::string_view read = std::string_view(reader.data).substr(0, errorBodyLimit);
    if (auto v = decodeJSON(read); v) {
      if (const Message* object = asObject(&*v)) errBody = *object;
    }
  }
  if (watch && errBody) watch->decoded(json::Value(*errBody));
  return newHTTPError(reader.status, std::move(errBody));
}

// The outcome of a reply streamed to the caller's writer.
Status streamedReply(const replyReader& reader, bool bodyFailed, const Context& reqCtx) {
  if (!bodyFailed) return {};
  if (auto ended = reqCtx.Err()) return Fail(*ended);
  if (reader.destinationError) return Fail(*reader.destinationError);
  return Fail(errSecureRequest);
}

// A JSON reply decoded into `output`.
Status decodedReply(replyReader& reader, bool bodyFailed, const Context& reqCtx, fgisRequestWatch* watch,
                    const jsonOutput& output) {
  if (bodyFailed) {
    if (auto ended = reqCtx.Err()) return Fail(*ended);
    return Fail("сервер вернул некорректный JSON");
  }
  // The whole limit used up means the body is longer than 64 MiB, even when
  // it ended right at the last byte read.
  if (reader.overflow || reader.data.size() >= jsonReplyLimit) {
    return Fail("ответ сервера превышает допустимый размер");
  }
  auto value = decodeJSON(reader.data);
  if (!value) {
    if (errors::Is(value.error(), json::ErrEndOfInput)) return {};
    return Fail("сервер вернул некорректный JSON");
  }
  if (watch) watch->decoded(*value);
  if (auto s = output(std::move(*value)); !s) return Fail("сервер вернул некорректный JSON");
  return {};
}

// A request ended by its own time limit (not the caller's context) says so
// in words, with the time waited; the context's error stays its cause.
Status ownTimeLimit(Status s, const Context& ctx, bool fgis, std::chrono::milliseconds timeout) {
  if (s || !s.error().SameAs(ErrDeadlineExceeded) || ctx.Err()) return s;
  return Fail(errors::WithCause(fmt::format("{} не {} за {}", fgis ? "ФГИС" : "сервер Veltrin",
                                            fgis ? "ответила" : "ответил", text::WaitedFor(timeout)),
                                s.error()));
}

}  // namespace

Error newHTTPError(int status, std::optional<Message> body) {
  return errors::WithPayload(fmt::format("Сервер вернул HTTP {}", status), HTTPError{status, std::move(body)});
}

const HTTPError* asHTTPError(const Error& err) { return errors::As<HTTPError>(err); }

jsonOutput intoMessage(Message& target) {
  return [&target](json::Value value) -> Status {
    // null leaves the target as it is; an object's members are merged in.
    if (value.IsNull()) return {};
    Message* object = value.AsObject();
    if (!object) return Fail("ответ не является объектом JSON");
    for (auto& member : *object) target.Set(std::move(member.name), std::move(member.value));
    return {};
  };
}

jsonOutput intoValue(json::Value& target) {
  return [&target](json::Value value) -> Status {
    target = std::move(value);
    return {};
  };
}

Session::Session(sessionBase base)
    : API(std::move(base.API)),
      FGISBase(std::move(base.FGISBase)),
      Organization(std::move(base.Organization)),
      Root(std::move(base.Root)),
      Client(std::move(base.Client)),
      fgisHeaders(std::move(base.fgisHeaders)),
      veltrinHeaders(std::move(base.veltrinHeaders)) {}

std::string Session::serverVersion() const {
  MutexLock lock(stateMu_);
  return serverVersion_;
}

std::string Session::minimumSyncVersion() const {
  MutexLock lock(stateMu_);
  return minimumSyncVersion_;
}

std::string Session::ShowcaseID() const {
  MutexLock lock(stateMu_);
  return showcaseID_;
}

Message Session::Company() const {
  MutexLock lock(stateMu_);
  return company_;
}

std::string Session::id() const {
  MutexLock lock(stateMu_);
  return id_;
}

void Session::setID(std::string id) {
  MutexLock lock(stateMu_);
  id_ = std::move(id);
}

Status Session::FGIS(const Context& ctx, std::string_view method, std::string_view route, const json::Value* input,
                     const jsonOutput& output) {
  return jsonRequest(ctx, FGISBase, true, method, route, input, output, nullptr);
}

Status Session::Veltrin(const Context& ctx, std::string_view route, const json::Value* input,
                        const jsonOutput& output) {
  return jsonRequest(ctx, API, false, "POST", route, input, output, nullptr);
}

Status Session::VeltrinDownload(const Context& ctx, std::string_view route, const json::Value* input,
                                const ByteWriter& destination) {
  return jsonRequest(ctx, API, false, "POST", route, input, nullptr, destination);
}

Status Session::jsonRequest(const Context& ctx, std::string_view base, bool fgis, std::string_view method,
                            std::string_view route, const json::Value* input, const jsonOutput& output,
                            const ByteWriter& destination) {
  exchangeRequestContent content;
  std::optional<requestBody> body;
  if (input) {
    content.json = encodeJSON(*input);
    body = requestBody{"application/json", content.json, nullptr, 0};
  }
  auto timeout = destination ? streamRequestTimeout : jsonRequestTimeout;
  return request(ctx, base, fgis, method, route, body, output, destination, timeout, content);
}

Status Session::FGISForm(const Context& ctx, std::string_view method, std::string_view route,
                         const std::map<std::string, std::string>& fields, const std::map<std::string, Upload>& files,
                         const jsonOutput& output) {
  exchangeRequestContent content;
  content.form = true;
  content.fields = fields;
  content.files = files;
  auto form = multipartForm::build(newMultipartBoundary(), fields, files);
  if (!form) return Fail(form.error());
  std::string mediaType = "multipart/form-data; boundary=" + form->boundary();
  if (files.empty()) {
    auto whole = form->render();
    if (!whole) return Fail("не удалось подготовить форму ФГИС");
    requestBody body{mediaType, std::move(*whole), nullptr, 0};
    return request(ctx, FGISBase, true, method, route, body, output, nullptr, jsonRequestTimeout, content);
  }
  auto length = form->size();
  if (!length) return Fail(length.error());
  requestBody body{mediaType, std::nullopt, form->reader(), *length};
  return request(ctx, FGISBase, true, method, route, body, output, nullptr, streamRequestTimeout, content);
}

Status Session::request(const Context& ctx, std::string_view base, bool fgis, std::string_view method,
                        std::string_view route, const std::optional<requestBody>& body, const jsonOutput& output,
                        const ByteWriter& destination, std::chrono::milliseconds timeout,
                        const exchangeRequestContent& content) {
  Status s = exchange(ctx, base, fgis, method, route, body, output, destination, timeout, content);
  // Every text made of this error (a row, a result, the journal) says what
  // happened in words; errors::Is still finds the cancellation.
  if (!s && errors::Is(s.error(), ErrCanceled)) {
    return Fail(errors::WithCause(std::string(errRequestInterrupted), s.error()));
  }
  return s;
}

Status Session::exchange(const Context& ctx, std::string_view base, bool fgis, std::string_view method,
                         std::string_view route, const std::optional<requestBody>& body, const jsonOutput& output,
                         const ByteWriter& destination, std::chrono::milliseconds timeout,
                         const exchangeRequestContent& content) {
  // An expired session sends nothing.
  if (expired.load() != sessionLive) return Fail(newHTTPError(401));
  auto address = endpoint(base, route);
  if (!address) return Fail(address.error());

  // The request's own time limit.
  auto [reqCtx, cancel] = WithTimeout(ctx, timeout);
  ScopeGuard cancelGuard{[&] { cancel(); }};

  net::Request req = newRequest(method, *address, body, fgis ? fgisHeaders : veltrinHeaders);
  // The session's client, or the default one. Neither follows redirects.
  const net::Client& client = Client ? *Client : defaultClient();
  std::unique_ptr<fgisRequestWatch> watch;
  if (fgis) watch = startFGISWatch(ctx, *this, method, route, content);
  ScopeGuard finishGuard{[w = watch.get()] {
    if (w) w->finish();
  }};

  replyReader reader(watch.get(), destination, static_cast<bool>(output));
  req.streamBody = [&reader](const net::Response& head) { return reader.start(head); };
  auto reply = client.Do(reqCtx, std::move(req));
  bool stopped = !reply && reply.error().SameAs(errStopReading);
  // Whether the reply came with its body read whole.
  bool complete = reply.has_value();
  if (reply && reader.use == bodyUse::none) {
    // The reply's head came without a call of streamBody: judge it here,
    // and its body as if it had been streamed (a stop at the limit is judged
    // through the reader's overflow, any other failure leaves the body unread).
    auto sink = reader.start(*reply);
    if (!reply->body.empty()) {
      if (auto s = sink(reply->body); !s) {
        complete = false;
        stopped = s.error().SameAs(errStopReading);
      }
    }
  }
  if (!reply && !stopped && reader.use == bodyUse::none) {
    return ownTimeLimit(noReply(reply.error(), reqCtx, watch.get()), ctx, fgis, timeout);
  }

  // A reply came; `bodyFailed` says its body could not be read whole.
  const bool bodyFailed = !complete && !stopped;
  if (watch) watch->responseEnd(complete);
  switch (reader.use) {
    case bodyUse::error:
      if (reader.status == 401) {
        uint32_t live = sessionLive;
        expired.compare_exchange_strong(live, fgis ? sessionFGISExpired : sessionVeltrinExpired);
      }
      return Fail(errorReply(reader, bodyFailed, watch.get()));
    case bodyUse::destination: return ownTimeLimit(streamedReply(reader, bodyFailed, reqCtx), ctx, fgis, timeout);
    case bodyUse::discard: return {};
    default: return ownTimeLimit(decodedReply(reader, bodyFailed, reqCtx, watch.get(), output), ctx, fgis, timeout);
  }
}

}  // namespace veltrin::quillon
