/*
 * Keeps a test root, a personal certificate store and a time-stamp authority, and scripts how the
 * tools behave. Init has to come before Issue and FromHome, which load the root it writes under
 * ca/. Signer certificates pass through MakeCert and Store into uMy, where the thumbprint is the
 * file name. The authority holds its certificate in memory, and TsaServer feeds it queries from
 * worker threads that share one serial counter. Begin logs a call and finds its rule in
 * scenario.json; the Forced it returns goes to Finish, which prints the code line and picks the
 * exit status.
 */
#include "tools/csp/csp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include "core/files.hpp"
#include "core/json_codec.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "tools/csp/ossl.hpp"

namespace veltrin::csp {

// A variable that is set but empty counts as unset, so the next one is tried.
std::string Home() {
  if (const char* h = std::getenv("VELTRIN_CSP_HOME"); h && *h) return h;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/veltrin-csp";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/veltrin-csp";
}

namespace {

// A folder that already exists counts as success, which lets Init and Store call this on every
// run.
Status EnsureDir(const std::string& path) {
  auto s = files::MakeDir(path, 0700);
  if (!s && !errors::Is(s.error(), errors::ErrExist)) return s;
  return {};
}

Result<ossl::Key> NewKey() {
  ossl::Key key(EVP_EC_gen("P-256"));
  if (!key) return Fail(ossl::Failure("generate key"));
  return key;
}

Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context lets "hash" and "keyid:always" be computed from the subject's and issuer's
  // certificates, so their keys must be in place before this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return Fail(ossl::Failure("extension"));
  int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed whether or not the call worked.
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(ossl::Failure("extension"));
  return {};
}

enum class Kind { kRoot, kSigner, kTimeStamping };

// What varies between certificates. The two offsets are seconds from now; starting an hour back
// keeps a new certificate valid for a checker whose clock runs slightly behind.
struct Making {
  std::string cn;
  bool noCN = false;
  long fromSeconds = -3600;
  long toSeconds = 365L * 24 * 3600;
  std::vector<std::pair<std::string, std::string>> subject;
};

// A certificate for `key`, issued by (issuer, issuerKey), or self-issued
// when issuer is null.
Result<ossl::Cert> MakeCert(Kind kind, const Making& m, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  ossl::Cert cert(X509_new());
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xFF becomes 0x7F
  // and needs no leading zero to stay positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), m.fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), m.toSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // These attributes go in ahead of O and CN. A field name OpenSSL does not know fails the whole
  // certificate and is named in the error.
  for (const auto& [field, value] : m.subject) {
    if (!X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0)) {
      return Fail(ossl::Failure("subject attribute " + field));
    }
  }
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Veltrin Test"), -1, -1,
                             0);
  if (!m.noCN) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(m.cn.c_str()), -1, -1,
                               0);
  }
  X509* iss = issuer ? issuer : cert.get();
  // For a self-issued certificate iss is the certificate itself, so the subject must be complete
  // before it is copied here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  if (auto s = AddExt(cert.get(), iss, NID_subject_key_identifier, "hash"); !s) return Fail(s.error());
  // "keyid:always" copies the issuer's subject key identifier and fails without one. The root
  // carries one because the line above runs for every kind.
  if (issuer) {
    if (auto s = AddExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always"); !s) return Fail(s.error());
  }
  switch (kind) {
    case Kind::kRoot:
      if (auto s = AddExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE"); !s) return Fail(s.error());
      if (auto s = AddExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign"); !s) return Fail(s.error());
      break;
    case Kind::kSigner:
      if (auto s = AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,nonRepudiation"); !s) {
        return Fail(s.error());
      }
      break;
    // OpenSSL accepts a time-stamp signer only if timeStamping is its sole extended usage and that
    // extension is critical. Without it, Respond could not set the signer certificate.
    case Kind::kTimeStamping:
      if (auto s = AddExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature"); !s) return Fail(s.error());
      if (auto s = AddExt(cert.get(), iss, NID_ext_key_usage, "critical,timeStamping"); !s) return Fail(s.error());
      break;
  }
  // Signing comes last because it covers all the fields above; a later change would invalidate the
  // signature. Without an issuer key the certificate signs itself.
  if (!X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256())) return Fail(ossl::Failure("sign certificate"));
  return cert;
}

struct CA {
  ossl::Cert cert;
  ossl::Key key;
};

Result<CA> LoadCA(const std::string& home) {
  auto cert = ossl::ReadCert(home + "/ca/root.pem");
  if (!cert) return Fail(errors::Wrap(cert.error(), "the test root CA is missing (run init)"));
  auto key = ossl::ReadKey(home + "/ca/root.key");
  if (!key) return Fail(key.error());
  return CA{std::move(*cert), std::move(*key)};
}

// Writes the pair under the thumbprint and returns it. A null key writes no .key file, but one
// left by an earlier call for the same certificate stays and still counts as its key.
Result<std::string> Store(const std::string& home, X509* cert, EVP_PKEY* key) {
  if (auto s = EnsureDir(home + "/uMy"); !s) return Fail(s.error());
  std::string thumb = ossl::Thumbprint(cert);
  // The key goes first: certmgr lists .pem files, so it does not show a new certificate before its
  // key is there.
  if (key) {
    if (auto s = files::WriteFileAtomic(home + "/uMy/" + thumb + ".key", ossl::KeyPEM(key), ".csp-*"); !s) {
      return Fail(s.error());
    }
  }
  if (auto s = files::WriteFileAtomic(home + "/uMy/" + thumb + ".pem", ossl::CertPEM(cert), ".csp-*", {.mode = 0644});
      !s) {
    return Fail(s.error());
  }
  return thumb;
}

}  // namespace

Status Init(const std::string& home) {
  for (const char* d : {"", "/ca", "/trusted", "/uMy"}) {
    if (auto s = EnsureDir(home + d); !s) return s;
  }
  // An existing root is kept. A new one would break the chain of every certificate issued before.
  if (ossl::ReadCert(home + "/ca/root.pem")) return {};
  auto key = NewKey();
  if (!key) return Fail(key.error());
  auto cert = MakeCert(Kind::kRoot, {.cn = "Veltrin CSP Test Root", .toSeconds = 10L * 365 * 24 * 3600}, key->get(),
                       nullptr, nullptr);
  if (!cert) return Fail(cert.error());
  // root.pem is what the test above looks for, so it is written after the key. A run that stops
  // between the two starts over next time instead of leaving a root without its key.
  if (auto s = files::WriteFileAtomic(home + "/ca/root.key", ossl::KeyPEM(key->get()), ".csp-*"); !s) return s;
  if (auto s = files::WriteFileAtomic(home + "/ca/root.pem", ossl::CertPEM(cert->get()), ".csp-*", {.mode = 0644});
      !s) {
    return s;
  }
  // This copy is the anchor that cryptcp loads; ca/ is read only for issuing.
  return files::WriteFileAtomic(home + "/trusted/root.pem", ossl::CertPEM(cert->get()), ".csp-*", {.mode = 0644});
}

Result<std::string> Issue(const std::string& home, const IssueOptions& o) {
  auto ca = LoadCA(home);
  if (!ca) return Fail(ca.error());
  auto key = NewKey();
  if (!key) return Fail(key.error());
  Making m{.cn = o.cn, .noCN = o.noCN};
  constexpr long kDay = 24 * 3600;
  // Expired runs from 730 days ago to one day ago, future from one day ahead to 365 days ahead.
  // With both options set, future wins because it is assigned last.
  if (o.expired) m = {.cn = o.cn, .noCN = o.noCN, .fromSeconds = -730 * kDay, .toSeconds = -kDay};
  if (o.future) m = {.cn = o.cn, .noCN = o.noCN, .fromSeconds = kDay, .toSeconds = 365 * kDay};
  // Set after the lines above, since each of them replaces the whole Making and would drop the
  // subject.
  m.subject = o.subject;
  auto cert = MakeCert(Kind::kSigner, m, key->get(), ca->cert.get(), ca->key.get());
  if (!cert) return Fail(cert.error());
  // With noKey the key pair still exists for the certificate, but its private half is never
  // written.
  return Store(home, cert->get(), o.noKey ? nullptr : key->get());
}

Result<std::string> Import(const std::string& home, const std::string& certPath, const std::string& keyPath) {
  auto cert = ossl::ReadCert(certPath);
  if (!cert) return Fail(cert.error());
  ossl::Key key;
  if (!keyPath.empty()) {
    auto k = ossl::ReadKey(keyPath);
    if (!k) return Fail(k.error());
    // Checked before Store writes anything, so a mismatched pair leaves the folder unchanged.
    if (X509_check_private_key(cert->get(), k->get()) != 1) return Fail("the key does not belong to the certificate");
    key = std::move(*k);
  }
  return Store(home, cert->get(), key.get());
}

// ---------------------------------------------------------------------------
// Time-stamp authority

struct TimeStampAuthority::Impl {
  ossl::Cert cert;
  ossl::Key key;
  // Atomic because Respond may run in several workers at once. It starts again at 1 with each
  // FromHome.
  std::atomic<uint64_t> serial{1};
};

TimeStampAuthority::TimeStampAuthority(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TimeStampAuthority::~TimeStampAuthority() = default;

// Makes a new key and certificate on every call and saves neither. Tokens from earlier runs can
// still verify, because they carry their signer's certificate and it chains to the same root.
Result<std::shared_ptr<TimeStampAuthority>> TimeStampAuthority::FromHome(const std::string& home) {
  auto ca = LoadCA(home);
  if (!ca) return Fail(ca.error());
  auto key = NewKey();
  if (!key) return Fail(key.error());
  auto cert = MakeCert(Kind::kTimeStamping, {.cn = "Veltrin CSP Test TSA"}, key->get(), ca->cert.get(), ca->key.get());
  if (!cert) return Fail(cert.error());
  auto impl = std::make_unique<Impl>();
  impl->cert = std::move(*cert);
  impl->key = std::move(*key);
  return std::shared_ptr<TimeStampAuthority>(new TimeStampAuthority(std::move(impl)));
}

namespace {
// Gives the value before the increment, so the first token gets serial 1. OpenSSL frees the
// returned integer.
ASN1_INTEGER* NextSerial(TS_RESP_CTX*, void* data) {
  auto* counter = static_cast<std::atomic<uint64_t>*>(data);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ASN1_INTEGER_set_uint64(serial, counter->fetch_add(1));
  return serial;
}
}  // namespace

Result<std::string> TimeStampAuthority::Respond(std::string_view query) const {
  // Each call builds its own context, so concurrent calls share only the certificate, the key and
  // the serial counter.
  std::unique_ptr<TS_RESP_CTX, decltype(&TS_RESP_CTX_free)> ctx(TS_RESP_CTX_new(), TS_RESP_CTX_free);
  ossl::Obj policy(OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1));
  if (!ctx || !TS_RESP_CTX_set_signer_cert(ctx.get(), impl_->cert.get()) ||
      !TS_RESP_CTX_set_signer_key(ctx.get(), impl_->key.get()) ||
      !TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) || !TS_RESP_CTX_add_md(ctx.get(), EVP_sha256()) ||
      !TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256())) {
    return Fail(ossl::Failure("time-stamp context"));
  }
  TS_RESP_CTX_set_serial_cb(ctx.get(), NextSerial, &impl_->serial);
  // The BIO reads query in place without a copy, so the caller's bytes must last until the
  // response is built.
  ossl::Bio in(BIO_new_mem_buf(query.data(), static_cast<int>(query.size())));
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> resp(TS_RESP_create_response(ctx.get(), in.get()), TS_RESP_free);
  // A query that is refused, such as one with a digest other than SHA-256, still yields a response
  // that carries a rejection status. Null means that no response could be built.
  if (!resp) return Fail(ossl::Failure("time-stamp response"));
  return ossl::ToDER(resp.get(), i2d_TS_RESP);
}

Result<std::string> TimeStampQuery(std::string_view sha256) {
  std::unique_ptr<TS_REQ, decltype(&TS_REQ_free)> req(TS_REQ_new(), TS_REQ_free);
  std::unique_ptr<TS_MSG_IMPRINT, decltype(&TS_MSG_IMPRINT_free)> imprint(TS_MSG_IMPRINT_new(), TS_MSG_IMPRINT_free);
  std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> alg(X509_ALGOR_new(), X509_ALGOR_free);
  X509_ALGOR_set0(alg.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  unsigned char nonceBytes[8];
  RAND_bytes(nonceBytes, sizeof nonceBytes);
  // Keeps the nonce within 8 bytes of DER, as with the certificate serial.
  nonceBytes[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(nonceBytes, sizeof nonceBytes, nullptr);
  ASN1_INTEGER* nonce = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  // The TS setters copy what they are given, so imprint, alg and nonce stay owned here. The
  // certificate request flag matters: TokenValid supplies no certificates of its own and needs the
  // signer's inside the token.
  bool ok = TS_REQ_set_version(req.get(), 1) && TS_MSG_IMPRINT_set_algo(imprint.get(), alg.get()) &&
            TS_MSG_IMPRINT_set_msg(imprint.get(), reinterpret_cast<unsigned char*>(const_cast<char*>(sha256.data())),
                                   static_cast<int>(sha256.size())) &&
            TS_REQ_set_msg_imprint(req.get(), imprint.get()) && TS_REQ_set_nonce(req.get(), nonce) &&
            TS_REQ_set_cert_req(req.get(), 1);
  ASN1_INTEGER_free(nonce);
  if (!ok) return Fail(ossl::Failure("time-stamp query"));
  return ossl::ToDER(req.get(), i2d_TS_REQ);
}

// Takes the same path as the HTTP server, query, response, token, but within the process.
Result<std::string> TimeStampAuthority::Token(std::string_view sha256) const {
  auto query = TimeStampQuery(sha256);
  if (!query) return query;
  auto resp = Respond(*query);
  if (!resp) return resp;
  return ossl::TokenOfResponse(*resp);
}

// ---------------------------------------------------------------------------
// HTTP front of the authority

struct TsaServer::Impl {
  std::shared_ptr<TimeStampAuthority> tsa;
  int listenFd = -1;
  // Stop writes one byte that nobody reads, so the pipe stays readable and wakes the acceptor and
  // every worker, however many are polling.
  int stopPipe[2] = {-1, -1};
  uint16_t port = 0;
  std::atomic<uint64_t> requests{0};
  std::mutex mu;  // guards workers
  // A finished worker's thread object stays here until Stop joins it.
  std::vector<std::jthread> workers;
  std::jthread acceptor;
  std::atomic<bool> stopping{false};

  void Serve(int fd);
};

TsaServer::TsaServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TsaServer::~TsaServer() { Stop(); }

void TsaServer::Stop() {
  // The exchange lets only the first call through, so an explicit Stop followed by the destructor
  // does not close the descriptors twice.
  if (!impl_ || impl_->stopping.exchange(true)) return;
  if (impl_->stopPipe[1] >= 0) (void)!::write(impl_->stopPipe[1], "x", 1);
  // The acceptor is joined first; after that nobody can add a worker behind the swap below.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::jthread> workers;
  {
    std::lock_guard lock(impl_->mu);
    workers.swap(impl_->workers);
  }
  workers.clear();  // joins
  // Closed only once all threads are gone, since they poll these descriptors and a closed number
  // could be reused for something else.
  for (int fd : {impl_->listenFd, impl_->stopPipe[0], impl_->stopPipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string TsaServer::URL() const { return fmt::format("http://127.0.0.1:{}/", impl_->port); }
uint64_t TsaServer::Requests() const { return impl_->requests.load(); }

// Handles one request on one connection and owns fd: every path out closes it. An incomplete
// request gets no reply.
void TsaServer::Impl::Serve(int fd) {
  std::string in;
  char buf[16384];
  std::size_t headEnd = std::string::npos;
  std::size_t length = 0;
  auto readMore = [&]() -> bool {
    pollfd p[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    // The 10 seconds apply to each wait, not to the whole request. A readable stop pipe ends the
    // read even if data is waiting.
    if (::poll(p, 2, 10000) <= 0 || (p[1].revents & POLLIN)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    // Head and body together must stay under 1 MiB; reaching that size drops the connection.
    return in.size() < (1u << 20);
  };
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) return (void)::close(fd);
  }
  // Lowering the head lets the header name match in any case. The body is later taken from in, so
  // its bytes are untouched.
  std::string head = text::ToLowerASCII(std::string_view(in).substr(0, headEnd));
  if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the searched text: CRLF, 14 letters and hyphen, and the colon. strtoul
    // skips the space after it and stops at the next CR.
    length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  // The 4 is the blank line's CRLFCRLF. With headEnd 120 and length 60, reading goes on until 184
  // bytes are in.
  while (in.size() < headEnd + 4 + length) {
    if (!readMore()) return (void)::close(fd);
  }
  // Counts complete requests, including those that end in a 400.
  requests.fetch_add(1);
  auto resp = tsa->Respond(std::string_view(in).substr(headEnd + 4, length));
  std::string reply;
  if (resp) {
    reply = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n",
        resp->size());
    reply += *resp;
  } else {
    reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  (void)files::SendAll(fd, reply, "time-stamp reply");
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

Result<std::unique_ptr<TsaServer>> TsaServer::Start(std::shared_ptr<TimeStampAuthority> tsa, std::string_view listen) {
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Fail("listen address must be host:port");
  std::string host(listen.substr(0, colon));
  int port = std::atoi(std::string(listen.substr(colon + 1)).c_str());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes dotted numbers only, so a name such as "localhost" is refused.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return Fail("listen address must be an IPv4 address");
  auto impl = std::make_unique<Impl>();
  impl->tsa = std::move(tsa);
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listenFd, 64) != 0) {
    // Built before close, which may overwrite errno.
    auto err = errors::FromErrno("listen", listen);
    ::close(impl->listenFd);
    return Fail(err);
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  // getsockname has replaced the requested port in addr by the bound one, so URL shows a usable
  // number even for port 0.
  impl->port = ntohs(addr.sin_port);
  // The pipe must exist before the acceptor starts, because its loop polls the read end.
  if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0) return Fail(errors::FromErrno("pipe"));
  // Moving the unique_ptr below leaves the Impl where it is, so self stays valid. Stop joins the
  // threads before it is freed.
  Impl* self = impl.get();
  impl->acceptor = std::jthread([self] {
    for (;;) {
      pollfd p[2] = {{self->listenFd, POLLIN, 0}, {self->stopPipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Tested before accept, so a stop wins over a connection that is ready at the same time.
      if (p[1].revents & POLLIN) return;
      int fd = ::accept4(self->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(self->mu);
      // The worker takes over fd, and Serve closes it.
      self->workers.emplace_back([self, fd] { self->Serve(fd); });
    }
  });
  return std::unique_ptr<TsaServer>(new TsaServer(std::move(impl)));
}

}  // namespace veltrin::csp

namespace veltrin::csp {

Forced Begin(const std::string& home, std::string_view tool, const std::vector<std::string>& args) {
  std::string key;
  json::Array logged;
  for (const auto& a : args) {
    logged.push_back(json::Value(a));
    // Absolute paths are logged but kept out of the key, so a rule matches whatever folder is
    // used: "-verall -errchain /t/a /t/a.sig" gives "-verall -errchain".
    if (!a.empty() && a.front() == '/') continue;
    if (!key.empty()) key += ' ';
    key += a;
  }
  json::Object line;
  line.Set("tool", json::Value(std::string(tool)));
  line.Set("args", json::Value(std::move(logged)));
  // O_APPEND puts each write at the current end, so tools running side by side do not overwrite
  // each other's lines. A log that cannot be opened does not stop the run.
  if (auto log = ::open((home + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); log >= 0) {
    (void)files::WriteAll(log, json::Encode(json::Value(std::move(line)), {.trailingNewline = true}), "calls.log");
    ::close(log);
  }
  Forced forced;
  auto raw = files::ReadFile(home + "/scenario.json", 1 << 20);
  // A missing or malformed scenario is not an error: the tool simply runs with the default Forced.
  if (!raw) return forced;
  auto doc = json::Parse(*raw);
  if (!doc || !doc->AsObject()) return forced;
  const json::Array* rules = doc->Get("rules").AsArray();
  if (!rules) return forced;
  for (const auto& r : *rules) {
    const json::Object* rule = r.AsObject();
    if (!rule) continue;
    // A rule without "tool" applies to every tool, while one without "args" never matches.
    if (const auto* t = rule->Get("tool").AsString(); t && *t != tool) continue;
    if (const auto* a = rule->Get("args").AsString(); !a || *a != key) continue;
    if (const auto* c = rule->Get("code").AsString()) {
      forced.hasCode = true;
      // Base 16 takes the text with or without the 0x prefix.
      forced.code = static_cast<uint32_t>(std::strtoul(c->c_str(), nullptr, 16));
    }
    if (auto e = rule->Get("exit").AsInt64()) forced.exit = static_cast<int>(*e);
    if (const auto* o = rule->Get("output").AsString()) forced.output = *o;
    if (auto d = rule->Get("delayMs").AsInt64()) forced.delayMs = static_cast<int>(*d);
    if (const auto* b = rule->Get("base64").AsBool()) forced.base64 = *b;
    if (auto h = rule->Get("holdMs").AsInt64()) forced.holdMs = static_cast<int>(*h);
    if (const auto* n = rule->Get("noCodeLine").AsBool()) forced.noCodeLine = *n;
    if (auto b = rule->Get("outputBytes").AsInt64()) forced.outputBytes = static_cast<std::size_t>(*b);
    if (const auto* t = rule->Get("signatureText").AsString()) forced.signatureText = *t;
    // The first matching rule wins; later ones are not merged in.
    break;
  }
  // The delay comes before the tool checks its arguments or does any work, so it holds up rejected
  // calls too.
  if (forced.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(forced.delayMs));
  return forced;
}

int Finish(uint32_t code, const Forced& forced) {
  if (forced.hasCode) code = forced.code;
  std::fflush(stdout);
  if (!forced.output.empty()) std::fputs((forced.output + "\n").c_str(), stdout);
  // Writes the filler in pieces: 10000 bytes go out as 4096, 4096 and 1808.
  for (std::size_t left = forced.outputBytes; left > 0;) {
    std::size_t n = std::min<std::size_t>(left, 4096);
    std::fwrite(std::string(n, 'x').data(), 1, n, stdout);
    left -= n;
  }
  // Ends the filler so that the code line starts on a line of its own.
  if (forced.outputBytes > 0) std::fputs("\n", stdout);
  if (!forced.noCodeLine) std::fputs(fmt::format("[ErrorCode: 0x{:08X}]\n", code).c_str(), stdout);
  // Output has to leave before the hold below, so that a reader gets the code line without waiting
  // for it.
  std::fflush(stdout);
  if (forced.holdMs > 0) {
    // The caller may end this process's group as soon as it exits: the
    // child leaves the group first, and this process waits until it has.
    int ready[2];
    if (::pipe(ready) == 0) {
      if (::fork() == 0) {
        ::close(ready[0]);
        ::setsid();
        ::close(ready[1]);
        // The child still has stdout open, so a reader waiting for end of file waits for holdMs
        // although this process has exited.
        std::this_thread::sleep_for(std::chrono::milliseconds(forced.holdMs));
        // Ends the child without running exit handlers or flushing stdio buffers inherited from
        // the parent.
        std::_Exit(0);
      }
      ::close(ready[1]);
      char byte;
      // Nothing is ever written: read returns 0 once the child closes its end after setsid. Only
      // an interrupted read is repeated.
      while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {}
      ::close(ready[0]);
    }
  }
  // A negative value means that no rule set an exit status.
  if (forced.exit >= 0) return forced.exit;
  // An exit status keeps only eight bits, so the code itself could not be returned whole; it is
  // reduced to 0 or 1.
  return code == 0 ? 0 : 1;
}

}  // namespace veltrin::csp
