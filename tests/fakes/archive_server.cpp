/*
 * Plays the archive's HTTP server from rows held in memory, with answers a test can script. Handle
 * passes a request with an operation header to its mounted handler. Any other request has its
 * action read from the JSON body, is logged and shown to the hook, and must then pass the access
 * code and token check before a queued fault or Answer decides the reply. mu_ guards the state
 * shared by the setters and the request path, and it is released before a hook or mounted handler
 * runs, so those can call the object's methods without deadlock.
 */
#include "fakes/archive_server.hpp"

#include <algorithm>

namespace veltrin::fakes {

namespace {

Reply okReply() { return Reply::Json(200, R"({"ok":true})"); }

// A missing or non-integer member reads as 0, so a list request without "after" starts before the
// first positive id.
int64_t intMember(const json::Object& o, std::string_view name) {
  if (const json::Value* v = o.Find(std::string(name))) {
    if (auto i = v->AsInt64()) return *i;
  }
  return 0;
}

json::Value rowJSON(const ArchiveSet& row, bool unavailable) {
  json::Object o;
  o.Set("id", row.id);
  o.Set("version", row.version);
  o.Set("number", row.number);
  o.Set("acknowledgedVersion", row.acknowledgedVersion);
  if (unavailable) o.Set("reason", row.reason);
  return json::Value(std::move(o));
}

}  // namespace

ArchiveServer::ArchiveServer(const TestCA& ca, std::string accessCode, std::string token)
    : code_(std::move(accessCode)), token_(std::move(token)), server_({.ca = &ca}) {
  server_.Route("POST", std::string(kPath), [this](const RecordedRequest& r) { return Handle(r); });
  // Counts requests with any method, which shows whether a client followed the reply made by
  // Redirect.
  server_.Route("*", std::string(kRedirectPath), [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    ++redirectHits_;
    return okReply();
  });
}

std::string ArchiveServer::Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

ArchiveSet ArchiveServer::Set(int64_t id, int64_t version, PackageSpec spec) {
  ArchiveSet s{.id = id, .version = version, .number = spec.number};
  // The ZIP is built once and held by a shared pointer, so copies of the set refer to the same
  // bytes.
  s.package = std::make_shared<const std::string>(packageBytes(spec));
  return s;
}

void ArchiveServer::AddSet(ArchiveSet set) {
  if (set.number.empty()) set.number = std::to_string(set.id);
  std::lock_guard lock(mu_);
  // An id is either available or not: adding a set clears the mark that AddUnavailable makes. Both
  // replace the whole row, its acknowledged version included.
  unavailable_.erase(set.id);
  rows_[set.id] = std::move(set);
}

void ArchiveServer::AddUnavailable(ArchiveSet row) {
  if (row.number.empty()) row.number = std::to_string(row.id);
  std::lock_guard lock(mu_);
  unavailable_[row.id] = true;
  rows_[row.id] = std::move(row);
}

void ArchiveServer::RemoveSet(int64_t id) {
  std::lock_guard lock(mu_);
  rows_.erase(id);
  unavailable_.erase(id);
}

void ArchiveServer::SetPageSize(size_t rows) {
  std::lock_guard lock(mu_);
  // With 0 rows a page would say "more" without moving "next", and a paging client would go round
  // forever.
  pageSize_ = std::max<size_t>(rows, 1);
}

void ArchiveServer::SetTotal(std::optional<std::string> rawJSON) {
  // The text is parsed only when a list reply is built, so it can hold a total that disagrees with
  // the rows; nullopt brings back the real count.
  std::lock_guard lock(mu_);
  total_ = std::move(rawJSON);
}

void ArchiveServer::SetHeartbeatConflictAfter(int calls) {
  std::lock_guard lock(mu_);
  // With 2, the first two heartbeats are accepted and the third gets 409; a negative number turns
  // conflicts off. The count covers the heartbeats that reached Answer so far, not just those
  // after this call.
  conflictAfter_ = calls;
}

void ArchiveServer::OnRequest(std::function<void(const ArchiveRequest&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void ArchiveServer::Mount(std::string operation, Handler handler) {
  std::lock_guard lock(mu_);
  mounts_[std::move(operation)] = std::move(handler);
}

void ArchiveServer::Queue(std::string action, ArchiveFault fault) {
  std::lock_guard lock(mu_);
  // Faults wait per action, first in, first out, and each is used for one request.
  faults_[std::move(action)].push_back(std::move(fault));
}

ArchiveFault ArchiveServer::Status(int code) { return ArchiveFault{.reply = Reply::Json(code, R"({"ok":false})")}; }
ArchiveFault ArchiveServer::Body(std::string json) { return ArchiveFault{.reply = Reply::Json(200, std::move(json))}; }
ArchiveFault ArchiveServer::Drop() { return ArchiveFault{.drop = true}; }
ArchiveFault ArchiveServer::Delay(std::chrono::milliseconds d) { return ArchiveFault{.delay = d}; }
ArchiveFault ArchiveServer::Raw(Reply reply) { return ArchiveFault{.reply = std::move(reply)}; }

ArchiveFault ArchiveServer::Redirect() {
  // The edit replaces the finished reply, so the action itself has already been carried out by
  // Answer.
  return ArchiveFault{.edit = [](Reply& r) {
    r = Reply{.status = 302, .headers = {{"Location", std::string(kRedirectPath)}}};
  }};
}

ArchiveFault ArchiveServer::Generated(uint64_t length, bool declared) {
  Reply r{.status = 200, .headers = {{"Content-Type", "application/zip"}}};
  r.body_length = length;
  r.undeclared_length = !declared;
  // Makes each piece when it is asked for, so nothing here has to hold `length` bytes.
  r.body_source = [](uint64_t, size_t max) { return std::string(max, 'P'); };
  return ArchiveFault{.reply = std::move(r)};
}

std::vector<ArchiveRequest> ArchiveServer::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

void ArchiveServer::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

std::vector<std::string> ArchiveServer::Actions() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : log_) out.push_back(r.action);
  return out;
}

size_t ArchiveServer::Count(std::string_view action) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const auto& r) { return r.action == action; }));
}

size_t ArchiveServer::RedirectHits() const {
  std::lock_guard lock(mu_);
  return redirectHits_;
}

int64_t ArchiveServer::AcknowledgedVersion(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(id);
  // An unknown id gives 0, the same as a row whose acknowledged version is 0.
  return it == rows_.end() ? 0 : it->second.acknowledgedVersion;
}

bool ArchiveServer::KnownDevice(const std::string& token) {
  std::lock_guard lock(mu_);
  // A server without a token of its own registers the first computer that
  // comes with the right access code.
  if (token_.empty() && !token.empty()) token_ = token;
  return !token.empty() && token == token_;
}

Reply ArchiveServer::Handle(const RecordedRequest& r) {
  // Mounted operations go round the log, the hook, the credential check and the faults. The
  // handler is copied under the lock and called outside it.
  if (auto op = r.Header("X-Veltrin-Archive-Operation")) {
    Handler h;
    {
      std::lock_guard lock(mu_);
      if (auto it = mounts_.find(*op); it != mounts_.end()) h = it->second;
    }
    if (!h) return Reply::Text(404, "unknown operation");
    return h(r);
  }

  json::Object body;
  // A body that is not a JSON object counts as an empty one; its action is then "", which Answer
  // refuses with 400.
  if (auto v = json::Parse(r.body); v && v->AsObject()) body = *v->AsObject();
  std::string action;
  if (const json::Value* a = body.Find("action"); a && a->AsString()) action = *a->AsString();

  ArchiveRequest logged{.action = action, .body = r.body, .headers = r.headers};
  std::function<void(const ArchiveRequest&)> hook;
  std::optional<ArchiveFault> fault;
  {
    std::lock_guard lock(mu_);
    // Logged before the credentials are checked, so refused requests show up in Log, Actions and
    // Count too.
    log_.push_back(logged);
    hook = hook_;
  }
  if (hook) hook(logged);

  // The code is compared first and || stops there, so a request with a wrong code cannot register
  // its token.
  if (r.Header("Access-Code") != code_ || !KnownDevice(r.Header("X-Veltrin-Archive-Device-Token").value_or(""))) {
    return Reply::Json(401, R"({"error":"unauthorized"})");
  }
  {
    std::lock_guard lock(mu_);
    // Taken only after the credential check, so an unauthorised request uses up no fault.
    auto& queue = faults_[action];
    if (!queue.empty()) {
      fault = std::move(queue.front());
      queue.erase(queue.begin());
    }
  }
  // A ready reply bypasses Answer: no acknowledgement is stored and no heartbeat counted. The
  // longer of the two delays applies.
  if (fault && fault->reply) {
    Reply reply = *fault->reply;
    reply.delay = std::max(reply.delay, fault->delay);
    return reply;
  }
  Reply reply = Answer(action, body, r.Header("X-Veltrin-Archive-Total") == "1");
  if (fault) {
    // Answer has already run, so a dropped "ack" is still recorded although the client gets no
    // reply.
    if (fault->drop) return Reply{.fault = Fault::kCloseBeforeReply};
    reply.delay = fault->delay;
    if (fault->edit) fault->edit(reply);
  }
  return reply;
}

Reply ArchiveServer::Answer(const std::string& action, const json::Object& body, bool wantTotal) {
  std::lock_guard lock(mu_);
  if (action == "heartbeat") {
    ++heartbeats_;
    if (conflictAfter_ >= 0 && heartbeats_ > conflictAfter_) return Reply::Json(409, R"({"error":"device"})");
    return Reply::Json(200, R"({"ok":true,"deviceV":1,"receivedAt":"2026-12-14T10:00:00.123Z"})");
  }
  if (action == "list") {
    const int64_t after = intMember(body, "after");
    json::Array items;
    json::Array unavailable;
    int64_t next = after;
    size_t taken = 0;
    // "after" is exclusive. With ids 3, 5 and 9 and two rows a page, after 0 gives 3 and 5 with
    // next 5 and more true; after 5 gives 9 with more false. Unavailable rows take up places on
    // the page too, and an empty page returns "after" as "next".
    auto it = rows_.upper_bound(after);
    for (; it != rows_.end() && taken < pageSize_; ++it, ++taken) {
      const bool off = unavailable_.contains(it->first);
      (off ? unavailable : items).push_back(rowJSON(it->second, off));
      next = it->first;
    }
    json::Object page;
    page.Set("items", std::move(items));
    page.Set("unavailable", std::move(unavailable));
    page.Set("next", next);
    page.Set("more", it != rows_.end());
    if (wantTotal) {
      if (total_) {
        page.Set("total", json::Parse(*total_).value_or(json::Value()));
      } else {
        page.Set("total", static_cast<int64_t>(rows_.size()));
      }
    }
    return Reply::Json(200, json::Encode(json::Value(std::move(page))));
  }
  if (action == "download") {
    auto it = rows_.find(intMember(body, "id"));
    // The version must match exactly, so a set replaced since it was listed gives 404, as does a
    // row without a package.
    if (it == rows_.end() || !it->second.package || it->second.version != intMember(body, "version")) {
      return Reply::Json(404, R"({"error":"not found"})");
    }
    return Reply{.status = 200, .headers = {{"Content-Type", "application/zip"}}, .shared_body = it->second.package};
  }
  if (action == "ack") {
    auto it = rows_.find(intMember(body, "id"));
    if (it == rows_.end()) return Reply::Json(404, R"({"error":"not found"})");
    // An acknowledgement never goes back: version 2 arriving after 3 leaves 3.
    it->second.acknowledgedVersion = std::max(it->second.acknowledgedVersion, intMember(body, "version"));
    return okReply();
  }
  if (action == "complete") return okReply();
  return Reply::Json(400, R"({"error":"unknown action"})");
}

}  // namespace veltrin::fakes
