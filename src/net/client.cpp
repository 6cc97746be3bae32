#include "net/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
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
#include "core/scope_guard.hpp"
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

// Every connection socket is opened close-on-exec, so no program this
// process starts (the window's helpers, the stand-in tools) inherits it.
curl_socket_t openCloseOnExec(void*, curlsocktype, struct curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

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

bool CleanField(std::string_view s) {
  return s.find_first_of("\r\n", 0) == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::ranges::all_of(
      s, [](unsigned char c) { return c > 0x20 && c < 0x7f && !std::strchr("\"(),/:;<=>?@[\\]{}", c); });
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

}  // namespace

std::string ServerForText(std::string_view url) {
  std::string out = UrlForText(url);
  auto scheme_end = out.find("://");
  if (scheme_end == std::string::npos) return out;
  out.erase(out.find('/', scheme_end + 3) == std::string::npos ? out.size() : out.find('/', scheme_end + 3));
  if (out.size() >= 8 && text::EqualFoldASCII(std::string_view(out).substr(0, 8), "https://")) out.erase(0, 8);
  return out;
}

bool SaysItsOwnCause(const TransportError& t) {
  if (t.proxyUnanswered) return true;
  switch (t.failure) {
    case Failure::kCertificate:
    case Failure::kProxy:
    case Failure::kProxyTunnel:
    case Failure::kSocksNoAcceptableMethod:
    case Failure::kSocksAuthRejected:
    case Failure::kSocksRefused: return true;
    default: return false;
  }
}

namespace {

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
  std::string caBlob;             // system roots plus the extra CA file; empty: libcurl's defaults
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
  Mutex idleMu;
  std::vector<Transport> idle VELTRIN_GUARDED_BY(idleMu);
  uint64_t generation VELTRIN_GUARDED_BY(idleMu) = 0;  // raised by CloseIdleConnections

  ~Impl() {
    for (Transport& t : idle) t.Destroy();
    curl_slist_free_all(resolve);
  }

  // A transport for a reusable read, with the generation it belongs to.
  std::pair<Transport, uint64_t> Take() {
    {
      MutexLock lock(idleMu);
      if (!idle.empty()) {
        Transport t = idle.back();
        idle.pop_back();
        curl_easy_reset(t.easy);
        return {t, generation};
      }
    }
    Transport t = Transport::Make();
    MutexLock lock(idleMu);
    return {t, generation};
  }

  // Puts a transport back at rest, or closes it when the pool is full or the
  // idle connections were closed since it was taken.
  void Return(Transport t, uint64_t gen) {
    {
      MutexLock lock(idleMu);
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
  if (!options.extraCAFile.empty()) {
    std::string extra;
    if (!ReadCAFile(options.extraCAFile, extra)) return Fail(ErrCAFileRead);
    std::string system;
    int system_count = 0;
    std::string system_pem;
    if (ReadCAFile(SystemRootsFile(), system)) system_pem = PemCertificates(system, system_count);
    if (system_count == 0) return Fail(ErrSystemRoots);
    int extra_count = 0;
    std::string extra_pem = PemCertificates(extra, extra_count);
    if (extra_count == 0) return Fail(ErrCAFileNoPEM);
    impl->caBlob = std::move(system_pem) + extra_pem;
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
  impl->caBlob = impl_->caBlob;
  options.extraCAFile = impl_->options.extraCAFile;
  if (auto s = impl->SetResolve(options.resolve); !s) return Fail(s.error());
  impl->options = std::move(options);
  return Client(std::move(impl));
}

const ClientOptions& Client::Options() const { return impl_->options; }

void Client::CloseIdleConnections() const {
  std::vector<Transport> closing;
  {
    MutexLock lock(impl_->idleMu);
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

  bool tunnelPending = false;  // a CONNECT reply is still to come
  // The request goes through an HTTP(S) proxy's tunnel: each new connection
  // begins with a CONNECT reply, a pooled one is a tunnel already.
  bool tunnelExpected = false;
  std::optional<Clock::time_point> tlsStarted;  // when the latest TLS handshake began
  int blockStatus = 0;
  Headers block;
  bool headDone = false;
  BodySink sink;

  std::optional<Error> hookError;
  std::optional<Error> sinkError;
  std::optional<Error> readerError;
  bool readerShort = false;  // the reader ended before contentLength
  int64_t sent = 0;
  bool limitHit = false;

  bool uploadDone = false;
  std::optional<Clock::time_point> sentAt;  // when the request was fully sent
};

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->block.clear();
    t->blockStatus = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int v = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
      }
      t->blockStatus = v;
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    if (t->tunnelPending) {
      ConnectReply reply{t->blockStatus, t->block};
      t->resp.connectReply = reply;
      if (t->req->onConnectReply) {
        if (auto s = t->req->onConnectReply(reply); !s) {
          t->hookError = s.error();
          return 0;
        }
      }
      if (t->blockStatus / 100 == 2) t->tunnelPending = false;
      return len;
    }
    if (t->blockStatus >= 100 && t->blockStatus < 200) return len;  // interim reply
    if (t->headDone) return len;                                    // trailers
    t->resp.status = t->blockStatus;
    t->resp.headers = t->block;
    t->headDone = true;
    if (t->req->streamBody) {
      auto sink = t->req->streamBody(t->resp);
      if (!sink) {
        t->sinkError = sink.error();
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
  if (!t->headDone) return len;  // body of a refused CONNECT reply
  if (t->sink) {
    if (auto s = t->sink(std::string_view(data, len)); !s) {
      t->sinkError = s.error();
      return 0;
    }
    return len;
  }
  const size_t room = t->req->bodyLimit - std::min(t->req->bodyLimit, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->limitHit = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t want = size * n;
  const int64_t declared = t->req->contentLength;
  if (declared >= 0) {
    // Never send more than declared: the server would take the excess for
    // the next request.
    want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), declared - t->sent));
    if (want == 0) {
      t->uploadDone = true;
      return 0;
    }
  }
  auto r = t->req->bodyReader(std::span<char>(buf, want));
  if (!r) {
    t->readerError = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r > want) {
    t->readerError = Error("net: body reader returned more than asked");
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    if (declared >= 0 && t->sent < declared) {
      t->readerShort = true;
      return CURL_READFUNC_ABORT;
    }
    t->uploadDone = true;
  }
  t->sent += static_cast<int64_t>(*r);
  return *r;
}

// Notes when the request has been sent in full, which starts the wait for
// the reply's head.
// Called for each connection the transfer opens (never for a pooled one).
int OnNewConnection(void* userp, curl_socket_t, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(userp);
  if (purpose == CURLSOCKTYPE_IPCXN) t->tunnelPending = t->tunnelExpected;
  return CURL_SOCKOPT_OK;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(userp);
  if (t->sentAt) return 0;
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer <= 0) return 0;  // still connecting
  const bool sent =
      t->req->bodyReader ? t->uploadDone : !t->req->body || ulnow >= static_cast<curl_off_t>(t->req->body->size());
  if (sent) t->sentAt = Clock::now();
  return 0;
}

// Called as each TLS connection is set up, just before its handshake.
CURLcode OnTLSContext(CURL*, void*, void* userp) {
  static_cast<Transfer*>(userp)->tlsStarted = Clock::now();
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
    case CURLPX_REPLY_UNASSIGNED: return true;
    default: return false;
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
  if (t.resp.connectReply && t.resp.connectReply->status / 100 != 2) return Failure::kProxyTunnel;
  if (code == CURLE_PROXY) {
    if (px == CURLPX_NO_AUTH) return Failure::kSocksNoAcceptableMethod;
    if (px == CURLPX_USER_REJECTED) return Failure::kSocksAuthRejected;
    if (IsSocksReplyCode(px) || px == CURLPX_REQUEST_FAILED) return Failure::kSocksRefused;
    return Failure::kProxy;
  }
  if (t.headDone && code == CURLE_PARTIAL_FILE) return Failure::kBodyShort;
  if (t.headDone && code != CURLE_OPERATION_TIMEDOUT) return Failure::kBodyIncomplete;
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
    case CURLE_USE_SSL_FAILED: return Failure::kTls;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return Failure::kConnect;
    case CURLE_COULDNT_RESOLVE_PROXY: return Failure::kProxy;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK: return t.readerError || t.readerShort ? Failure::kRequestBody : Failure::kOther;
    default: return Failure::kOther;
  }
}

// What people are shown of a transport failure (empty: the error as it is)
// and the usual remedy.
std::pair<std::string, std::string> ShownFailure(Failure f, CURLcode code, const std::string& server,
                                                 const std::optional<Proxy>& via, bool proxyUnanswered) {
  const std::string network = "Проверьте подключение к сети.";
  const std::string proxy = "Проверьте настройки прокси-сервера и подключение к сети.";
  if (proxyUnanswered && via) {
    const bool v6 = via->host.find(':') != std::string::npos;
    return {fmt::format("прокси-сервер {}{}{}:{} не отвечает", v6 ? "[" : "", via->host, v6 ? "]" : "", via->port),
            "Проверьте адрес и порт прокси-сервера в настройках и что он запущен."};
  }
  switch (f) {
    case Failure::kTimeout: return {fmt::format("сервер {} не ответил вовремя", server), network};
    case Failure::kCertificate:
      return {fmt::format("сертификат сервера {} не является доверенным", server),
              "Проверьте адрес сервера; если сертификат выдан своим центром сертификации, установите его "
              "сертификат в системе."};
    case Failure::kTls: return {fmt::format("не удалось установить защищённое соединение с {}", server), network};
    case Failure::kConnect:
      return {fmt::format("не удалось подключиться к серверу {}", server),
              "Проверьте адрес сервера и подключение к сети."};
    case Failure::kProxy:
    case Failure::kProxyTunnel:
    case Failure::kSocksNoAcceptableMethod:
    case Failure::kSocksAuthRejected:
    case Failure::kSocksRefused: return {fmt::format("прокси-сервер не пропустил подключение к {}", server), proxy};
    case Failure::kBodyIncomplete:
    case Failure::kBodyShort: return {fmt::format("соединение с сервером {} прервано", server), network};
    case Failure::kRequestBody:
    case Failure::kBadRequest: return {"", ""};
    case Failure::kOther: break;
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST) {
    return {fmt::format("адрес сервера {} не найден", server), "Проверьте адрес сервера и подключение к сети."};
  }
  return {fmt::format("соединение с сервером {} не удалось", server), network};
}

// Refuses a request that cannot be sent as it is, before anything is sent.
Status CheckRequest(const Request& req, const std::string& shownURL) {
  if (!IsToken(req.method)) return Fail(BadRequest(fmt::format("invalid method for {}", shownURL)));
  if (!(req.url.starts_with("https://") || req.url.starts_with("http://")) || !CleanField(req.url) ||
      req.url.find(' ') != std::string::npos) {
    return Fail(BadRequest(fmt::format("invalid URL {}", shownURL)));
  }
  for (const auto& [k, v] : req.headers) {
    if (!IsToken(k) || !CleanField(v)) {
      return Fail(BadRequest(fmt::format("invalid header field {} for {} {}", text::Quote(k), req.method, shownURL)));
    }
  }
  if (req.body && req.bodyReader) return Fail(BadRequest("both an in-memory and a streamed body"));
  return {};
}

// The client's fixed proxy, else the environment's when the client reads it.
Result<std::optional<Proxy>> ProxyFor(const ClientOptions& opt, const std::string& url) {
  if (opt.proxy || !opt.proxyFromEnvironment) return opt.proxy;
  return detail::ProxyFromEnvironment(url);
}

// The transport of one request. A reusable read borrows a pooled one and
// gives it back afterwards (unless it failed: its connection state is then
// not worth keeping); any other request has a fresh one of its own.
struct BorrowedTransport {
  Client::Impl* impl;
  Transport tr;
  uint64_t gen = 0;
  bool pooled = false;
  bool keep = false;

  BorrowedTransport(Client::Impl* owner, bool fresh) : impl(owner) {
    if (fresh) {
      tr = Transport::Make();
    } else {
      std::tie(tr, gen) = impl->Take();
      pooled = true;
    }
  }
  BorrowedTransport(const BorrowedTransport&) = delete;
  BorrowedTransport& operator=(const BorrowedTransport&) = delete;
  ~BorrowedTransport() {
    if (pooled && keep) {
      impl->Return(tr, gen);
    } else {
      tr.Destroy();
    }
  }
};

// Protocols, TLS, time limits, the callbacks on `t` and the trusted roots.
void SetTransferOptions(CURL* h, const Client::Impl& impl, const Request& req, bool fresh, Transfer& t, char* errbuf) {
  const ClientOptions& opt = impl.options;
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &openCloseOnExec);
  curl_easy_setopt(h, CURLOPT_SHARE, impl.share.get());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  if (impl.resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, impl.resolve);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &OnTLSContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &t);
  if (!impl.caBlob.empty()) {
    curl_blob blob{const_cast<char*>(impl.caBlob.data()), impl.caBlob.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (!opt.userAgent.empty() && !HasHeader(req.headers, "User-Agent")) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, opt.userAgent.c_str());
  }
  if (fresh) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
}

// The proxy: its address without credentials, the credentials as options
// only. Without one, libcurl's own reading of the environment is turned off.
void SetProxyOptions(CURL* h, const std::optional<Proxy>& proxy, Transfer& t) {
  if (proxy) {
    const std::string address = proxy->Address();  // libcurl keeps a copy
    curl_easy_setopt(h, CURLOPT_PROXY, address.c_str());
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
      curl_easy_setopt(h, CURLOPT_SOCKS5_AUTH,
                       auth ? static_cast<long>(CURLAUTH_BASIC) : static_cast<long>(CURLAUTH_NONE));
    } else {
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
      curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    }
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  // A reply is taken for the CONNECT reply only on a connection this
  // transfer opened: on a pooled tunnel the first reply is the server's.
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &OnNewConnection);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
}

// The method and the body; POST, PUT and PATCH without one send an empty one.
void SetMethodAndBody(CURL* h, Request& req, Transfer& t) {
  const std::string& m = req.method;
  if ((m == "POST" || m == "PUT" || m == "PATCH") && !req.body && !req.bodyReader) req.body.emplace();
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (req.bodyReader) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.contentLength >= 0 ? req.contentLength : -1));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
}

// The request's own headers, without libcurl's defaults that a caller did
// not ask for.
void AddHeaders(const Request& req, CurlSlist& headers) {
  for (const auto& [k, v] : req.headers) headers.Add(v.empty() ? k + ";" : k + ": " + v);
  if (!HasHeader(req.headers, "Expect")) headers.Add("Expect:");
  if ((req.body || req.bodyReader) && !HasHeader(req.headers, "Content-Type")) headers.Add("Content-Type:");
}

// How the exchange loop ended.
struct Outcome {
  CURLcode code = CURLE_OK;
  long proxyError = 0;  // CURLINFO_PROXY_ERROR
  bool ctxEnded = false;
  bool headerTimedOut = false;
  bool tlsTimedOut = false;
};

// Drives the transfer until it ends, the context ends, or the head or TLS
// time limit passes; the context's end wakes the wait at once.
Outcome RunExchange(const Context& ctx, CURLM* multi, CURL* h, const ClientOptions& opt, Transfer& t) {
  Outcome out;
  curl_multi_add_handle(multi, h);
  auto waker = std::make_shared<Waker>();
  {
    MutexLock lock(waker->mu);
    waker->multi = multi;
  }
  Context::Registration reg = ctx.OnDone([waker] { waker->Wake(); });

  const auto headerTimeout = opt.responseHeaderTimeout;
  const auto tlsTimeout = opt.tlsHandshakeTimeout;
  int running = 1;
  while (true) {
    curl_multi_perform(multi, &running);
    if (running == 0) break;
    if (ctx.Done()) {
      out.ctxEnded = true;
      break;
    }
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(1000);
    auto dueWithin = [&](Clock::time_point due) {
      if (now >= due) return true;
      wait = std::min(wait,
                      std::chrono::duration_cast<std::chrono::milliseconds>(due - now) + std::chrono::milliseconds(1));
      return false;
    };
    if (headerTimeout.count() > 0 && t.sentAt && !t.headDone && dueWithin(*t.sentAt + headerTimeout)) {
      out.headerTimedOut = true;
      break;
    }
    if (tlsTimeout.count() > 0 && t.tlsStarted) {
      // A handshake has begun and the request has not started: it is still
      // under way.
      curl_off_t pretransferUs = 0;
      curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransferUs);
      if (pretransferUs == 0 && dueWithin(*t.tlsStarted + tlsTimeout)) {
        out.tlsTimedOut = true;
        break;
      }
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
  }

  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) out.code = msg->data.result;
    }
  }
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &out.proxyError);
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode != 0 && !t.resp.connectReply) t.resp.connectReply = ConnectReply{static_cast<int>(connectCode), {}};
  waker->Detach();
  reg = Context::Registration();
  curl_multi_remove_handle(multi, h);
  // The handle is pooled again only after a whole exchange; pointers into
  // this call's state must not outlive it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  return out;
}

// Whether the connection is worth keeping after this exchange.
bool CleanEnd(const Outcome& out, const Transfer& t) {
  return !out.ctxEnded && out.code == CURLE_OK && !t.limitHit && !t.sinkError && !out.headerTimedOut &&
         !out.tlsTimedOut && !t.hookError;
}

// The reply, or what went wrong, once the exchange has ended.
Result<Response> Conclude(const Context& ctx, const Request& req, const std::string& shownURL,
                          const std::optional<Proxy>& via, const Outcome& out, Transfer& t, const char* errbuf) {
  if (out.ctxEnded || (out.code != CURLE_OK && ctx.Done())) return Fail(*ctx.Err());

  const CURLcode code = out.code;
  const long px = out.proxyError;
  auto fail = [&](Failure f, std::string detail, std::vector<Error> causes = {}) -> std::unexpected<Error> {
    TransportError te{.failure = f, .curlCode = static_cast<int>(code), .proxyCode = static_cast<int>(px)};
    if (f == Failure::kSocksRefused && code == CURLE_PROXY)
      te.socksReply = IsSocksReplyCode(px) ? SocksReplyCode(px) : -1;
    te.connectReply = t.resp.connectReply;
    if (t.headDone) te.status = t.resp.status;
    // With a proxy, a connection that cannot be made is the proxy's: the
    // server is reached through it (its own failures come as replies).
    te.proxyUnanswered = via && f == Failure::kConnect && code == CURLE_COULDNT_CONNECT;
    auto [shown, remedy] = ShownFailure(f, code, ServerForText(req.url), via, te.proxyUnanswered);
    return Fail(errors::WithUserText(errors::WithPayload(fmt::format("net: {} {}: {}", req.method, shownURL, detail),
                                                         std::move(te), std::move(causes)),
                                     std::move(shown), std::move(remedy)));
  };

  if (t.hookError) {
    return fail(Failure::kProxyTunnel, "proxy tunnel refused: " + t.hookError->Text(), {*t.hookError});
  }
  if (t.sinkError) return Fail(*t.sinkError);
  if (out.headerTimedOut) return fail(Failure::kTimeout, "timeout awaiting response headers");
  if (out.tlsTimedOut) return fail(Failure::kTimeout, "TLS handshake timeout");
  if (t.readerError) {
    return fail(Failure::kRequestBody, "request body: " + t.readerError->Text(), {*t.readerError});
  }
  if (t.readerShort) {
    return fail(Failure::kRequestBody,
                fmt::format("request body ended after {} of {} bytes", t.sent, req.contentLength));
  }
  if (t.limitHit) return std::move(t.resp);
  if (code != CURLE_OK) {
    std::string detail = curl_easy_strerror(code);
    if (errbuf[0] != '\0') detail += fmt::format(" ({})", errbuf);
    return fail(Classify(code, px, t), detail);
  }
  if (!t.headDone) return fail(Failure::kOther, "no reply");
  return std::move(t.resp);
}

}  // namespace

Result<Response> Client::Do(const Context& parent, Request req) const {
  const std::string shownURL = UrlForText(req.url);
  if (auto checked = CheckRequest(req, shownURL); !checked) return Fail(checked.error());
  auto proxy = ProxyFor(impl_->options, req.url);
  if (!proxy) return Fail(proxy.error());

  auto [ctx, cancel] = req.timeout.count() > 0 ? WithTimeout(parent, req.timeout) : WithCancel(parent);
  ScopeGuard cancelOnExit{[&] { cancel(); }};
  if (auto e = ctx.Err()) return Fail(*e);

  // New connection unless asked otherwise: only plain reads reuse one.
  const bool fresh =
      req.freshConnection.value_or(!(req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS"));
  BorrowedTransport transport(impl_.get(), fresh);
  if (!transport.tr.easy) return Fail(BadRequest("cannot create a transfer"));
  CURL* h = transport.tr.easy;

  Transfer t;
  t.easy = h;
  t.req = &req;
  t.tunnelExpected = req.url.starts_with("https://") && *proxy && (*proxy)->scheme != ProxyScheme::kSocks5;

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  SetTransferOptions(h, *impl_, req, fresh, t, errbuf.data());
  SetProxyOptions(h, *proxy, t);
  SetMethodAndBody(h, req, t);
  CurlSlist headers;
  AddHeaders(req, headers);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  const Outcome out = RunExchange(ctx, transport.tr.multi, h, impl_->options, t);
  transport.keep = CleanEnd(out, t);
  return Conclude(ctx, req, shownURL, *proxy, out, t, errbuf.data());
}

}  // namespace veltrin::net
