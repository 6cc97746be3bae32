// Small OpenSSL helpers of the stand-in tools: owning handles, PEM files,
// DER output, thumbprints.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"

namespace veltrin::csp::ossl {

// The free function is a template argument, so the deleter holds no state and a handle stays as
// small as a raw pointer. unique_ptr skips the call for a null pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using Obj = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;

// `what` with OpenSSL's first queued error.
inline Error Failure(std::string_view what) {
  // Takes the earliest queued error, then empties the queue, so a later failure cannot report a
  // leftover from this one.
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(std::string(what) + ": " + buf);
}

// Reads only the first certificate in the file; the size limit of 1 << 20 bytes also keeps the
// cast to int in range.
inline Result<Cert> ReadCert(const std::string& path) {
  auto pem = files::ReadFile(path, 1 << 20);
  if (!pem) return Fail(pem.error());
  // The BIO reads the text in place without copying it, so pem has to outlive bio.
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Fail(Failure("read certificate " + path));
  return cert;
}

inline Result<Key> ReadKey(const std::string& path) {
  auto pem = files::ReadFile(path, 1 << 20);
  if (!pem) return Fail(pem.error());
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return Fail(Failure("read key " + path));
  return key;
}

// Copies by length, since the memory belongs to the BIO and goes with it.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string CertPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

// The null cipher writes the private key unencrypted, so protecting the result is up to the
// caller.
inline std::string KeyPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

// SHA-1 of the certificate, 40 upper-case hexadecimal digits.
inline std::string Thumbprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // High half first: the byte 0xA7 becomes "A7".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Given a null output pointer, the i2d function allocates the buffer itself, which is why it is
// copied and then released with OPENSSL_free.
template <typename T, typename F>
Result<std::string> ToDER(T* value, F i2d) {
  unsigned char* der = nullptr;
  int n = i2d(value, &der);
  if (n <= 0) return Fail(Failure("encode"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The token of a granted TimeStampResp (DER).
inline Result<std::string> TokenOfResponse(std::string_view respDER) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(respDER.data());
  std::unique_ptr<TS_RESP, Deleter<TS_RESP_free>> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(respDER.size())));
  if (!resp) return Fail(Failure("read time-stamp response"));
  // RFC 3161 status 0 is granted and 1 is granted with modifications; only these two carry a
  // token.
  long status = ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(resp.get())));
  if (status != 0 && status != 1) return Fail("the time-stamp authority refused the request");
  // The token still belongs to resp, so it is encoded before resp goes out of scope and is not
  // freed here.
  PKCS7* token = TS_RESP_get_token(resp.get());
  if (!token) return Fail("the time-stamp response holds no token");
  return ToDER(token, i2d_PKCS7);
}

}  // namespace veltrin::csp::ossl
