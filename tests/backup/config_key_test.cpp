/*
 * Checks how a setup key pasted by a person is decoded and how the file holding the cipher key is
 * read. Helpers build key text from the inside out: JSON is padded, enciphered, base64-encoded,
 * put behind the IV and base64-encoded again. The refusal cases start from arbitrary bytes at one
 * of those layers and must end in one and the same error text. The file test works in a temporary
 * folder and passes its own user id as the required owner, so it needs no root.
 */
#include "backup/config_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/build_settings.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::backup {
namespace {

const std::string kKey = "0123456789abcdefghijABCDEFGHIJ01";  // 32 letters and digits
// Sixteen bytes, one AES block. The decoder finds the IV at the front of the outer base64 layer,
// so its length must not change.
const std::string kIV = "iv-iv-iv-iv-iv-!";

// AES-256-CBC without padding of `data` (whose length is a multiple of 16).
std::string encipher(const std::string& data, const std::string& key = kKey) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(kIV.data()));
  // Padding stays with the caller. Left on, OpenSSL would append a valid block of its own, and a
  // wrong padding byte could not be produced.
  EVP_CIPHER_CTX_set_padding(c, 0);
  // One spare block, because OpenSSL may write up to a block more than it was given; the resize
  // below cuts the text to what was written.
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string pkcs7(std::string s) {
  // The count lies between 1 and 16. A 30-byte text gets two bytes of 0x02, a 32-byte text gets a
  // whole extra block of sixteen bytes of 0x10.
  const size_t n = 16 - s.size() % 16;
  return s + std::string(n, static_cast<char>(n));
}

// The key text around `inner` (the inner value's decoded bytes).
std::string wrap(const std::string& inner) { return base64::Encode(kIV + base64::Encode(inner)); }
std::string keyFor(const std::string& json) { return wrap(encipher(pkcs7(json))); }

TEST(DecodeConfigKey, Accepts) {
  const std::string suffix(settings::WebDomainSuffix());
  // White space around the key is trimmed and the unknown field "extra" is ignored. The bare name
  // "lab" becomes an HTTPS address with the built-in domain suffix.
  auto got = DecodeConfigKey(" \r\n" + keyFor(R"({"domain":"lab","key":" code ","extra":1})") + "\n\t ", kKey);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->server, "https://lab" + suffix);
  // The code keeps its own spaces; the blank code among the refusals below is turned down, not
  // trimmed into something else.
  EXPECT_EQ(got->accessCode, " code ");
  auto port = DecodeConfigKey(keyFor(R"({"domain":"https://lab.example.org:8443/","key":"c"})"), kKey);
  ASSERT_TRUE(port);
  // A full address keeps its port and loses the trailing slash.
  EXPECT_EQ(port->server, "https://lab.example.org:8443");
}

TEST(DecodeConfigKey, RefusesWithOneText) {
  const std::string good = keyFor(R"({"domain":"lab","key":"c"})");
  std::string badPad = encipher(std::string(R"({"domain":"lab","key":"c"})") + std::string(5, '\x06'));
  // Runs from the outer layer inwards: length, white space, missing ciphertext, block size, inner
  // base64, padding, then the meaning of the JSON. The first entry is one byte above the 16,384
  // that are still decoded.
  const std::string cases[] = {
      std::string(16385, 'A'),
      good.substr(0, 10) + " " + good.substr(10),  // white space inside
      base64::Encode(kIV),                         // exactly 16 bytes
      wrap(std::string(15, 'x')),                  // inner not a multiple of 16
      wrap(std::string(33, 'x')),
      base64::Encode(kIV + "@@@@"),                   // inner not base64
      wrap(badPad),                                   // padding bytes differ
      wrap(encipher(std::string(32, '\0'))),          // padding byte 0
      wrap(encipher(std::string(31, 'x') + '\x11')),  // padding byte 17
      keyFor(R"({"domain":"lab","key":"   "})"),
      keyFor(R"({"domain":"http://lab.example.org","key":"c"})"),
      keyFor(R"({"domain":"https://lab.example.org/x","key":"c"})"),
      keyFor(R"(["lab","c"])"),
      keyFor("not json"),
      wrap(encipher(pkcs7(R"({"domain":"lab","key":"c"})"), "ffffffffffffffffffffffffffffffff")),
  };
  for (const auto& k : cases) {
    auto got = DecodeConfigKey(k, kKey);
    ASSERT_FALSE(got) << k.substr(0, 60);
    EXPECT_EQ(got.error().Text(), "некорректный ключ конфигурации Harbrix Sync");
    // The shared error value stays recognisable, so callers can test for it without comparing
    // text.
    EXPECT_TRUE(errors::Is(got.error(), errConfigKey));
    // The person pasted a setup key: that is what they are told of.
    EXPECT_EQ(errors::UserText(got.error()),
              "ключ установки Harbrix недействителен. Скопируйте ключ установки заново из Veltrin на сервере "
              "лаборатории и вставьте его целиком.");
  }
  // A key of 16,384 bytes after trimming is decoded (and refused only for what it holds).
  EXPECT_FALSE(DecodeConfigKey(std::string(16384, 'A'), kKey));
}

TEST(ConfigKeyFile, OnlyAPrivateRootFile) {
  fakes::TempDir dir;
  // The owner is a parameter, which lets the current user stand where root would be.
  const uid_t me = ::geteuid();
  std::string path = dir.WriteFile("harbrix-config.key", kKey + "\n");
  ::chmod(path.c_str(), 0640);
  // Mode 0640 passes, since group members may read; 0660 further down is refused because they
  // could write. One newline at the end of the file is dropped.
  auto got = readConfigKeyFile(path, me);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kKey);

  auto missing = readConfigKeyFile((dir.path() / "none.key").string(), me);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("none.key"), std::string::npos);

  // The file belongs to the current user, so asking for the next user id must fail, and the
  // message has to name the path.
  auto other = readConfigKeyFile(path, me + 1);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find(path), std::string::npos);

  ::chmod(path.c_str(), 0660);
  EXPECT_FALSE(readConfigKeyFile(path, me));
  ::chmod(path.c_str(), 0600);

  // Each content misses the form by one thing: a second newline, 31 characters, 33 characters, or
  // a dash as the 32nd.
  for (const std::string& content : {kKey + "\n\n", kKey.substr(1), kKey + "x", kKey.substr(0, 31) + "-"}) {
    std::string p = dir.WriteFile("bad.key", content);
    auto bad = readConfigKeyFile(p, me);
    ASSERT_FALSE(bad) << content;
    EXPECT_EQ(bad.error().Text().find(kKey.substr(0, 8)), std::string::npos) << "the key never shows";
  }
}

}  // namespace
}  // namespace veltrin::backup
