// The proxy credentials of Desktop and the settings save: when a typed
// password is stored, when a stored one may serve again, how the bridge's
// proxy address carries the credentials, and in which order the credential
// store, "settings.json" and the bridge change.
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_files.hpp"
#include "net/client.hpp"

namespace veltrin::quillon {

namespace {

constexpr char kClosing[] = "Приложение завершает работу";
constexpr char kNoUser[] = "Введите логин прокси";
constexpr char kNoPassword[] = "Введите пароль прокси";
constexpr char kUnreadablePassword[] = "Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните";
constexpr char kLineBreak[] = "Логин и пароль прокси не должны содержать перевод строки или нулевой символ";
constexpr char kBadAddress[] = "Некорректный адрес прокси";
constexpr char kSocksTooLong[] = "Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля";
constexpr char kHttpColon[] = "Логин HTTP-прокси не должен содержать двоеточие";
constexpr char kWriteAndRemove[] = "Не удалось записать настройки и удалить новый пароль из системного хранилища";
constexpr char kOldNotRemoved[] =
    "Настройки сохранены. Не удалось удалить прежний пароль прокси из системного хранилища";

// Everything but the unreserved characters percent-encoded, so that a URL
// parser gives back exactly these bytes.
std::string userinfoEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool breaksLine(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

std::vector<std::string> originsOf(const DesktopSettings& s) {
  return s.AllowedOrigins.value_or(std::vector<std::string>{});
}

}  // namespace

bool Desktop::canReusePassword(const DesktopSettings& next) const {
  if (!next.ProxyAuth) return false;
  if (!settings.ProxyAuth || settings.secretRef.empty()) return false;
  std::string identity = next.proxyIdentity();
  if (identity.empty()) return false;
  return identity == settings.proxyIdentity();
}

Result<std::string> Desktop::authenticatedProxy(const DesktopSettings& next) {
  auto address = next.proxyURL();
  if (!address) return Fail(address.error());
  if (!next.ProxyEnabled || !next.ProxyAuth) return address;

  std::string user(text::TrimSpace(next.ProxyUsername));
  if (user.empty()) return Fail(kNoUser);
  std::string password = next.ProxyPassword;
  if (password.empty() && canReusePassword(next)) {
    auto stored = secrets.get(settings.secretKey());
    if (!stored) {
      if (errors::Is(stored.error(), errProxySecretUnavailable)) return Fail(stored.error());
      return Fail(kUnreadablePassword);
    }
    password = std::move(*stored);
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
  std::string typed = std::move(next.ProxyPassword);
  next.ProxyPassword.clear();
  next.ProxyPasswordSaved = false;
  next.secretRef.clear();

  const bool fresh = next.ProxyEnabled && next.ProxyAuth && !typed.empty();
  std::string key;
  if (fresh) {
    next.secretRef = newSecretRef();
    key = next.secretKey();
    if (auto put = secrets.put(key, typed); !put) {
      next.secretRef.clear();
      return put;
    }
  } else if (canReusePassword(next)) {
    next.secretRef = settings.secretRef;
  }

  auto written = syncDesktopWrite(settingsPath(), settingsFileValue(next));
  if (!written) {
    if (fresh) {
      next.secretRef.clear();
      if (auto removed = secrets.remove(key); !removed) {
        return Fail(errors::WithCause(kWriteAndRemove, errors::Join({written.error(), removed.error()})));
      }
    }
    return written;
  }
  next.ProxyPasswordSaved = !next.secretRef.empty();
  return {};
}

Status Desktop::SaveSettings(const DesktopSettings& page) {
  DesktopSettings next = page;
  next.secretRef.clear();
  if (auto s = next.normalize(); !s) return s;

  MutexLock lock(mu);
  if (closed) return Fail(kClosing);
  const DesktopSettings previous = settings;

  auto address = authenticatedProxy(next);
  if (!address) return Fail(address.error());
  // setProxy runs the step on this thread, `mu` still held.
  auto persist = [&]() VELTRIN_NO_THREAD_SAFETY_ANALYSIS { return persistProxySettings(next); };
  if (auto s = bridge->setProxy(*address, persist); !s) return s;

  // The bridge keeps the CA file and the origins it was created with.
  if (next.CAFile != settings.CAFile || originsOf(next) != originsOf(settings)) restart = true;
  settings = std::move(next);

  if (proxyBlocked) (void)startListenerLocked();  // the outcome shows in the page state

  if (!previous.secretRef.empty() && previous.secretRef != settings.secretRef) {
    if (auto removed = secrets.remove(previous.secretKey()); !removed) return Fail(kOldNotRemoved);
  }
  return {};
}

}  // namespace veltrin::quillon
