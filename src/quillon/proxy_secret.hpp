// The proxy password store: one secret per credential key in the user's
// credential store. The proxy user name lives in the settings file; only the
// password is kept here.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/credential_store.hpp"

namespace veltrin::quillon {

extern const Error errProxySecretInvalidID;    // key outside the base32 rule
extern const Error errProxySecretTooLong;      // more than maxProxySecretBytes
extern const Error errProxySecretUnavailable;  // no credential store here
extern const Error errProxySecretMissing;      // nothing stored under the key

inline constexpr size_t maxProxySecretBytes = 2560;

// The three operations that Desktop uses; any implementation with the same
// contract may fill them.
struct proxySecretStore {
  std::function<Status(std::string_view key, std::string_view password)> put;
  std::function<Result<std::string>(std::string_view key)> get;
  std::function<Status(std::string_view key)> remove;
};

// Validates the key (26 to 128 characters of "A"-"Z" and "2"-"7") and gives
// the name the secret is stored under.
Result<std::string> proxyCredentialTarget(std::string_view key);

Status platformPutProxySecret(platform::CredentialStore& store, std::string_view key, std::string_view password);
Result<std::string> platformGetProxySecret(platform::CredentialStore& store, std::string_view key);
Status platformDeleteProxySecret(platform::CredentialStore& store, std::string_view key);

// The store over `store`, which must outlive it.
proxySecretStore newProxySecretStore(platform::CredentialStore& store);

}  // namespace veltrin::quillon
