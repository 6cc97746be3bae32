#include "quillon/proxy_secret.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace veltrin::quillon {
namespace {

// An in-memory credential store that can be told to fail.
class FakeCredentialStore final : public platform::CredentialStore {
 public:
  std::map<std::string, std::string, std::less<>> secrets;
  std::optional<Error> fail;

  Status Write(std::string_view target, std::string_view secret) override {
    if (fail) return Fail(*fail);
    secrets[std::string(target)] = std::string(secret);
    return {};
  }
  Result<std::string> Read(std::string_view target) override {
    if (fail) return Fail(*fail);
    auto it = secrets.find(target);
    if (it == secrets.end()) return Fail(platform::ErrCredentialNotFound);
    return it->second;
  }
  Status Delete(std::string_view target) override {
    if (fail) return Fail(*fail);
    if (auto it = secrets.find(target); it != secrets.end()) secrets.erase(it);
    return {};
  }
};

const std::string kKey(52, 'A');

TEST(ProxySecret, KeyRule) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {std::string(26, 'B'), true},
      {std::string(128, '7'), true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true},
      {std::string(25, 'B'), false},
      {std::string(129, 'B'), false},
      {std::string(30, 'B') + "a", false},
      {std::string(30, 'B') + "0", false},
      {std::string(30, 'B') + "1", false},
      {std::string(30, 'B') + "8", false},
      {std::string(30, 'B') + "9", false},
      {std::string(30, 'B') + "=", false},
  };
  FakeCredentialStore store;
  for (const auto& c : cases) {
    auto target = proxyCredentialTarget(c.key);
    EXPECT_EQ(target.has_value(), c.ok) << c.key;
    auto put = platformPutProxySecret(store, c.key, "x");
    if (!c.ok) {
      ASSERT_FALSE(put);
      EXPECT_TRUE(errors::Is(put.error(), errProxySecretInvalidID));
      EXPECT_TRUE(errors::Is(platformGetProxySecret(store, c.key).error(), errProxySecretInvalidID));
      EXPECT_TRUE(errors::Is(platformDeleteProxySecret(store, c.key).error(), errProxySecretInvalidID));
    } else {
      EXPECT_TRUE(put) << c.key;
    }
  }
  EXPECT_EQ(store.secrets.size(), 3u) << "refused keys never reach the store";
}

TEST(ProxySecret, SizeLimitCountsBytes) {
  FakeCredentialStore store;
  std::string max(2560, 'p');
  ASSERT_TRUE(platformPutProxySecret(store, kKey, max));
  EXPECT_EQ(*platformGetProxySecret(store, kKey), max);

  auto too_long = platformPutProxySecret(store, kKey, std::string(2561, 'p'));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(errors::Is(too_long.error(), errProxySecretTooLong));
  EXPECT_EQ(too_long.error().Text(), "Пароль прокси превышает допустимый размер 2560 байт");

  std::string cyrillic;
  for (int i = 0; i < 1281; ++i) cyrillic += "ж";
  EXPECT_TRUE(errors::Is(platformPutProxySecret(store, kKey, cyrillic).error(), errProxySecretTooLong));
  EXPECT_EQ(*platformGetProxySecret(store, kKey), max) << "a refused put leaves the old password";
}

TEST(ProxySecret, MissingRemoveAndFailures) {
  FakeCredentialStore store;
  auto missing = platformGetProxySecret(store, kKey);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errProxySecretMissing));
  EXPECT_EQ(missing.error().Text(), "Сохранённый пароль прокси не найден");
  EXPECT_TRUE(platformDeleteProxySecret(store, kKey));
  EXPECT_TRUE(platformDeleteProxySecret(store, kKey));

  store.secrets[*proxyCredentialTarget(kKey)] = std::string(2561, 'x');
  EXPECT_EQ(platformGetProxySecret(store, kKey).error().Text(), "Сохранённый пароль прокси имеет неверный формат");

  store.fail = errors::Wrap(platform::ErrCredentialStoreUnavailable, "no bus");
  EXPECT_TRUE(errors::Is(platformPutProxySecret(store, kKey, "p").error(), errProxySecretUnavailable));
  EXPECT_TRUE(errors::Is(platformGetProxySecret(store, kKey).error(), errProxySecretUnavailable));
  EXPECT_TRUE(errors::Is(platformDeleteProxySecret(store, kKey).error(), errProxySecretUnavailable));

  store.fail = errors::New("locked collection");
  EXPECT_EQ(platformPutProxySecret(store, kKey, "p").error().Text(),
            "Не удалось сохранить пароль прокси в Диспетчере учётных данных Windows");
  EXPECT_EQ(platformGetProxySecret(store, kKey).error().Text(),
            "Не удалось прочитать пароль прокси из Диспетчера учётных данных Windows");
  EXPECT_EQ(platformDeleteProxySecret(store, kKey).error().Text(),
            "Не удалось удалить пароль прокси из Диспетчера учётных данных Windows");
}

TEST(ProxySecret, UnavailableWithoutSessionBus) {
  // A bus address that leads nowhere: the Secret Service store must report
  // itself unavailable rather than fall back to anything else.
  std::string old = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  if (getenv("VELTRIN_SECRET_SERVICE_TEST")) GTEST_SKIP() << "runs outside the private keyring session";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrin-test-bus", 1);
  auto store = platform::NewSecretServiceStore();
  auto got = platformGetProxySecret(*store, kKey);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), errProxySecretUnavailable)) << got.error().Text();
  if (old.empty())
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    setenv("DBUS_SESSION_BUS_ADDRESS", old.c_str(), 1);
}

// Runs only inside the private D-Bus session with gnome-keyring that CTest
// sets up (tests/quillon/with_keyring.sh).
TEST(ProxySecretSecretService, RoundTripThroughRealKeyring) {
  if (!getenv("VELTRIN_SECRET_SERVICE_TEST")) GTEST_SKIP() << "needs the private keyring session started by CTest";
  auto store = platform::NewSecretServiceStore();
  auto secrets = newProxySecretStore(*store);

  EXPECT_TRUE(errors::Is(secrets.get(kKey).error(), errProxySecretMissing));
  const std::string password = "пароль with spaces \x01 and bytes";
  ASSERT_TRUE(secrets.put(kKey, password)) << secrets.put(kKey, password).error().Text();
  auto got = secrets.get(kKey);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, password);

  ASSERT_TRUE(secrets.put(kKey, ""));
  EXPECT_EQ(*secrets.get(kKey), "");

  std::string other(26, 'C');
  ASSERT_TRUE(secrets.put(other, "second"));
  ASSERT_TRUE(secrets.remove(kKey));
  ASSERT_TRUE(secrets.remove(kKey));
  EXPECT_TRUE(errors::Is(secrets.get(kKey).error(), errProxySecretMissing));
  EXPECT_EQ(*secrets.get(other), "second") << "removing one key leaves the others";
}

}  // namespace
}  // namespace veltrin::quillon
