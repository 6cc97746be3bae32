#include "quillon/proxy_secret.hpp"

namespace veltrin::quillon {

const Error errProxySecretInvalidID("Некорректный идентификатор сохранённого пароля прокси");
const Error errProxySecretTooLong("Пароль прокси превышает допустимый размер 2560 байт");
const Error errProxySecretUnavailable("Системное хранилище паролей на этой платформе недоступно");
const Error errProxySecretMissing("Сохранённый пароль прокси не найден");

namespace {

// Names the application and the purpose; never changes between versions.
constexpr std::string_view kTargetPrefix = "Veltrin.Quillon.ProxyPassword:";

}  // namespace

Result<std::string> proxyCredentialTarget(std::string_view key) {
  if (key.size() < 26 || key.size() > 128) return Fail(errProxySecretInvalidID);
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
    if (!ok) return Fail(errProxySecretInvalidID);
  }
  return std::string(kTargetPrefix) + std::string(key);
}

Status platformPutProxySecret(platform::CredentialStore& store, std::string_view key, std::string_view password) {
  auto target = proxyCredentialTarget(key);
  if (!target) return Fail(target.error());
  if (password.size() > maxProxySecretBytes) return Fail(errProxySecretTooLong);
  if (auto s = store.Write(*target, password); !s) {
    if (errors::Is(s.error(), platform::ErrCredentialStoreUnavailable)) return Fail(errProxySecretUnavailable);
    return Fail(errors::WithUserText(Error("Не удалось сохранить пароль прокси в Диспетчере учётных данных Windows"),
                                     "Не удалось сохранить пароль прокси в системном хранилище паролей"));
  }
  return {};
}

Result<std::string> platformGetProxySecret(platform::CredentialStore& store, std::string_view key) {
  auto target = proxyCredentialTarget(key);
  if (!target) return Fail(target.error());
  auto got = store.Read(*target);
  if (!got) {
    if (errors::Is(got.error(), platform::ErrCredentialStoreUnavailable)) return Fail(errProxySecretUnavailable);
    if (errors::Is(got.error(), platform::ErrCredentialNotFound)) return Fail(errProxySecretMissing);
    return Fail(errors::WithUserText(Error("Не удалось прочитать пароль прокси из Диспетчера учётных данных Windows"),
                                     "Не удалось прочитать пароль прокси из системного хранилища паролей"));
  }
  if (got->size() > maxProxySecretBytes) return Fail("Сохранённый пароль прокси имеет неверный формат");
  return got;
}

Status platformDeleteProxySecret(platform::CredentialStore& store, std::string_view key) {
  auto target = proxyCredentialTarget(key);
  if (!target) return Fail(target.error());
  if (auto s = store.Delete(*target); !s) {
    if (errors::Is(s.error(), platform::ErrCredentialStoreUnavailable)) return Fail(errProxySecretUnavailable);
    if (errors::Is(s.error(), platform::ErrCredentialNotFound)) return {};
    return Fail(errors::WithUserText(Error("Не удалось удалить пароль прокси из Диспетчера учётных данных Windows"),
                                     "Не удалось удалить пароль прокси из системного хранилища паролей"));
  }
  return {};
}

proxySecretStore newProxySecretStore(platform::CredentialStore& store) {
  return proxySecretStore{
      [&store](std::string_view key, std::string_view pw) { return platformPutProxySecret(store, key, pw); },
      [&store](std::string_view key) { return platformGetProxySecret(store, key); },
      [&store](std::string_view key) { return platformDeleteProxySecret(store, key); },
  };
}

}  // namespace veltrin::quillon
