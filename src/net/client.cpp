#include "net/client.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <cerrno>
#include <mutex>


#include <fmt/format.h>

#include "core/files.hpp"
#include "core/mutex.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "net/proxy_env.hpp"

namespace veltrin::net {

const Error ErrCAFileRead("не удалось прочитать файл доверенных сертификатов");
const Error ErrSystemRoots("не удалось получить системные доверенные сертификаты");
const Error ErrCAFileNoPEM("файл доверенных сертификатов не содержит сертификатов PEM");

std::string_view FailureName(Failure f) {
  switch (f) {
    case Failure::kTimeout: return "timeout";
    case Failure::kCertificate: return "certificate";
    case Failure::kTls: return "tls";
    case Failure::kConnect: return "connect";
    case Failure::kProxy: return "proxy";
    case Failure::kProxyTunnel: return "proxy tunnel";
    case Failure::kSocksNoAcceptableMethod: return "socks no acceptable method";
    case Failure::kSocksAuthRejected: return "socks auth rejected";
    case Failure::kSocksRefused: return "socks refused";
    case Failure::kRequestBody: return "request body";
    case Failure::kBodyIncomplete: return "body incomplete";
    case Failure::kBodyShort: return "body short";
    case Failure::kBadRequest: return "bad request";
    case Failure::kOther: return "other";
  }
  return "other";
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The largest CA file read (the system's whole bundle is a few hundred KiB).
constexpr size_t kMaxCAFile = 16 << 20;

bool ReadCAFile(const std::string& path, std::string& out) {
  auto text = files::ReadFile(path, kMaxCAFile);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// Every PEM certificate of `pem`, re-encoded; `count` is how many there were.
// Blocks of other kinds, blocks with headers and blocks that do not decode to
// a certificate are passed over, so one bad entry does not hide the rest.
std::string PemCertificates(const std::string& pem, int& count) {
  count = 0;
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!in) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const size_t before = BIO_ctrl_pending(in);
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) {
      // No further block at all ends the file; a block that failed to
      // decode has been read past, so go on after it.
      const unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      const size_t left = BIO_ctrl_pending(in);
      if (left == 0 || left == before) break;
      continue;
    }
    if (std::strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert && p == data + len) {
        BIO* mem = BIO_new(BIO_s_mem());
        if (mem && PEM_write_bio_X509(mem, cert)) {
          char* text = nullptr;
          long n = BIO_get_mem_data(mem, &text);
          out.append(text, static_cast<size_t>(n));
          ++count;
        }
        BIO_free(mem);
      }
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(in);
  ERR_clear_error();
  return out;
}

std::string SystemRootsFile() {
  std::string path;
  if (CURL* h = curl_easy_init()) {
    char* p = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &p) == CURLE_OK && p) path = p;
    curl_easy_cleanup(h);
  }
  if (path.empty()) path = X509_get_default_cert_file();
  return path;
}

bool HasHeader(const Headers& h, std::string_view name) { return HeaderValue(h, name).has_value(); }

bool CleanField(std::string_view s) { return s.find_first_of("\r\n", 0) == std::string_view::npos && s.find('\0') == std::string_view::npos; }

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(s, [](unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
  });
}

// The URL as shown in error texts: no user information, no query, no fragment.
std::string UrlForText(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    auto host_start = scheme_end + 3;
    auto path_start = out.find('/', host_start);
    auto at = out.rfind('@', path_start == std::string::npos ? std::string::npos : path_start);
    if (at != std::string::npos && at >= host_start) out.erase(host_start, at + 1 - host_start);
  }
  return out;
}

// The DNS and TLS session caches shared by every transfer of one client.
// Connections are never shared through it: libcurl does not support sharing
// its connection cache between concurrent threads. Kept-alive connections
// stay with the easy handle that made them (see Client::Impl::idle).
class Share {
 public:
  Share() {
    sh_ = curl_share_init();
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh_); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data d) { return static_cast<size_t>(d) < CURL_LOCK_DATA_LAST ? d : 0; }

  CURLSH* sh_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;  // one per kind of shared data
};

}  // namespace

std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::EqualFoldASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// One transfer's libcurl handles: an easy handle on a multi handle of its
// own, so that the Context can wake the transfer at once. The multi handle
// holds the connection cache, so kept-alive connections stay with the pair.
struct Transport {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  static Transport Make() {
    Transport t{curl_multi_init(), curl_easy_init()};
    if (!t.multi || !t.easy) t.Destroy();
    return t;
  }
  void Destroy() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

struct Client::Impl {
  ClientOptions options;
  std::string ca_blob;  // system roots plus the extra CA file; empty: libcurl's defaults
  curl_slist* resolve = nullptr;  // options.resolve, read by every transfer

  Status SetResolve(const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      curl_slist* more = CleanField(entry) ? curl_slist_append(resolve, entry.c_str()) : nullptr;
      if (more == nullptr) return Fail(Error("net: invalid resolve entry " + text::Quote(entry)));
      resolve = more;
    }
    return {};
  }
  Share share;

  // Transports at rest, each holding the kept-alive connections of the reads
  // it ran. A read takes one (a transport serves one thread at a time), so a
  // connection is reused only by the transport that opened it. Requests that
  // may change state run on a transport of their own that is never pooled.
  static constexpr std::size_t kMaxIdle = 8;
  Mutex idle_mu;
  std::vector<Transport> idle VELTRIN_GUARDED_BY(idle_mu);
  uint64_t generation VELTRIN_GUARDED_BY(idle_mu) = 0;  // raised by CloseIdleConnections

  ~Impl() {
    for (Transport& t : idle) t.Destroy();
    curl_slist_free_all(resolve);
  }

  // A transport for a reusable read, with the generation it belongs to.
  std::pair<Transport, uint64_t> Take() {
    {
      MutexLock lock(idle_mu);
      if (!idle.empty()) {
        Transport t = idle.back();
        idle.pop_back();
        curl_easy_reset(t.easy);
        return {t, generation};
      }
    }
    Transport t = Transport::Make();
    MutexLock lock(idle_mu);
    return {t, generation};
  }

  // Puts a transport back at rest, or closes it when the pool is full or the
  // idle connections were closed since it was taken.
  void Return(Transport t, uint64_t gen) {
    {
      MutexLock lock(idle_mu);
      if (gen == generation && idle.size() < kMaxIdle) {
        idle.push_back(t);
        return;
      }
    }
    t.Destroy();
  }
};

Result<Client> Client::New(ClientOptions options) {
  GlobalInit();
  auto impl = std::make_shared<Impl>();
  if (!options.extra_ca_file.empty()) {
    std::string extra;
    if (!ReadCAFile(options.extra_ca_file, extra)) return Fail(ErrCAFileRead);
    std::string system;
    int system_count = 0;
    std::string system_pem;
    if (ReadCAFile(SystemRootsFile(), system)) system_pem = PemCertificates(system, system_count);
    if (system_count == 0) return Fail(ErrSystemRoots);
    int extra_count = 0;
    std::string extra_pem = PemCertificates(extra, extra_count);
    if (extra_count == 0) return Fail(ErrCAFileNoPEM);
    impl->ca_blob = std::move(system_pem) + extra_pem;
  }
  if (options.proxy) {
    if (options.proxy->host.empty() || options.proxy->port == 0) return Fail(ErrBadProxyAddress);
    if (!CleanField(options.proxy->username) || !CleanField(options.proxy->password)) return Fail(ErrBadProxyAddress);
  }
  if (auto s = impl->SetResolve(options.resolve); !s) return Fail(s.error());
  impl->options = std::move(options);
  return Client(std::move(impl));
}

Result<Client> Client::Reconfigured(ClientOptions options) const {
  if (options.proxy) {
    if (options.proxy->host.empty() || options.proxy->port == 0) return Fail(ErrBadProxyAddress);
    if (!CleanField(options.proxy->username) || !CleanField(options.proxy->password)) return Fail(ErrBadProxyAddress);
  }
  auto impl = std::make_shared<Impl>();
  impl->ca_blob = impl_->ca_blob;
  options.extra_ca_file = impl_->options.extra_ca_file;
  if (auto s = impl->SetResolve(options.resolve); !s) return Fail(s.error());
  impl->options = std::move(options);
  return Client(std::move(impl));
}

const ClientOptions& Client::Options() const { return impl_->options; }

void Client::CloseIdleConnections() const {
  std::vector<Transport> closing;
  {
    MutexLock lock(impl_->idle_mu);
    closing.swap(impl_->idle);
    ++impl_->generation;
  }
  // Requests under way finish on their connections; their transports are
  // then closed instead of pooled.
  for (Transport& t : closing) t.Destroy();
}

namespace {

using Clock = std::chrono::steady_clock;

// libcurl's receive buffer (16 KiB by default): large downloads take far
// fewer rounds through the write callback with a bigger one.
constexpr long kReceiveBufferSize = 512L * 1024;

// Per-transfer state that libcurl's callbacks work on.
struct Transfer {
  CURL* easy = nullptr;
  const Request* req = nullptr;
  Response resp;

  bool tunnel_pending = false;  // a CONNECT reply is still to come
  std::optional<Clock::time_point> tls_started;  // when the latest TLS handshake began
  int block_status = 0;
  Headers block;
  bool head_done = false;
  BodySink sink;

  std::optional<Error> hook_error;
  std::optional<Error> sink_error;
  std::optional<Error> reader_error;
  bool reader_short = false;  // the reader ended before content_length
  int64_t sent = 0;
  bool limit_hit = false;

  bool upload_done = false;
  std::optional<Clock::time_point> sent_at;  // when the request was fully sent
};

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->block.clear();
    t->block_status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t->block_status = v;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->tunnel_pending) {
      ConnectReply reply{t->block_status, t->block};
      t->resp.connect_reply = reply;
      if (t->req->on_connect_reply) {
        if (auto s = t->req->on_connect_reply(reply); !s) {
          t->hook_error = s.error();
          return 0;
        }
      }
      if (t->block_status / 100 == 2) t->tunnel_pending = false;
      return len;
    }
    if (t->block_status >= 100 && t->block_status < 200) return len;  // interim reply
    if (t->head_done) return len;  // trailers
    t->resp.status = t->block_status;
    t->resp.headers = t->block;
    t->head_done = true;
    if (t->req->stream_body) {
      auto sink = t->req->stream_body(t->resp);
      if (!sink) {
        t->sink_error = sink.error();
        return 0;
      }
      t->sink = std::move(*sink);
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->block.empty()) {
    auto more = TrimOWS(line);
    if (!more.empty()) {
      t->block.back().second += ' ';
      t->block.back().second += more;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->block.emplace_back(std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1))));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  if (!t->head_done) return len;  // body of a refused CONNECT reply
  if (t->sink) {
    if (auto s = t->sink(std::string_view(data, len)); !s) {
      t->sink_error = s.error();
      return 0;
    }
    return len;
  }
  const size_t room = t->req->body_limit - std::min(t->req->body_limit, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->limit_hit = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t want = size * n;
  const int64_t declared = t->req->content_length;
  if (declared >= 0) {
    // Never send more than declared: the server would take the excess for
    // the next request.
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), declared - t->sent));
    if (want == 0) {
      t->upload_done = true;
      return 0;
    }
  }
  auto r = t->req->body_reader(std::span<char>(buf, want));
  if (!r) {
    t->reader_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r > want) {
    t->reader_error = Error("net: body reader returned more than asked");
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    if (declared >= 0 && t->sent < declared) {
      t->reader_short = true;
      return CURL_READFUNC_ABORT;
    }
    t->upload_done = true;
  }
  t->sent += static_cast<int64_t>(*r);
  return *r;
}

// Notes when the request has been sent in full, which starts the wait for
// the reply's head.
int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->sent_at) return 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0) return 0;  // still connecting
  const bool sent = t->req->body_reader ? t->upload_done
                                        : !t->req->body || ulnow >= static_cast<curl_off_t>(t->req->body->size());
  if (sent) t->sent_at = Clock::now();
  return 0;
}

// Called as each TLS connection is set up, just before its handshake.
CURLcode OnTLSContext(CURL*, void*, void* userp) {
  static_cast<Transfer*>(userp)->tls_started = Clock::now();
  return CURLE_OK;
}

// Wakes the transfer loop when the Context ends; outlives the multi handle
// because a Context callback may still be running when the request returns.
struct Waker {
  Mutex mu;
  CURLM* multi VELTRIN_GUARDED_BY(mu) = nullptr;
  void Wake() {
    MutexLock lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    MutexLock lock(mu);
    multi = nullptr;
  }
};

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

Error BadRequest(std::string text) {
  return errors::WithPayload("net: " + text, TransportError{.failure = Failure::kBadRequest});
}

bool IsSocksReplyCode(long px) {
  switch (px) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
    case CURLPX_REPLY_NOT_ALLOWED:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
    case CURLPX_REPLY_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

int SocksReplyCode(long px) {
  switch (px) {
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return 1;
    case CURLPX_REPLY_NOT_ALLOWED: return 2;
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return 3;
    case CURLPX_REPLY_HOST_UNREACHABLE: return 4;
    case CURLPX_REPLY_CONNECTION_REFUSED: return 5;
    case CURLPX_REPLY_TTL_EXPIRED: return 6;
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return 7;
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return 8;
    default: return 9;
  }
}

Failure Classify(CURLcode code, long px, const Transfer& t) {
  if (t.resp.connect_reply && t.resp.connect_reply->status / 100 != 2) return Failure::kProxyTunnel;
  if (code == CURLE_PROXY) {
    if (px == CURLPX_NO_AUTH) return Failure::kSocksNoAcceptableMethod;
    if (px == CURLPX_USER_REJECTED) return Failure::kSocksAuthRejected;
    if (IsSocksReplyCode(px) || px == CURLPX_REQUEST_FAILED) return Failure::kSocksRefused;
    return Failure::kProxy;
  }
  if (t.head_done && code == CURLE_PARTIAL_FILE) return Failure::kBodyShort;
  if (t.head_done && code != CURLE_OPERATION_TIMEDOUT) return Failure::kBodyIncomplete;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Failure::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION: return Failure::kCertificate;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return Failure::kTls;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return Failure::kConnect;
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::kProxy;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return t.reader_error || t.reader_short ? Failure::kRequestBody : Failure::kOther;
    default:
      return Failure::kOther;
  }
}

}  // namespace

Result<Response> Client::Do(const Context& parent, Request req) const {
  const ClientOptions& opt = impl_->options;
  const std::string shown_url = UrlForText(req.url);

  // Check the request before anything is sent.
  if (!IsToken(req.method)) return Fail(BadRequest(fmt::format("invalid method for {}", shown_url)));
  if (!(req.url.starts_with("https://") || req.url.starts_with("http://")) || !CleanField(req.url) ||
      req.url.find(' ') != std::string::npos) {
    return Fail(BadRequest(fmt::format("invalid URL {}", shown_url)));
  }
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k) || !CleanField(v)) {
      return Fail(BadRequest(fmt::format("invalid header field {} for {} {}", text::Quote(k), req.method, shown_url)));
    }
  }
  if (req.body && req.body_reader) return Fail(BadRequest("both an in-memory and a streamed body"));

  std::optional<Proxy> proxy = opt.proxy;
  if (!proxy && opt.proxy_from_environment) {
    auto env = detail::ProxyFromEnvironment(req.url);
    if (!env) return Fail(env.error());
    proxy = std::move(*env);
  }

  auto [ctx, cancel] = req.timeout.count() > 0 ? WithTimeout(parent, req.timeout) : WithCancel(parent);
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() { fn(); }
  } cancel_on_exit{cancel};
  if (auto e = ctx.Err()) return Fail(*e);

  const bool fresh = req.fresh_connection.value_or(
      !(req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS"));
  // A reusable read borrows a pooled handle and gives it back afterwards
  // (unless it failed: its connection state is then not worth keeping).
  struct Borrowed {
    Client::Impl* impl;
    Transport tr;
    uint64_t gen = 0;
    bool pooled = false;
    bool keep = false;
    ~Borrowed() {
      if (pooled && keep) {
        impl->Return(tr, gen);
      } else {
        tr.Destroy();
      }
    }
  } easy{impl_.get()};
  if (fresh) {
    easy.tr = Transport::Make();
  } else {
    std::tie(easy.tr, easy.gen) = impl_->Take();
    easy.pooled = true;
  }
  if (!easy.tr.easy) return Fail(BadRequest("cannot create a transfer"));
  CURL* h = easy.tr.easy;
  CURLM* multi = easy.tr.multi;

  Transfer t;
  t.easy = h;
  t.req = &req;
  const bool https = req.url.starts_with("https://");
  t.tunnel_pending = https && proxy && proxy->scheme != ProxyScheme::kSocks5;

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, impl_->share.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (impl_->resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, impl_->resolve);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnTLSContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  if (!impl_->ca_blob.empty()) {
    curl_blob blob{impl_->ca_blob.data(), impl_->ca_blob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (!opt.user_agent.empty() && !HasHeader(req.headers, "User-Agent")) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
  }

  if (fresh) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }

  // Proxy: address without credentials; credentials as options only.
  std::string proxy_address;
  if (proxy) {
    proxy_address = proxy->Address();
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_address.c_str());
    long type = CURLPROXY_HTTP;
    if (proxy->scheme == ProxyScheme::kHttps) type = CURLPROXY_HTTPS;
    if (proxy->scheme == ProxyScheme::kSocks5) type = CURLPROXY_SOCKS5_HOSTNAME;
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, type);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    const bool auth = !proxy->username.empty();
    if (auth) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->username.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
    }
    if (proxy->scheme == ProxyScheme::kSocks5) {
      // Offer X'00' alone, or X'00' and X'02' with credentials; never GSS-API.
      curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH, auth ? static_cast<long>(CURLAUTH_BASIC) : static_cast<long>(CURLAUTH_NONE));
    } else {
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    }
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignore libcurl's own reading of the environment
  }

  // Method and body.
  const std::string& m = req.method;
  if ((m == "POST" || m == "PUT" || m == "PATCH") && !req.body && !req.body_reader) req.body.emplace();
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req.body_reader) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.content_length >= 0 ? req.content_length : -1));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  CurlSlist headers;
  for (const auto& [k, v] : req.headers) headers.Add(v.empty() ? k + ";" : k + ": " + v);
  // libcurl's defaults that a caller did not ask for.
  if (!HasHeader(req.headers, "Expect")) headers.Add("Expect:");
  if ((req.body || req.body_reader) && !HasHeader(req.headers, "Content-Type")) headers.Add("Content-Type:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  curl_multi_add_handle(multi, h);
  auto waker = std::make_shared<Waker>();
  {
    MutexLock lock(waker->mu);
    waker->multi = multi;
  }
  Context::Registration reg = ctx.OnDone([waker] { waker->Wake(); });

  const auto header_timeout = opt.response_header_timeout;
  const auto tls_timeout = opt.tls_handshake_timeout;
  bool header_timed_out = false;
  bool tls_timed_out = false;
  bool ctx_ended = false;
  int running = 1;
  while (true) {
    curl_multi_perform(multi, &running);
    if (running == 0) break;
    if (ctx.Done()) {
      ctx_ended = true;
      break;
    }
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    auto due_within = [&](Clock::time_point due) {
      if (now >= due) return true;
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1));
      return false;
    };
    if (header_timeout.count() > 0 && t.sent_at && !t.head_done && due_within(*t.sent_at + header_timeout)) {
      header_timed_out = true;
      break;
    }
    if (tls_timeout.count() > 0 && t.tls_started) {
      // A handshake has begun and the request has not started: it is still
      // under way.
      curl_off_t pretransfer_us = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
      if (pretransfer_us == 0 && due_within(*t.tls_started + tls_timeout)) {
        tls_timed_out = true;
        break;
      }
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
  }

  CURLcode code = CURLE_OK;
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  long px = 0;
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &px);
  long connect_code = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  if (connect_code != 0 && !t.resp.connect_reply) t.resp.connect_reply = ConnectReply{static_cast<int>(connect_code), {}};
  waker->Detach();
  reg = Context::Registration();
  curl_multi_remove_handle(multi, h);
  // The handle is pooled again only after a whole exchange; pointers into
  // this call's state must not outlive it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  easy.keep = !ctx_ended && code == CURLE_OK && !t.limit_hit && !t.sink_error && !header_timed_out && !tls_timed_out &&
              !t.hook_error;

  if (ctx_ended || (code != CURLE_OK && ctx.Done())) return Fail(*ctx.Err());

  auto fail = [&](Failure f, std::string detail, std::vector<Error> causes = {}) -> std::unexpected<Error> {
    TransportError te{.failure = f, .curl_code = static_cast<int>(code), .proxy_code = static_cast<int>(px)};
    if (f == Failure::kSocksRefused && code == CURLE_PROXY) te.socks_reply = IsSocksReplyCode(px) ? SocksReplyCode(px) : -1;
    te.connect_reply = t.resp.connect_reply;
    if (t.head_done) te.status = t.resp.status;
    return Fail(errors::WithPayload(fmt::format("net: {} {}: {}", req.method, shown_url, detail), std::move(te),
                                    std::move(causes)));
  };

  if (t.hook_error) {
    return fail(Failure::kProxyTunnel, "proxy tunnel refused: " + t.hook_error->Text(), {*t.hook_error});
  }
  if (t.sink_error) return Fail(*t.sink_error);
  if (header_timed_out) return fail(Failure::kTimeout, "timeout awaiting response headers");
  if (tls_timed_out) return fail(Failure::kTimeout, "TLS handshake timeout");
  if (t.reader_error) {
    return fail(Failure::kRequestBody, "request body: " + t.reader_error->Text(), {*t.reader_error});
  }
  if (t.reader_short) {
    return fail(Failure::kRequestBody, fmt::format("request body ended after {} of {} bytes", t.sent, req.content_length));
  }
  if (t.limit_hit) return std::move(t.resp);
  if (code != CURLE_OK) {
    std::string detail = curl_easy_strerror(code);
    if (errbuf[0] != '\0') detail += fmt::format(" ({})", errbuf.data());
    return fail(Classify(code, px, t), detail);
  }
  if (!t.head_done) return fail(Failure::kOther, "no reply");
  return std::move(t.resp);
}

}  // namespace veltrin::net
