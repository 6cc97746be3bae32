/*
 * Keeps named secrets in the Secret Service through libsecret's blocking calls. Each operation
 * passes the same schema and a "target" attribute, and that pair finds an item again, so Write,
 * Read and Delete must agree on both. Failures arrive as a GError, which from_gerror turns into
 * either ErrCredentialStoreUnavailable or an error naming the operation. The store object holds no
 * state of its own.
 */
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.hpp"

namespace veltrin::platform {

const Error ErrCredentialStoreUnavailable("secret service unavailable");
const Error ErrCredentialNotFound("secret not found");

namespace {

const SecretSchema* schema() {
  // The entry with a null name ends the attribute list. Changing the schema name or the attribute
  // would leave secrets already stored unfindable.
  static const SecretSchema s = {
      "org.veltrin.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &s;
}

// Failures that mean "there is no usable Secret Service here" rather than a
// failure of one operation.
bool means_unavailable(const GError* err) {
  // Error codes are numbered per domain, so the domain has to be matched before the code means
  // anything.
  if (err->domain == G_DBUS_ERROR) {
    switch (err->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_DISCONNECTED: return true;
      default: return false;
    }
  }
  if (err->domain == G_IO_ERROR) {
    // No session bus address, bus socket missing or refusing.
    return err->code == G_IO_ERROR_NOT_FOUND || err->code == G_IO_ERROR_CONNECTION_REFUSED ||
           err->code == G_IO_ERROR_NOT_SUPPORTED || err->code == G_IO_ERROR_FAILED || err->code == G_IO_ERROR_CLOSED;
  }
  return false;
}

// Takes over `err` and frees it; the caller must not touch it afterwards.
Error from_gerror(GError* err, std::string_view what) {
  Error out = means_unavailable(err) ? errors::Wrap(ErrCredentialStoreUnavailable, err->message)
                                     : errors::New(std::string(what) + ": " + err->message);
  g_error_free(err);
  return out;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Status Write(std::string_view target, std::string_view secret) override {
    std::string t(target);
    // The length is passed explicitly, so a secret may contain zero bytes.
    SecretValue* value =
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* err = nullptr;
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, t.c_str(), value, nullptr,
                                                    &err, "target", t.c_str(), nullptr);
    // Released before the result is looked at, so both outcomes drop the reference.
    secret_value_unref(value);
    if (!ok) {
      if (err) return Fail(from_gerror(err, "secret service write"));
      return Fail("secret service write failed");
    }
    return {};
  }

  Result<std::string> Read(std::string_view target) override {
    std::string t(target);
    GError* err = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &err, "target", t.c_str(), nullptr);
    // A null value alone is ambiguous: with an error set the lookup failed, without one nothing is
    // stored.
    if (err) return Fail(from_gerror(err, "secret service read"));
    if (!value) return Fail(ErrCredentialNotFound);
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // The bytes belong to `value`, so they are copied before the unref.
    std::string out(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return out;
  }

  Status Delete(std::string_view target) override {
    std::string t(target);
    GError* err = nullptr;
    // The returned flag is ignored because it is also false when nothing matched; only `err` marks
    // a failure.
    secret_password_clear_sync(schema(), nullptr, &err, "target", t.c_str(), nullptr);
    if (err) return Fail(from_gerror(err, "secret service delete"));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> NewSecretServiceStore() { return std::make_unique<SecretServiceStore>(); }

}  // namespace veltrin::platform
