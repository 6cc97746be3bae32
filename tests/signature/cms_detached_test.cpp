#include "signature/cms_detached.hpp"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "signature/der.hpp"

namespace veltrin::signature {
namespace {

// A key and a self-signed certificate with a subject key identifier.
struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

Signer MakeSigner(const char* cn) {
  Signer s;
  s.key.reset(EVP_EC_gen("P-256"));
  s.cert.reset(X509_new());
  X509* c = s.cert.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c, name);
  X509_set_pubkey(c, s.key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
  X509_EXTENSION* ski = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash");
  X509_add_ext(c, ski, -1);
  X509_EXTENSION_free(ski);
  X509_sign(c, s.key.get(), EVP_sha256());
  return s;
}

std::string CertDER(const Signer& s) {
  unsigned char* out = nullptr;
  int n = i2d_X509(s.cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// A CMS signature of a small document by each of `signers`.
std::string Sign(const std::vector<const Signer*>& signers, unsigned flags) {
  const std::string doc = "protocol scan";
  BIO* data = BIO_new_mem_buf(doc.data(), static_cast<int>(doc.size()));
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags | CMS_PARTIAL | CMS_BINARY);
  for (const Signer* s : signers) {
    EXPECT_NE(CMS_add1_signer(cms, s->cert.get(), s->key.get(), EVP_sha256(), flags), nullptr);
  }
  EXPECT_EQ(CMS_final(cms, data, nullptr, flags | CMS_BINARY), 1);
  unsigned char* out = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  return der;
}

// DER building and taking apart, to edit fixtures element by element.
std::string Tlv(std::string_view tag, std::string_view content) {
  std::string out(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  out += content;
  return out;
}

std::vector<std::string> Children(std::string_view content) {
  std::vector<std::string> out;
  while (!content.empty()) {
    auto e = der::TakeAny(content);
    if (!e) ADD_FAILURE() << "not DER";
    if (!e) break;
    out.emplace_back(e->full);
  }
  return out;
}

std::string Concat(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// SignedData's elements and its (first) SignerInfo's elements.
struct Parts {
  std::string type;
  std::vector<std::string> signedData;
  std::vector<std::string> signerInfo;

  explicit Parts(std::string_view der) {
    auto info = Children(der::Peek(der)->content);
    type = info[0];
    signedData = Children(der::Peek(der::Peek(info[1])->content)->content);
    signerInfo = Children(der::Peek(der::Peek(signedData.back())->content)->content);
  }
  std::string Join() const {
    auto sd = signedData;
    sd.back() = Tlv("\x31", Tlv("\x30", Concat(signerInfo)));
    return Tlv("\x30", type + Tlv("\xA0", Tlv("\x30", Concat(sd))));
  }
};

const std::string kAttribute = Tlv("\x30", Tlv("\x06", "\x2A\x03") + Tlv("\x31", Tlv("\x04", "stamp")));

class CmsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    alice_ = new Signer(MakeSigner("Alice"));
    bob_ = new Signer(MakeSigner("Bob"));
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
  }
  static std::string Detached(unsigned flags = 0) { return Sign({alice_}, flags | CMS_DETACHED); }

  static Signer* alice_;
  static Signer* bob_;
};
Signer* CmsTest::alice_ = nullptr;
Signer* CmsTest::bob_ = nullptr;

std::string ErrText(const veltrin::Status& s) { return s ? "" : s.error().Text(); }
template <typename T>
std::string ErrText(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

TEST(DerTest, StrictLengthsAndTags) {
  const std::string long128 = std::string("\x04\x81\x80", 3) + std::string(128, 'x');
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {std::string("\x04\x00", 2), true},
      {long128, true},
      {std::string("\x04\x81\x05", 3) + "12345", false},                    // fits the short form
      {std::string("\x04\x82\x00\x80", 4) + std::string(128, 'x'), false},  // leading zero byte
      {std::string("\x30\x80\x00\x00", 4), false},                          // indefinite
      {std::string("\x04\x85\x00\x00\x00\x00\x01", 7) + "x", false},        // five length bytes
      {std::string("\x04\x05", 2) + "1234", false},                         // beyond the input
      {std::string("\x9F\x1F\x00", 3), true},                               // tag 31, high form
      {std::string("\x9F\x1E\x00", 3), false},                              // tag 30 in the high form
      {std::string("\x9F\x80\x1F\x00", 4), false},                          // leading zero digit
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(der::Peek(c.in).has_value(), c.ok) << ::testing::PrintToString(c.in);
  EXPECT_EQ(der::Peek(long128)->content.size(), 128u);

  std::string_view in = std::string_view("\x02\x01\x05\x04\x00", 5);
  EXPECT_FALSE(der::Take(in, der::Class::kUniversal, der::kOctetString, false));
  EXPECT_EQ(in.size(), 5u) << "a failed take leaves the input";
  EXPECT_TRUE(der::Take(in, der::Class::kUniversal, der::kInteger, false));
  EXPECT_EQ(in.size(), 2u);
}

TEST_F(CmsTest, ReadsDetachedSignaturesAsDERAndBase64) {
  const std::string der = Detached();
  ASSERT_EQ(Parts(der).Join(), der);
  auto read = readDetached(der);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->der, der);
  EXPECT_EQ(read->Element(read->identity.signer[0]), std::string_view("\x02\x01\x01", 3));
  EXPECT_EQ(read->Element(read->identity.container[1]), Parts(der).signedData[2]);

  auto ski = DetachedDER(Detached(CMS_USE_KEYID));
  EXPECT_TRUE(ski) << ErrText(ski);

  std::string b64 = base64::Encode(der), lines = "\r\n ";
  for (size_t at = 0; at < b64.size(); at += 64) lines += b64.substr(at, 64) + "\r\n";
  auto fromText = DetachedDER(lines);
  ASSERT_TRUE(fromText) << ErrText(fromText);
  EXPECT_EQ(*fromText, der);

  // A signature whose Base64 form ends in padding, so that its loss shows.
  Parts parts(der);
  std::string padded;
  for (size_t k = 1; k <= 3 && padded.empty(); ++k) {
    parts.signerInfo.resize(6);
    parts.signerInfo.push_back(
        Tlv("\xA1", Tlv("\x30", Tlv("\x06", "\x2A\x03") + Tlv("\x31", Tlv("\x04", std::string(k, 'p'))))));
    if (parts.Join().size() % 3 != 0) padded = base64::Encode(parts.Join());
  }
  ASSERT_TRUE(DetachedDER(padded));
  std::string blank = lines;
  blank.insert(20, " ");
  std::string unpadded = padded.substr(0, padded.find('='));
  const std::string armoured = "-----BEGIN CMS-----\n" + lines + "-----END CMS-----\n";
  for (const std::string& bad : {blank, unpadded, armoured, der + '\0', std::string(), std::string(" \r\n"),
                                 std::string(kMaxSignatureInput + 1, 'A')}) {
    EXPECT_EQ(ErrText(readDetached(bad)), "не удалось прочитать отсоединённую подпись CMS") << bad.substr(0, 40);
  }
}

TEST_F(CmsTest, RefusesWhatIsNotOneDetachedSigner) {
  const std::string der = Detached();
  Parts parts(der);

  std::string indefinite = der;
  {
    // The outer length in its indefinite form, closed by end-of-contents.
    auto outer = der::Peek(der);
    indefinite = std::string("\x30\x80", 2) + std::string(outer->content) + std::string("\0\0", 2);
  }
  Parts longVersion = parts;
  longVersion.signerInfo[0] = std::string("\x02\x81\x01\x01", 4);
  Parts emptySet = parts;
  emptySet.signerInfo.push_back(Tlv("\xA1", Tlv("\x30", Tlv("\x06", "\x2A\x03") + Tlv("\x31", ""))));
  Parts twoAttrSets = parts;
  twoAttrSets.signerInfo.push_back(Tlv("\xA1", kAttribute));
  twoAttrSets.signerInfo.push_back(Tlv("\xA1", kAttribute));
  Parts noSigners = parts;

  const std::string malformed = "не удалось прочитать отсоединённую подпись CMS";
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  } cases[] = {
      {"indefinite length", indefinite, malformed},
      {"long form that fits the short one", longVersion.Join(), malformed},
      {"empty SET in unsignedAttrs", emptySet.Join(), malformed},
      {"two unsignedAttrs", twoAttrSets.Join(), malformed},
      {"no signed attributes", Detached(CMS_NOATTR), malformed},
      {"embedded content", Sign({alice_}, 0), "принимается только отсоединённая подпись без содержимого документа"},
      {"two signers", Sign({alice_, bob_}, CMS_DETACHED), "подпись должна содержать ровно одного подписанта"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(readDetached(c.in)), c.want) << c.name;
}

TEST_F(CmsTest, SameSignerAllowsAdditionsOnly) {
  const std::string before = Detached(CMS_NOCERTS);
  const Parts parts(before);

  Parts added = parts;
  added.signedData[0] = std::string("\x02\x01\x05", 3);  // version raised
  added.signedData.insert(added.signedData.end() - 1, Tlv("\xA0", CertDER(*alice_)));
  added.signedData.insert(added.signedData.end() - 1, Tlv("\xA1", Tlv("\x30", "")));
  added.signerInfo.push_back(Tlv("\xA1", kAttribute));

  Parts reordered = parts;
  {
    auto attrs = Children(der::Peek(parts.signerInfo[3])->content);
    ASSERT_GE(attrs.size(), 2u);
    std::swap(attrs[0], attrs[1]);
    reordered.signerInfo[3] = Tlv("\xA0", Concat(attrs));
  }
  Parts digestParams = parts;
  {
    auto algs = Children(der::Peek(parts.signedData[1])->content);
    algs[0] = Tlv("\x30", Children(der::Peek(algs[0])->content)[0] + std::string("\x05\x00", 2));
    digestParams.signedData[1] = Tlv("\x31", Concat(algs));
  }
  Parts otherSignature = parts;
  otherSignature.signerInfo[5] = Tlv("\x04", "another signature value");

  const std::string signer = "криптосервис изменил данные подписанта или исходную подпись";
  struct Case {
    std::string name;
    std::string after;
    std::string want;
  } cases[] = {
      {"same", before, ""},
      {"additions and a new version", added.Join(), ""},
      {"as Base64", base64::Encode(added.Join()), ""},
      {"signed attributes reordered", reordered.Join(), signer},
      {"another signature value", otherSignature.Join(), signer},
      {"another signer", Sign({bob_}, CMS_DETACHED | CMS_NOCERTS), signer},
      {"digest parameters", digestParams.Join(), "криптосервис изменил неизменяемые поля контейнера подписи"},
      {"not a signature", "x", "не удалось прочитать отсоединённую подпись CMS"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(SameDetachedSigner(before, c.after)), c.want) << c.name;
  EXPECT_EQ(ErrText(SameDetachedSigner("", before)), "не удалось прочитать отсоединённую подпись CMS");
}

}  // namespace
}  // namespace veltrin::signature
