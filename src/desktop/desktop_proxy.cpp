// The proxy credentials of Desktop and the settings save: when a typed
// password is stored, when a stored one may serve again, how the bridge's
// proxy address carries the credentials, and in which order the credential
// store, "settings.json" and the bridge change.
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/percent.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_files.hpp"
#include "net/client.hpp"

namespace veltrin::quillon {

namespace {

constexpr char kProxyClosing[] = "Приложение завершает работу";
constexpr char kNoUser[] = "Введите логин прокси";
constexpr char kNoPassword[] = "Введите пароль прокси";
constexpr char kUnreadablePassword[] =
    "Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните";
constexpr char kLineBreak[] = "Логин и пароль прокси не должны содержать перевод строки или нулевой символ";
constexpr char kBadAddress[] = "Некорректный адрес прокси";
constexpr char kSocksTooLong[] = "Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля";
constexpr char kHttpColon[] = "Логин HTTP-прокси не должен содержать двоеточие";
constexpr char kWriteAndRemove[] = "Не удалось записать настройки и удалить новый пароль из системного хранилища";
constexpr char kOldNotRemoved[] =
    "Настройки сохранены. Не удалось удалить прежний пароль прокси из системного хранилища";

// Everything but the unreserved characters percent-encoded, so that a URL
// parser gives back exactly these bytes.
std::string userinfoEncode(std::string_view s) { return text::PercentEncode(s); }

bool breaksLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

std::vector<std::string> originsOf(const DesktopSettings& s) {
  return s.AllowedOrigins.value_or(std::vector<std::string>{});
}

}  // namespace

bool Desktop::canReusePassword(const DesktopSettings& next) const {
  if (!next.ProxyAuth) return false;
  if (!settings_.ProxyAuth || settings_.secretRef.empty()) return false;
  std::string identity = next.proxyIdentity();
  if (identity.empty()) return false;
  return identity == settings_.proxyIdentity();
}

std::string Desktop::storedPasswordKey(const DesktopSettings& next) const {
  if (!next.ProxyEnabled || !next.ProxyAuth || !next.ProxyPassword.empty()) return "";
  if (!next.proxyURL() || text::TrimSpace(next.ProxyUsername).empty()) return "";
  if (!canReusePassword(next)) return "";
  return settings_.secretKey();
}

Desktop::proxySecretRead Desktop::readProxySecret(const DesktopSettings* next) {
  proxySecretRead read;
  {
    MutexLock lock(mu_);
    read.key = storedPasswordKey(next ? *next : settings_);
  }
  if (!read.key.empty()) read.password = secrets_.get(read.key);
  return read;
}

Result<std::string> Desktop::authenticatedProxy(const DesktopSettings& next, const proxySecretRead& read) {
  auto address = next.proxyURL();
  if (!address) return Fail(address.error());
  if (!next.ProxyEnabled || !next.ProxyAuth) return address;

  std::string user(text::TrimSpace(next.ProxyUsername));
  if (user.empty()) return Fail(kNoUser);
  std::string password = next.ProxyPassword;
  if (password.empty() && canReusePassword(next)) {
    // Read before the lock; a read for other settings counts as failed.
    if (read.key != settings_.secretKey() || !read.password) return Fail(kUnreadablePassword);
    const auto& stored = *read.password;
    if (!stored) {
      if (errors::Is(stored.error(), errProxySecretUnavailable)) return Fail(stored.error());
      return Fail(kUnreadablePassword);
    }
    password = *stored;
  }
  if (password.empty()) return Fail(kNoPassword);
  if (breaksLine(user) || breaksLine(password)) return Fail(kLineBreak);

  auto parsed = net::ParseProxyURL(*address);
  if (!parsed) return Fail(kBadAddress);
  if (parsed->scheme == net::ProxyScheme::kSocks5) {
    if (user.size() > 255 || password.size() > 255) return Fail(kSocksTooLong);
  } else if (user.find(':') != std::string::npos) {
    return Fail(kHttpColon);
  }
  auto scheme_end = address->find("://");
  return address->substr(0, scheme_end + 3) + userinfoEncode(user) + ":" + userinfoEncode(password) + "@" +
         address->substr(scheme_end + 3);
}

Status Desktop::persistProxySettings(DesktopSettings& next) {
  next.ProxyPasswordSaved = false;
  if (auto written = syncDesktopWrite(settingsPath(), settingsFileValue(next)); !written) return written;
  next.ProxyPasswordSaved = !next.secretRef.empty();
  return {};
}

Status Desktop::SaveSettings(const DesktopSettings& page) {
  DesktopSettings next = page;
  next.secretRef.clear();
  next.ProxyPasswordSaved = false;
  if (auto s = next.normalize(); !s) return s;

  // One save at a time: the credential store is called before and between
  // the holds of `mu` below, with no lock of this service or the bridge held,
  // as it may wait for the user (a keyring that asks to be unlocked).
  MutexLock saving(saveMu_);
  proxySecretRead stored;
  auto a =
      withProxySecret(&next, [&](const proxySecretRead& read) VELTRIN_NO_THREAD_SAFETY_ANALYSIS -> Result<std::string> {
        if (closed_) return Fail(kProxyClosing);
        stored = read;
        return authenticatedProxy(next, read);
      });
  if (!a) return Fail(a.error());
  const std::string address = std::move(*a);

  // A freshly typed password goes under a new reference before anything
  // refers to it; it is removed again when the save does not go through.
  const std::string typed = std::move(next.ProxyPassword);
  next.ProxyPassword.clear();
  std::string freshKey;
  if (next.ProxyEnabled && next.ProxyAuth && !typed.empty()) {
    next.secretRef = newSecretRef();
    freshKey = next.secretKey();
    if (auto put = secrets_.put(freshKey, typed); !put) return put;
  }

  Status applied;
  std::optional<Error> notWritten;
  std::string oldKey;
  {
    MutexLock lock(mu_);
    if (closed_) {
      applied = Fail(kProxyClosing);
    } else {
      if (freshKey.empty() && canReusePassword(next)) next.secretRef = settings_.secretRef;
      // setProxy runs the step on this thread, `mu` still held; it only
      // writes "settings.json".
      auto persist = [&]() VELTRIN_NO_THREAD_SAFETY_ANALYSIS {
        auto written = persistProxySettings(next);
        if (!written) notWritten = written.error();
        return written;
      };
      applied = bridge_->setProxy(address, persist);
    }
    if (applied) {
      // The bridge keeps the CA file and the origins it was created with.
      if (next.CAFile != settings_.CAFile || originsOf(next) != originsOf(settings_)) restart_ = true;
      if (!settings_.secretRef.empty() && settings_.secretRef != next.secretRef) oldKey = settings_.secretKey();
      settings_ = std::move(next);
      if (proxyBlocked_) {
        // The password the settings now refer to: the one typed, or the one
        // read above.
        if (!freshKey.empty()) stored = proxySecretRead{freshKey, Result<std::string>(typed)};
        (void)startListenerLocked(stored);  // the outcome shows in the page state
      }
    }
  }

  if (!applied) {
    if (!freshKey.empty()) {
      if (auto removed = secrets_.remove(freshKey); !removed) {
        if (notWritten) return Fail(errors::WithCause(kWriteAndRemove, errors::Join({*notWritten, removed.error()})));
        LogLine("прокси Quillon: " + removed.error().Text());
      }
    }
    return applied;
  }
  if (!oldKey.empty()) {
    if (auto removed = secrets_.remove(oldKey); !removed) return Fail(kOldNotRemoved);
  }
  return {};
}

}  // namespace veltrin::quillon
