/*
 * Makes a self-signed P-256 CA and server certificates signed by it, using OpenSSL, and manages
 * temporary folders for tests. The constructor and Load fill the same Impl; Issue signs with its
 * key, while CertPEM and WriteCAFile hand out its stored PEM text. A certificate is built in a
 * fixed order: NewCert sets serial, validity and subject, the caller adds issuer, public key and
 * extensions, and signing comes last because the signature covers all of these.
 */
#include "fakes/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

namespace veltrin::fakes {

namespace {

// Takes the earliest entry from OpenSSL's per-thread error queue, so an older error left there
// would be reported in place of the real cause.
[[noreturn]] void Die(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  throw std::runtime_error(std::string("test CA: ") + what + ": " + buf);
}

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDel>;
using X509Ptr = std::unique_ptr<X509, X509Del>;

PkeyPtr NewKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) Die("key generation");
  return PkeyPtr(k);
}

void RandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) Die("serial");
  // With the top bit clear the serial encodes in at most 16 bytes; a first byte of 0x80 or more
  // would need an extra zero byte in front to stay positive.
  bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (!bn || !BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert))) Die("serial");
  BN_free(bn);
}

// `value` uses OpenSSL's configuration syntax. The context lets "hash" read the subject's public
// key and "keyid" the issuer's identifier, so both must be set before the call. X509_add_ext
// stores a copy, hence the free afterwards.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  if (!ext || !X509_add_ext(cert, ext, -1)) Die("extension");
  X509_EXTENSION_free(ext);
}

// Both times are offsets in seconds from now, negative for the past. Issuer, public key and
// signature are left to the caller.
X509Ptr NewCert(const std::string& cn, long not_before_s, long not_after_s) {
  X509Ptr cert(X509_new());
  if (!cert) Die("certificate");
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  RandomSerial(cert.get());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after_s);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem || !PEM_write_bio_X509(mem, cert)) Die("PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  // `data` points into the BIO's own buffer, so it is copied before the BIO is freed.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(mem);
  return out;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* mem = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, which lets Load read it back without a password.
  if (!mem || !PEM_write_bio_PrivateKey(mem, key, nullptr, nullptr, 0, nullptr, nullptr)) Die("PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(mem, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(mem);
  return out;
}

bool IsIP(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

constexpr long kDay = 24 * 3600;

}  // namespace

// `pem` is the encoding of `cert` and must be renewed whenever `cert` is replaced.
struct TestCA::Impl {
  PkeyPtr key;
  X509Ptr cert;
  std::string pem;
};

TestCA::TestCA(std::string common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = NewKey();
  impl_->cert = NewCert(common_name, -kDay, 30 * kDay);
  X509* c = impl_->cert.get();
  // Naming itself as issuer, and signing with its own key below, makes this a self-signed root.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  X509_set_pubkey(c, impl_->key.get());
  AddExt(c, c, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(c, c, NID_subject_key_identifier, "hash");
  if (!X509_sign(c, impl_->key.get(), EVP_sha256())) Die("sign CA");
  impl_->pem = CertPem(c);
}

std::optional<TestCA> TestCA::Load(const std::string& certPEM, const std::string& keyPEM) {
  BIO* certBIO = BIO_new_mem_buf(certPEM.data(), int(certPEM.size()));
  X509Ptr cert(certBIO ? PEM_read_bio_X509(certBIO, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(certBIO);
  BIO* keyBIO = BIO_new_mem_buf(keyPEM.data(), int(keyPEM.size()));
  PkeyPtr key(keyBIO ? PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(keyBIO);
  // A failed parse leaves entries in the error queue that a later Die would report as its own.
  ERR_clear_error();
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return std::nullopt;
  time_t soon = time(nullptr) + kDay;
  // X509_cmp_time gives -1 for a time at or before `soon` and 0 on error, so an unreadable date is
  // refused too. A certificate with 20 hours left is refused, one with 30 hours loads.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &soon) <= 0) return std::nullopt;
  // The default constructor generates a full CA first; its key, certificate and PEM are then all
  // replaced.
  TestCA ca;
  ca.impl_->key = std::move(key);
  ca.impl_->cert = std::move(cert);
  ca.impl_->pem = CertPem(ca.impl_->cert.get());
  return ca;
}

std::string TestCA::KeyPEM() const { return KeyPem(impl_->key.get()); }

// Defaulted here, where Impl is complete, because unique_ptr needs that to delete it.
TestCA::~TestCA() = default;
TestCA::TestCA(TestCA&&) noexcept = default;
TestCA& TestCA::operator=(TestCA&&) noexcept = default;

const std::string& TestCA::CertPEM() const { return impl_->pem; }

KeyPair TestCA::Issue(const IssueOptions& options) const {
  PkeyPtr key = NewKey();
  std::string cn = options.hosts.empty() ? "localhost" : options.hosts.front();
  // The expired window runs from 30 days ago to one day ago; the normal one from a day ago to 30
  // days ahead.
  X509Ptr cert = options.expired ? NewCert(cn, -30 * kDay, -kDay) : NewCert(cn, -kDay, 30 * kDay);
  X509* c = cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(impl_->cert.get()));
  X509_set_pubkey(c, key.get());
  AddExt(c, impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExt(c, impl_->cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExt(c, impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  AddExt(c, impl_->cert.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& h : options.hosts) {
    if (!san.empty()) san += ",";
    san += (IsIP(h) ? "IP:" : "DNS:") + h;
  }
  if (!san.empty()) AddExt(c, impl_->cert.get(), NID_subject_alt_name, san);
  if (!X509_sign(c, impl_->key.get(), EVP_sha256())) Die("sign certificate");
  return KeyPair{CertPem(c), KeyPem(key.get())};
}

std::string TestCA::WriteCAFile(const std::filesystem::path& dir, const std::string& name) const {
  auto path = dir / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << impl_->pem;
  if (!out) throw std::runtime_error("test CA: cannot write " + path.string());
  return path.string();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veltrin-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the path is taken from `tmpl` only after it succeeds.
  if (!mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  auto path = path_ / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

}  // namespace veltrin::fakes
