#include "quillon/transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/text.hpp"
#include "quillon/fgis_watch.hpp"
#include "quillon/multipart.hpp"
#include "quillon/session.hpp"
#include "quillon/url_text.hpp"

namespace veltrin::quillon {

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

// Calls finish on the watch on every way out.
struct watchGuard {
  fgisRequestWatch* watch;
  ~watchGuard() {
    if (watch) watch->finish();
  }
};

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
  MutexLock lock(state_mu_);
  return serverVersion_;
}

std::string Session::minimumSyncVersion() const {
  MutexLock lock(state_mu_);
  return minimumSyncVersion_;
}

std::string Session::ShowcaseID() const {
  MutexLock lock(state_mu_);
  return showcaseID_;
}

Message Session::Company() const {
  MutexLock lock(state_mu_);
  return company_;
}

std::string Session::id() const {
  MutexLock lock(state_mu_);
  return id_;
}

void Session::setID(std::string id) {
  MutexLock lock(state_mu_);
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
  // 1. An expired session sends nothing.
  if (expired.load() != sessionLive) return Fail(newHTTPError(401));

  // 2. The address.
  auto address = endpoint(base, route);
  if (!address) return Fail(address.error());

  // 3. The request's own time limit.
  auto [reqCtx, cancel] = WithTimeout(ctx, timeout);
  struct cancelOnReturn {
    CancelFunc& fn;
    ~cancelOnReturn() { fn(); }
  } cancelGuard{cancel};

  // 4-7. Method, address, body and headers.
  net::Request req;
  req.method = std::string(method);
  req.url = *address;
  if (body) {
    setHeader(req.headers, "Content-Type", body->mediaType);
    if (body->inMemory) {
      req.body = *body->inMemory;
    } else {
      req.body_reader = body->stream;
      req.content_length = body->declaredLength > 0 ? body->declaredLength : -1;
    }
  }
  setHeader(req.headers, "Accept", acceptHeader);
  for (const auto& [name, value] : fgis ? fgisHeaders : veltrinHeaders) setHeader(req.headers, name, value);

  // 8. The client: the session's, or the default one. Neither follows redirects.
  const net::Client& client = Client ? *Client : defaultClient();

  // 9. Watchers of FGIS requests.
  std::unique_ptr<fgisRequestWatch> watch;
  if (fgis) watch = startFGISWatch(ctx, *this, method, route, content);
  watchGuard finishGuard{watch.get()};

  // How the reply body is read depends on its status.
  enum class bodyUse { none, destination, output, discard, error };
  struct readState {
    bodyUse use = bodyUse::none;
    int status = 0;
    std::string data;
    size_t limit = 0;
    bool overflow = false;
    std::optional<Error> destinationError;
  } state;
  auto req_stream_body = [&](const net::Response& head) -> net::BodySink {
    state.status = head.status;
    if (watch) watch->response(head);
    if (!success(head.status)) {
      state.use = bodyUse::error;
      // One byte past the limit tells a watch that the body was longer.
      state.limit = errorBodyLimit + 1;
    } else if (destination) {
      state.use = bodyUse::destination;
    } else if (output) {
      state.use = bodyUse::output;
      state.limit = jsonReplyLimit;
    } else {
      state.use = bodyUse::discard;
      state.limit = discardReplyLimit;
    }
    // A body kept in memory takes its announced length (within the limit) in
    // one allocation instead of growing through copies as it arrives.
    if (state.use == bodyUse::error || state.use == bodyUse::output) {
      if (auto length = net::HeaderValue(head.headers, "Content-Length")) {
        size_t announced = 0;
        auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size()) {
          state.data.reserve(std::min(announced, state.limit));
        }
      }
    }
    return [&](std::string_view chunk) -> Status {
      if (state.use == bodyUse::destination) {
        if (watch) watch->responseBody(chunk);
        if (auto s = destination(chunk); !s) {
          state.destinationError = s.error();
          return s;
        }
        return {};
      }
      size_t room = state.limit - std::min(state.limit, state.data.size());
      if (chunk.size() > room) {
        if (watch) watch->responseBody(chunk.substr(0, room));
        if (state.use != bodyUse::discard) state.data.append(chunk.substr(0, room));
        state.overflow = true;
        return Fail(errStopReading);
      }
      if (watch) watch->responseBody(chunk);
      if (state.use == bodyUse::discard) {
        state.limit -= chunk.size();
      } else {
        state.data.append(chunk);
      }
      return {};
    };
  };

  req.stream_body = req_stream_body;

  // 10. Send.
  auto reply = client.Do(reqCtx, std::move(req));
  bool stopped = !reply && reply.error().SameAs(errStopReading);
  // Whether the reply came with its body read whole.
  bool complete = reply.has_value();
  if (reply && state.use == bodyUse::none) {
    // The reply's head came without a call of stream_body: judge it here,
    // and its body as if it had been streamed (a stop at the limit is judged
    // through state.overflow, any other failure leaves the body unread).
    auto sink = req_stream_body(*reply);
    if (!reply->body.empty()) {
      if (auto s = sink(reply->body); !s) {
        complete = false;
        stopped = s.error().SameAs(errStopReading);
      }
    }
  }
  if (!reply && !stopped && state.use == bodyUse::none) {
    const Error& failure = reply.error();
    if (auto ended = reqCtx.Err()) {
      if (watch) watch->noResponse(*ended);
      return Fail(*ended);
    }
    if (watch) watch->noResponse(failure);
    if (const auto* t = net::TransportFailure(failure)) {
      if (t->failure == net::Failure::kCertificate) return Fail("не удалось проверить сертификат сервера");
      if (t->failure == net::Failure::kBadRequest) return Fail("не удалось создать HTTP-запрос");
      if (t->failure == net::Failure::kRequestBody) return Fail(errors::WithCause(errSecureRequest, failure));
    }
    return Fail(errSecureRequest);
  }
  // 11. A reply came; `bodyFailed` says its body could not be read whole.
  bool bodyFailed = !complete && !stopped;
  if (watch) watch->responseEnd(complete);

  // 12. Outside 2xx.
  if (state.use == bodyUse::error) {
    if (state.status == 401) {
      uint32_t live = sessionLive;
      expired.compare_exchange_strong(live, fgis ? sessionFGISExpired : sessionVeltrinExpired);
    }
    std::optional<Message> errBody;
    std::optional<std::optional<Message>> decided;
    if (watch && !bodyFailed) decided = watch->errorBody(state.data);
    if (decided) {
      errBody = std::move(*decided);
    } else if (!bodyFailed) {
      std::string_view read = std::string_view(state.data).substr(0, errorBodyLimit);
      if (auto v = decodeJSON(read); v) {
        if (const Message* object = asObject(&*v)) errBody = *object;
      }
    }
    if (watch && errBody) watch->decoded(json::Value(*errBody));
    return Fail(newHTTPError(state.status, std::move(errBody)));
  }

  // 13. Streamed to the caller's writer.
  if (state.use == bodyUse::destination) {
    if (!bodyFailed) return {};
    if (auto ended = reqCtx.Err()) return Fail(*ended);
    if (state.destinationError) return Fail(*state.destinationError);
    return Fail(errSecureRequest);
  }

  // 14. Read and dropped.
  if (state.use == bodyUse::discard) return {};

  // 15. Decoded into `output`.
  if (bodyFailed) {
    if (auto ended = reqCtx.Err()) return Fail(*ended);
    return Fail("сервер вернул некорректный JSON");
  }
  // The whole limit used up means the body is longer than 64 MiB, even when
  // it ended right at the last byte read.
  if (state.overflow || state.data.size() >= jsonReplyLimit) {
    return Fail("ответ сервера превышает допустимый размер");
  }
  auto value = decodeJSON(state.data);
  if (!value) {
    if (errors::Is(value.error(), json::ErrEndOfInput)) return {};
    return Fail("сервер вернул некорректный JSON");
  }
  if (watch) watch->decoded(*value);
  if (auto s = output(std::move(*value)); !s) return Fail("сервер вернул некорректный JSON");
  return {};
}

}  // namespace veltrin::quillon
