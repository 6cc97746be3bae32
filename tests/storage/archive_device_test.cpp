/*
 * Checks how the archive computer's identity is kept: a seed stored in the profile yields a
 * separate token for every server address. Tests prepare or inspect the seed file, build an app
 * over the same profile root and ask for a token through AppTestPeer. A missing seed is created on
 * first use and one stored in the clear is replaced by its protected form, but a damaged or
 * unreadable one is reported and left untouched. The last test covers the cleaning of the computer
 * name.
 */
#include "storage/archive_device.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "fakes/app_test_peer.hpp"
#include "storage_fixture.hpp"

namespace veltrin::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// HMAC-SHA256 over the label and "https://lab.example" keyed by the seed
// above, computed with another tool: tokens depend on the label, which must
// never change.
constexpr std::string_view kGoldenToken = "bd094ef4b122760860db5c00966d9aebe4d50eda6df91560daf97deda1e4c91c";

// The using lines make the fixture members public here, because the lambdas in
// DamagedSeedsAreNeverReplaced reach them from outside through a DeviceTest reference.
class DeviceTest : public StorageTest {
 public:
  using StorageTest::Protector;
  using StorageTest::tmp_;
  std::string seedFile() const { return root() + "/archive-device.json"; }
  std::string token(App& app, std::string_view server) {
    auto d = AppTestPeer(app).archiveDevice(server);
    EXPECT_TRUE(d) << d.error().Text();
    return d ? d->Token : "";
  }
  // An empty result means that the call succeeded, so comparing with a message also proves that it
  // failed.
  std::string errorOf(App& app) {
    auto d = AppTestPeer(app).archiveDevice("https://lab.example");
    return d ? "" : d.error().Text();
  }
};

TEST_F(DeviceTest, TokensPerServer) {
  auto app = MakeApp();
  // The first request creates the seed file. The token is 32 bytes of HMAC-SHA256 written as 64
  // hex characters, and the case of the host name must not change it.
  const std::string first = token(*app, "https://lab.example");
  ASSERT_TRUE(fs::exists(seedFile()));
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(token(*app, "https://LAB.example"), first);
  EXPECT_NE(token(*app, "https://other.example"), first);
  // The seed is stored protected, never in the clear.
  std::string stored;
  ASSERT_TRUE(json::Unmarshal(testing::TempDir::Read(seedFile()), stored));
  // A clear seed would be exactly 64 hex characters, so another length that still decodes as
  // Base64 points to the protected form.
  EXPECT_NE(stored.size(), 64u);
  EXPECT_TRUE(base64::Decode(stored));
  // Another computer cannot open it, and the file stays as it was.
  auto elsewhere = MakeApp("combined", "other-pc");
  EXPECT_EQ(errorOf(*elsewhere), "привязка архивного компьютера повреждена");
  std::string after;
  ASSERT_TRUE(json::Unmarshal(testing::TempDir::Read(seedFile()), after));
  EXPECT_EQ(after, stored);
}

TEST_F(DeviceTest, ClearSeedKeepsItsTokensAndIsProtected) {
  WriteSettings("{}");
  tmp_.Write("profile/archive-device.json", "\"" + std::string(kSeedHex) + "\"");
  auto app = MakeApp();
  EXPECT_EQ(token(*app, "https://lab.example"), kGoldenToken);
  std::string stored;
  ASSERT_TRUE(json::Unmarshal(testing::TempDir::Read(seedFile()), stored));
  EXPECT_NE(stored, kSeedHex);
  // By now the file holds the protected seed, so the same token shows that the conversion kept its
  // value.
  EXPECT_EQ(token(*app, "https://Lab.Example"), kGoldenToken);
}

// Replacing a damaged seed would silently change every token, so each case must end in an error
// with the file as it was.
TEST_F(DeviceTest, DamagedSeedsAreNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(DeviceTest&)> make;
    const char* error;
  } cases[] = {
      {"upper-case hex in the clear",
       [](DeviceTest& t) { t.tmp_.Write("profile/archive-device.json", "\"" + std::string(63, 'a') + "A\""); },
       "привязка архивного компьютера повреждена"},
      {"63 characters",
       [](DeviceTest& t) { t.tmp_.Write("profile/archive-device.json", "\"" + std::string(63, 'a') + "\""); },
       "привязка архивного компьютера повреждена"},
      {"not a JSON string", [](DeviceTest& t) { t.tmp_.Write("profile/archive-device.json", "42"); },
       "привязка архивного компьютера повреждена"},
      {"a blob of the wrong size",
       [](DeviceTest& t) {
         // The blob opens correctly but holds only five characters, so it is the length of the
         // seed that is refused.
         auto blob = t.Protector().Protect("short", platform::ProtectionScope::User);
         t.tmp_.Write("profile/archive-device.json", "\"" + base64::Encode(*blob) + "\"");
       },
       "привязка архивного компьютера повреждена"},
      {"too large", [](DeviceTest& t) { t.tmp_.Write("profile/archive-device.json", std::string(32771, ' ')); },
       "не удалось прочитать привязку архивного компьютера"},
      {"a folder", [](DeviceTest& t) { fs::create_directories(t.seedFile()); },
       "не удалось прочитать привязку архивного компьютера"},
      {"a link",
       [](DeviceTest& t) {
         // The target holds a valid seed, which leaves the link itself as the reason for the
         // refusal.
         t.tmp_.Write("seed.json", "\"" + std::string(kSeedHex) + "\"");
         fs::create_symlink(t.tmp_ / "seed.json", t.seedFile());
       },
       "не удалось прочитать привязку архивного компьютера"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    c.make(*this);
    // symlink_status does not follow links, so the later comparison would notice a link replaced
    // by a regular file.
    const auto before = fs::symlink_status(seedFile()).type();
    const std::string content =
        fs::is_regular_file(fs::symlink_status(seedFile())) ? testing::TempDir::Read(seedFile()) : "";
    auto app = MakeApp();
    EXPECT_EQ(errorOf(*app), c.error);
    EXPECT_EQ(fs::symlink_status(seedFile()).type(), before);
    if (!content.empty()) {
      EXPECT_EQ(testing::TempDir::Read(seedFile()), content);
    }
  }
}

// The cut falls after the first whole character that passes 96 bytes: 97 letters "a", or 49
// two-byte "ж" making 98, so no character is split. A name with nothing printable left becomes the
// default.
TEST(ComputerName, IsCleanedAndCut) {
  std::string cyrillic;
  for (int i = 0; i < 60; ++i) cyrillic += "ж";
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {std::string(120, 'a'), std::string(97, 'a')},
      {cyrillic, cyrillic.substr(0, 98)},
      {"\x01\x1f\x7f", "Архивный компьютер"},
      {"", "Архивный компьютер"},
      {" lab\tpc\x01 ", "lab pc"},
  };
  for (const Case& c : cases) EXPECT_EQ(archiveComputerNameFrom(c.host), c.want);
  // The real name differs between machines, so only its presence can be checked.
  EXPECT_FALSE(archiveComputerName().empty());
}

}  // namespace
}  // namespace veltrin::storage
