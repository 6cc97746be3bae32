#include <gtest/gtest.h>

#include <vector>

#include "core/base64.hpp"
#include "core/device_token.hpp"
#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "core/temp_dir.hpp"

namespace veltrin {
namespace {

using base64::Encoding;

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string in;
    Encoding enc;
    bool ok;
    std::string out;
  };
  const Case cases[] = {
      {"", Encoding::Std, true, ""},
      {"Zm9v", Encoding::Std, true, "foo"},
      {"Zm8=", Encoding::Std, true, "fo"},
      {"Zg==", Encoding::Std, true, "f"},
      {"-_8=", Encoding::URL, true, "\xfb\xff"},
      {"Zm8", Encoding::RawStd, true, "fo"},
      {"-_8", Encoding::RawURL, true, "\xfb\xff"},
      {"Zm8", Encoding::Std, false, ""},   // padding missing
      {"Zh==", Encoding::Std, false, ""},  // stray bits in the last group
      {"Zm9=", Encoding::Std, false, ""},
      {"Zg=", Encoding::Std, false, ""},
      {"Zg===", Encoding::Std, false, ""},
      {"Zm9v=", Encoding::Std, false, ""},
      {"Zm 9v", Encoding::Std, false, ""},   // white space
      {"Zm9v\n", Encoding::Std, false, ""},  // line break
      {" Zm9v", Encoding::Std, false, ""},
      {"-_8=", Encoding::Std, false, ""},  // wrong alphabet
      {"+/8=", Encoding::URL, false, ""},
      {"Zm8=", Encoding::RawStd, false, ""},  // padding where there is none
      {"Zm8", Encoding::RawURL, true, "fo"},
      {"Zm9", Encoding::RawStd, false, ""},
      {"Zm9vYg==", Encoding::Std, true, "foob"},
      {"Zm9vYh==", Encoding::Std, false, ""},  // stray bits after whole groups
      {"Zm9vYmE=", Encoding::Std, true, "fooba"},
      {"Zm9vYmF=", Encoding::Std, false, ""},
      {"Zm9vYmFy", Encoding::Std, true, "foobar"},
      {"Zm9vYmFy====", Encoding::Std, false, ""},
      {"Zm9v=mFy", Encoding::Std, false, ""},  // padding inside
      {"====", Encoding::Std, false, ""},
      {"Zm9vYmE", Encoding::RawStd, true, "fooba"},
      {"Zm9vYmF", Encoding::RawStd, false, ""},
  };
  // Large texts take another decoder: after a megabyte of whole groups the
  // same endings are accepted and refused alike.
  std::string prefix, prefixBytes;
  for (int i = 0; i < (1 << 18) + 1; ++i) {
    prefix += "QUJD";
    prefixBytes += "ABC";
  }
  for (const auto& c : cases) {
    auto r = base64::Decode(c.in, c.enc);
    EXPECT_EQ(r.has_value(), c.ok) << c.in << " as " << static_cast<int>(c.enc);
    if (r && c.ok) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
    auto large = base64::Decode(prefix + std::string(c.in), c.enc);
    EXPECT_EQ(large.has_value(), c.ok) << "large, ending " << c.in << " as " << static_cast<int>(c.enc);
    if (large && c.ok) {
      EXPECT_TRUE(*large == prefixBytes + std::string(c.out)) << "large, ending " << c.in;
    }
  }
  EXPECT_FALSE(base64::Decode(prefix + "Q$JD", Encoding::Std)) << "a foreign character in a whole group";
  EXPECT_EQ(*base64::Decode("Zm9v\r\nYmFy\n", Encoding::Std, {.skipLineBreaks = true}), "foobar");
  EXPECT_FALSE(base64::Decode("Zm9v YmFy", Encoding::Std, {.skipLineBreaks = true}));

  EXPECT_EQ(base64::Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(base64::Encode("\xfb\xff", Encoding::RawURL), "-_8");
}

// A character outside the alphabet is refused wherever it stands and
// whatever the text's length: every byte from 0x80 to 0xFF and NUL, in each
// position of a whole group, of a padded last group and of an unpadded one,
// in a key-sized text and after a megabyte of whole groups.
TEST(Base64, RefusesEveryForeignByteInEveryPosition) {
  std::string bigPrefix;
  for (int i = 0; i < (1 << 18) + 1; ++i) bigPrefix += "QUJD";
  struct Shape {
    std::string text;  // canonical
    Encoding enc;
  };
  const Shape shapes[] = {
      {"f+PsXgO3t+ES", Encoding::Std},  // whole groups only
      {"f+PsXgO3tw==", Encoding::Std},  // last group of two characters
      {"f+PsXgO3t+E=", Encoding::Std},  // last group of three
      {"f-PsXgO3t-E", Encoding::RawURL}, {"f-PsXgO3tw", Encoding::RawURL},
      {"f_PsXgO3t_ES", Encoding::URL},   {"f+PsXgO3t+E", Encoding::RawStd},
  };
  std::vector<unsigned char> foreign = {0x00};
  for (int b = 0x80; b <= 0xFF; ++b) foreign.push_back(static_cast<unsigned char>(b));
  for (char c : std::string_view(" \t\r\n.*$@[`{~\x7f\x01")) foreign.push_back(static_cast<unsigned char>(c));
  for (const auto& shape : shapes) {
    ASSERT_TRUE(base64::Decode(shape.text, shape.enc)) << shape.text;
    const size_t body = shape.text.find('=') == std::string::npos ? shape.text.size() : shape.text.find('=');
    // Long texts take the same decoder: a few foreign bytes in each position
    // after a megabyte are enough there.
    const std::vector<unsigned char> someForeign = {0x00, 0x80, 0xC3, 0xFF, ' '};
    for (const std::string& prefix : {std::string(), bigPrefix}) {
      for (size_t pos = 0; pos < body; ++pos) {
        for (unsigned char b : prefix.empty() ? foreign : someForeign) {
          std::string text = prefix + shape.text;
          text[prefix.size() + pos] = static_cast<char>(b);
          EXPECT_FALSE(base64::Decode(text, shape.enc))
              << shape.text << " with byte " << int(b) << " at " << pos << (prefix.empty() ? "" : " after 1 MiB");
        }
      }
    }
  }
  // The text of the report: 0xFF inside a group that libsodium's table once
  // took for a digit.
  EXPECT_FALSE(base64::Decode("f\xFFPsXgO3t+ES", Encoding::Std));
  // The other alphabet's two characters are foreign too.
  EXPECT_FALSE(base64::Decode("f-PsXgO3t+ES", Encoding::Std));
  EXPECT_FALSE(base64::Decode("f+PsXgO3t-ES", Encoding::URL));
  EXPECT_FALSE(base64::Decode("f/PsXgO3t_E", Encoding::RawURL));
}

TEST(Base32, RFC4648VectorsAndStrictness) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "MY======"},
      {"fo", "MZXQ===="},
      {"foo", "MZXW6==="},
      {"foob", "MZXW6YQ="},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI======"},
  };
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(base32::Encode(raw), text);
    EXPECT_EQ(*base32::Decode(text), raw) << text;
  }
  EXPECT_EQ(base32::Encode("foob", false), "MZXW6YQ");
  EXPECT_EQ(*base32::Decode("MZXW6YQ", false), "foob");
  for (const char* bad : {"MZXW6YQ", "mzxw6===", "MZ======", "MZXW6YQ==", "MZXW 6==", "MZXW1==="}) {
    EXPECT_FALSE(base32::Decode(bad)) << bad;
  }
  EXPECT_FALSE(base32::Decode("MZXW6YQ=", false));

  const std::string id = random::Base32ID();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
  EXPECT_EQ(base32::Decode(id, false)->size(), 16u);
}

TEST(Encoding, HexSHA256AndRandom) {
  EXPECT_EQ(hex::Encode(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(*hex::Decode("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(hex::Decode("0g"));
  EXPECT_FALSE(hex::Decode("abc"));
  EXPECT_TRUE(hex::IsLower("00ff", 4));
  EXPECT_FALSE(hex::IsLower("00FF", 4));

  EXPECT_EQ(sha256::Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256::Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  sha256::Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(sha256::ToHex(h.Finish()), sha256::Hex("abc"));
  testing::TempDir dir;
  auto fileDigest = sha256::File(dir.Write("f", "abc"));
  ASSERT_TRUE(fileDigest);
  EXPECT_EQ(*fileDigest, sha256::Sum("abc"));
  EXPECT_TRUE(errors::Is(sha256::File(dir / "missing").error(), errors::ErrNotExist));

  EXPECT_EQ(random::Bytes(32).size(), 32u);
  EXPECT_NE(random::Bytes(32), random::Bytes(32));
  EXPECT_TRUE(hex::IsLower(random::Hex(16), 32));
}

TEST(Encoding, DeviceTokenIs64LowerCaseHexDigits) {
  const std::string good = sha256::Hex("seed");
  struct Case {
    std::string token;
    bool valid;
  } cases[] = {
      {good, true},
      {std::string(64, '0'), true},
      {good.substr(1), false},        // 63
      {good + "a", false},            // 65
      {"A" + good.substr(1), false},  // upper case
      {"g" + good.substr(1), false},  // not hexadecimal
      {" " + good.substr(1), false},
      {good.substr(0, 62) + "\xc3\xa9", false},  // a two-byte character, 64 bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidDeviceToken(c.token), c.valid) << c.token;
}

}  // namespace
}  // namespace veltrin
