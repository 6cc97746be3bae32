// cryptcp stand-in: detached CAdES signing and checking over OpenSSL CMS,
// with RFC 3161 time stamps for the long form. It accepts exactly the
// argument lists the signature provider uses; the last line of every run is
// "[ErrorCode: 0x%08X]".
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/cms.h>
#include <openssl/sha.h>
#include <openssl/x509_vfy.h>

#include "core/base64.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "net/client.hpp"
#include "tools/csp/csp.hpp"
#include "tools/csp/ossl.hpp"

namespace veltrin::csp {
namespace {

using CMS = std::unique_ptr<CMS_ContentInfo, ossl::Deleter<CMS_ContentInfo_free>>;
using Store = std::unique_ptr<X509_STORE, ossl::Deleter<X509_STORE_free>>;

// One parsed command line. A field that a form does not set keeps its default, which is why the
// verify forms name no kind.
struct Call {
  enum Kind { kSign, kVerify } kind = kVerify;
  std::string thumbprint, tsa, data, out, signature;
  bool der = false, stampChainCheck = false, longType = false, noChain = false, noCAdES = false;
};

// One of the accepted argument lists, or nullopt. "*" marks a value.
std::optional<Call> ParseArgs(const std::vector<std::string>& a) {
  auto matches = [&](std::initializer_list<const char*> shape) {
    // Comparing the sizes first keeps a[i] in range and rules out a match on a mere prefix.
    if (a.size() != shape.size()) return false;
    std::size_t i = 0;
    for (const char* s : shape) {
      if (std::string_view(s) != "*" && a[i] != s) return false;
      ++i;
    }
    return true;
  };
  Call c;
  if (matches({"-sign", "-detached", "-cadesbes", "-der", "-cert", "-strict", "-umy", "-1", "-errchain", "-thumbprint",
               "*", "*", "*"})) {
    // Positions count from 0: "-thumbprint" is at 9, so its value is at 10, followed by the data
    // and output paths.
    c = {.kind = Call::kSign, .thumbprint = a[10], .data = a[11], .out = a[12], .der = true};
  } else if (matches({"-sign", "-detached", "-xlongtype1", "-cadestsa", "*", "-stampchaincheck", "-cert", "-strict",
                      "-umy", "-1", "-errchain", "-thumbprint", "*", "*", "*"})) {
    // der stays false here, so Sign writes the long form as base64 text.
    c = {.kind = Call::kSign, .thumbprint = a[12], .tsa = a[4], .data = a[13], .out = a[14], .stampChainCheck = true};
  } else if (matches({"-verify", "-detached", "-verall", "-errchain", "*", "*"})) {
    c = {.data = a[4], .signature = a[5]};
  } else if (matches({"-verify", "-detached", "-verall", "-errchain", "-nonet", "*", "*"})) {
    // "-nonet" sets no field, because Verify opens no connection in either case.
    c = {.data = a[5], .signature = a[6]};
  } else if (matches({"-verify", "-detached", "-verall", "-nochain", "-nocades", "-nonet", "*", "*"})) {
    c = {.data = a[6], .signature = a[7], .noChain = true, .noCAdES = true};
  } else if (matches({"-verify", "-detached", "-verall", "-xlongtype1", "*", "*"})) {
    c = {.data = a[4], .signature = a[5], .longType = true};
  } else {
    return std::nullopt;
  }
  return c;
}

// Builds the trust anchors afresh for each check. Files that do not parse are skipped, and a
// missing folder gives an empty store, under which no chain verifies. The store takes its own
// reference to each certificate, so cert may go at the end of the pass.
Store TrustedStore(const std::string& home) {
  Store store(X509_STORE_new());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(home + "/trusted", ec)) {
    if (e.path().extension() != ".pem") continue;
    if (auto cert = ossl::ReadCert(e.path().string())) X509_STORE_add_cert(store.get(), cert->get());
  }
  return store;
}

// The chain of `cert` to trusted/ now: 0 or the failure code.
uint32_t CheckChain(const std::string& home, X509* cert, STACK_OF(X509) * untrusted) {
  // Declared before ctx so that it is destroyed after it: the context only borrows the store.
  Store store = TrustedStore(home);
  std::unique_ptr<X509_STORE_CTX, ossl::Deleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted);
  if (X509_verify_cert(ctx.get()) == 1) return code::kOK;
  // A certificate past its end date gives kExpired, a self-signed one outside trusted/ gives
  // kUntrustedRoot, and one whose issuer cannot be found falls to kChaining.
  switch (X509_STORE_CTX_get_error(ctx.get())) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return code::kExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return code::kUntrustedRoot;
    default: return code::kChaining;
  }
}

std::string Sha256(const unsigned char* p, std::size_t n) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(p, n, md);
  // These are 32 raw bytes, not hex. The explicit length keeps zero bytes inside the string.
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// The returned pointer belongs to cms and is valid only while cms lives. No signer and several
// signers both give null.
CMS_SignerInfo* OnlySigner(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
  if (!signers || sk_CMS_SignerInfo_num(signers) != 1) return nullptr;
  return sk_CMS_SignerInfo_value(signers, 0);
}

// A time stamp covers the signature value, not the document. Sign and Verify both take the digest
// from here, so the imprint they compare is built the same way.
std::string SignatureDigest(CMS_SignerInfo* si) {
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  return Sha256(ASN1_STRING_get0_data(value), static_cast<std::size_t>(ASN1_STRING_length(value)));
}

// Whether the token over the signature value verifies and chains to trusted/.
bool TokenValid(const std::string& home, const std::string& tokenDER, const std::string& digest) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(tokenDER.data());
  std::unique_ptr<PKCS7, ossl::Deleter<PKCS7_free>> token(d2i_PKCS7(nullptr, &p, static_cast<long>(tokenDER.size())));
  if (!token) return false;
  std::unique_ptr<TS_VERIFY_CTX, ossl::Deleter<TS_VERIFY_CTX_free>> v(TS_VERIFY_CTX_new());
  // The imprint flag ties the token to the given digest, and the signature flag also checks the
  // signer's chain against the store set below.
  TS_VERIFY_CTX_set_flags(v.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_IMPRINT);
  // The verify context frees its store, hence release(): keeping ownership here would free it
  // twice.
  TS_VERIFY_CTX_set_store(v.get(), TrustedStore(home).release());
  // The context also takes over this buffer and frees it with OpenSSL's allocator, so it must not
  // point into digest.
  auto* imprint = static_cast<unsigned char*>(OPENSSL_malloc(digest.size()));
  std::memcpy(imprint, digest.data(), digest.size());
  TS_VERIFY_CTX_set_imprint(v.get(), imprint, static_cast<long>(digest.size()));
  bool ok = TS_RESP_verify_token(v.get(), token.get()) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, which would otherwise mix
  // with those of a later failure.
  ERR_clear_error();
  return ok;
}

Result<std::string> FetchToken(const std::string& url, const std::string& digest) {
  auto query = TimeStampQuery(digest);
  if (!query) return query;
  auto client = net::Client::New({.proxyFromEnvironment = false});
  if (!client) return Fail(client.error());
  auto resp = client->Do(Context::Background(), {.method = "POST",
                                                 .url = url,
                                                 .headers = {{"Content-Type", "application/timestamp-query"}},
                                                 .body = *query,
                                                 .timeout = std::chrono::seconds(30),
                                                 .bodyLimit = 1 << 20});
  if (!resp) return Fail(resp.error());
  // TsaServer answers 400 when Respond fails; that ends here as an error, which Sign turns into
  // kTSAUnreachable.
  if (resp->status != 200) return Fail(fmt::format("time-stamp authority: HTTP {}", resp->status));
  return ossl::TokenOfResponse(resp->body);
}

uint32_t Sign(const std::string& home, const Call& c, const Forced& forced) {
  auto cert = ossl::ReadCert(home + "/uMy/" + c.thumbprint + ".pem");
  auto key = ossl::ReadKey(home + "/uMy/" + c.thumbprint + ".key");
  // A certificate issued with --no-key has no .key file, so it is reported the same way as a
  // missing certificate.
  if (!cert || !key) return code::kNoCertificate;
  // No untrusted certificates are passed, so every issuer up to the root has to be in trusted/.
  if (uint32_t chain = CheckChain(home, cert->get(), nullptr); chain != 0) return chain;
  ossl::Bio data(BIO_new_file(c.data.c_str(), "rb"));
  if (!data) return 0x80070002;  // file not found
  // CMS_DETACHED leaves the content out, CMS_BINARY stops line-end translation from changing the
  // hashed bytes, and CMS_CADES adds the signing-certificate attribute that Verify looks for.
  CMS cms(CMS_sign(cert->get(), key->get(), nullptr, data.get(), CMS_DETACHED | CMS_BINARY | CMS_CADES));
  if (!cms) {
    std::fprintf(stderr, "%s\n", ossl::Failure("sign").Text().c_str());
    return code::kBadSignature;
  }
  // The stamp can only be fetched once the signature value exists. It goes in as an unsigned
  // attribute, so adding it does not alter the signed bytes.
  if (!c.tsa.empty()) {
    CMS_SignerInfo* si = OnlySigner(cms.get());
    const std::string digest = SignatureDigest(si);
    auto token = FetchToken(c.tsa, digest);
    if (!token) {
      std::fprintf(stderr, "time stamp: %s\n", token.error().Text().c_str());
      return code::kTSAUnreachable;
    }
    if (c.stampChainCheck && !TokenValid(home, *token, digest)) return code::kLongCheckFailed;
    // The token's DER is itself a SEQUENCE and is stored under that type, so Verify can hand the
    // same bytes to TokenValid.
    if (!CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token->data(),
                                       static_cast<int>(token->size()))) {
      return code::kBadSignature;
    }
  }
  auto der = ossl::ToDER(cms.get(), i2d_CMS_ContentInfo);
  if (!der) return code::kBadSignature;
  std::string out = *der;
  // A rule's base64 setting turns even the -der form into text. Lines are 64 characters: 100 bytes
  // of DER give 136 characters, written as 64, 64 and 8, each ended by CRLF.
  if (!c.der || forced.base64) {
    std::string b64 = base64::Encode(*der);
    out.clear();
    for (std::size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  }
  // The output file is opened only after all the steps above have succeeded, so a failed signing
  // leaves no partial result.
  auto file = files::CreateExclusive(c.out, 0600);
  if (!file || !file->Write(out) || !file->Close()) return 0x80070005;  // access denied
  return code::kOK;
}

uint32_t Verify(const std::string& home, const Call& c) {
  auto raw = files::ReadFile(c.signature, 32 << 20);
  if (!raw) return code::kBadSignature;
  std::string der = *raw;
  // DER of a CMS structure starts with the SEQUENCE tag 0x30. The base64 form of such a byte
  // starts with "M", so the first byte is enough to tell the two apart.
  if (der.empty() || static_cast<unsigned char>(der[0]) != 0x30) {
    std::string_view t = *raw;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    auto decoded = base64::Decode(t, base64::Encoding::Std, {.skipLineBreaks = true});
    if (!decoded) return code::kBadSignature;
    der = std::move(*decoded);
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it parsed, so a p short of the end means trailing bytes, which are
  // refused.
  if (!cms || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size() ||
      OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || !CMS_is_detached(cms.get())) {
    return code::kBadSignature;
  }
  CMS_SignerInfo* si = OnlySigner(cms.get());
  if (!si) return code::kBadSignature;
  ossl::Bio data(BIO_new_file(c.data.c_str(), "rb"));
  // An unreadable data file gives the same code as altered content.
  if (!data) return code::kHashMismatch;
  // Only the digest and the signature are checked here, with the signer's certificate taken from
  // the signature itself. The chain is left to CheckChain, which has its own codes for expiry and
  // trust.
  if (CMS_verify(cms.get(), nullptr, nullptr, data.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    ERR_clear_error();
    return code::kHashMismatch;
  }
  // Either version of the signing-certificate attribute will do.
  if (!c.noCAdES && CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2, -1) < 0 &&
      CMS_signed_get_attr_by_NID(si, NID_id_smime_aa_signingCertificate, -1) < 0) {
    return code::kNoCAdES;
  }
  if (!c.noChain) {
    X509* signer = nullptr;
    // Yields the certificate that CMS_verify matched to the signer. It is borrowed from cms and
    // must not be freed.
    CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
    if (!signer) return code::kChaining;
    // CMS_get1_certs hands over a new stack with its own references, so both are freed. The
    // certificates only help to build the path; none becomes an anchor by being embedded.
    std::unique_ptr<STACK_OF(X509), ossl::Deleter<[](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }>> certs(
        CMS_get1_certs(cms.get()));
    if (uint32_t chain = CheckChain(home, signer, certs.get()); chain != 0) return chain;
  }
  if (c.longType) {
    int idx = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    if (idx < 0) return code::kLongCheckFailed;
    ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, idx), 0);
    if (!value || value->type != V_ASN1_SEQUENCE) return code::kLongCheckFailed;
    std::string token(reinterpret_cast<const char*>(value->value.sequence->data),
                      static_cast<std::size_t>(value->value.sequence->length));
    // The digest is recomputed from this signature, so a token taken from another signature fails
    // on its imprint.
    if (!TokenValid(home, token, SignatureDigest(si))) return code::kLongCheckFailed;
  }
  return code::kOK;
}

}  // namespace
}  // namespace veltrin::csp

int main(int argc, char** argv) {
  using namespace veltrin::csp;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string home = Home();
  Forced forced = Begin(home, "cryptcp", args);
  auto call = ParseArgs(args);
  // Writes the rule's text in place of a real signature. This comes before the hasCode test, so a
  // rule with both leaves the file behind and still reports its forced code.
  if (call && call->kind == Call::kSign && !forced.signatureText.empty()) {
    auto file = veltrin::files::CreateExclusive(call->out, 0600);
    bool written = file && file->Write(forced.signatureText) && file->Close();
    return Finish(written ? code::kOK : 0x80070005, forced);
  }
  if (forced.hasCode) return Finish(0, forced);
  if (!call) {
    std::fputs("cryptcp: unsupported arguments\n", stdout);
    // An empty Forced drops the rule's output and exit settings, and the status is 1 whatever
    // Finish returns.
    Finish(code::kBadArguments, Forced{});
    return 1;
  }
  uint32_t result = call->kind == Call::kSign ? Sign(home, *call, forced) : Verify(home, *call);
  // forced still applies after a real run, so a rule can add output or a hold to a true result.
  return Finish(result, forced);
}
