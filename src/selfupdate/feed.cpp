/*
 * Finds a newer release through a signed feed and downloads its package. A check validates the
 * address, key and running version, fetches the feed, proves its signature over the channel's
 * context plus the manifest bytes, and only then parses the manifest and picks a package for the
 * platform. The resulting Release carries the signed size and digest, with an address built beside
 * the feed's own. Download streams that package into a fresh temporary folder while a second
 * thread watches for stalls, and hands out the path only after size, digest and flush have all
 * succeeded.
 */
#include "selfupdate/feed.hpp"

#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/hex.hpp"
#include "core/json.hpp"
#include "core/percent.hpp"
#include "core/text.hpp"
#include "core/scope_guard.hpp"
#include "selfupdate/update_config.hpp"

namespace veltrin::selfupdate {

std::string_view FeedURL() { return kBuiltFeedURL; }
std::string_view VerificationKey() { return kBuiltVerificationKey; }

// What the feed publisher of the legacy channel signs in front of the
// manifest: 32 ASCII characters and a line feed.
const Channel kLegacyChannel{"veltrin-quillon-legacy-update-v1\n", true};
// The signature covers this context byte for byte, so an edit to the literal makes legacy feeds
// fail verification; the assertion catches a change of length.
static_assert(std::string_view("veltrin-quillon-legacy-update-v1\n").size() == 33);

// Tag put on errors of a request ended by its context, so callers can recognise both cancellation
// and timeout with errors::Is.
const Error ErrUpdateRequest("запрос обновления Quillon прерван");

namespace {

using namespace std::chrono_literals;

// 256 KiB. CheckForPlatform passes it as the reply's body limit and treats a truncated reply as
// not being the feed.
constexpr std::size_t kFeedLimit = 262144;
// 512 MiB. This bound also keeps the `size + 1` arithmetic in Download far from overflow.
constexpr int64_t kMaxPackageSize = 536870912;
constexpr std::size_t kMaxNotes = 65536;
constexpr auto kFeedTimeout = 20s;
// Caps the whole download, even one that keeps making progress; stalls are judged separately by
// the caller's `stallLimit`.
constexpr auto kPackageTimeout = 600s;

// Both subjects are inserted into error sentences after verbs such as "загрузить" and "получить",
// so a replacement must fit that grammar.
constexpr std::string_view kFeedSubject = "описание обновления";
constexpr std::string_view kPackageSubject = "пакет обновления";

const char* const kBadFeedURL = "Укажите HTTPS-адрес файла обновления Quillon без учётных данных и параметров";
const char* const kBadKey = "Некорректный публичный ключ обновлений Quillon";
const char* const kBadRunning = "Некорректная текущая версия Quillon";
const char* const kFeedTooLarge = "Описание обновления Quillon превышает допустимый размер";
const char* const kBadEnvelope = "Описание обновления Quillon имеет неверный формат";
const char* const kBadSignature = "Подпись описания обновления Quillon не подтверждена";
const char* const kBadLegacy = "Подписанное описание обновления Quillon Legacy содержит неверные сведения";
const char* const kBadGeneral = "Подписанное описание обновления Quillon содержит неверные сведения";
const char* const kNoPlatform = "Обновление Quillon для этой платформы недоступно";
const char* const kNotVerified = "Пакет обновления Quillon не подтверждён";
const char* const kNoFolder = "Не указан каталог для пакета обновления Quillon";
const char* const kSizeMismatch = "Размер пакета обновления Quillon не совпадает с подписанным описанием";
const char* const kTempFolder = "Не удалось создать временный каталог для обновления Quillon";
const char* const kTempFile = "Не удалось создать временный файл обновления Quillon";
const char* const kInterrupted = "Загрузка обновления Quillon прервалась до получения полного файла";
const char* const kDigestMismatch = "Контрольная сумма пакета обновления Quillon не совпадает с подписанным описанием";
const char* const kSyncFailed = "Не удалось сохранить пакет обновления Quillon на диск";
const char* const kCloseFailed = "Не удалось закрыть файл обновления Quillon";
const char* const kStalled = "Загрузка обновления Quillon остановилась: сервер не передаёт данные";

// ---------------------------------------------------------------------------
// Manifests

struct Envelope {
  // Base64 text of the manifest. The signature is over the decoded bytes, not over a re-serialised
  // form, so the bytes stay opaque until VerifyFeed has checked them.
  std::string manifest;
  std::string signature;
};

// The packages are optional so that an absent one can be told from a present one;
// ParseLegacyManifest demands both.
struct LegacyPackages {
  std::optional<FeedPackage> windowsAmd64;
  std::optional<FeedPackage> windows386;
};

struct LegacyManifest {
  std::string version;
  std::string notes;
  std::optional<LegacyPackages> packages;
};

struct GeneralPackages {
  std::optional<FeedPackage> windowsAmd64;
  std::optional<FeedPackage> macosUniversal;
  // Unlike the two packages above, this map may be missing altogether, which means no further
  // platforms.
  std::optional<std::map<std::string, FeedPackage>> additional;
};

struct GeneralManifest {
  std::string version;
  std::string notes;
  std::optional<GeneralPackages> packages;
};

// The manifest every channel is read into.
struct Manifest {
  // The parsed form is what gets compared with the running version; the text below is passed
  // unchanged to Release::Version.
  detail::Version version;
  std::string versionText;
  std::string notes;
  std::optional<FeedPackage> windowsAmd64;
  std::optional<FeedPackage> macosUniversal;
  // Keyed by "platform-arch", for example "linux-deb-amd64", which is how CheckForPlatform
  // composes its lookup.
  std::map<std::string, FeedPackage> additional;
};

}  // namespace
}  // namespace veltrin::selfupdate

namespace veltrin::json {
using namespace veltrin::selfupdate;
// These specialisations tie JSON member names to struct fields. They have to precede the first
// Unmarshal of each type, which is why the selfupdate namespace is closed above and reopened
// below.
template <>
struct Record<FeedPackage> {
  static constexpr auto fields = std::tuple{Field{"file", &FeedPackage::file}, Field{"size", &FeedPackage::size},
                                            Field{"sha256", &FeedPackage::sha256}};
};
template <>
struct Record<Envelope> {
  static constexpr auto fields =
      std::tuple{Field{"manifest", &Envelope::manifest}, Field{"signature", &Envelope::signature}};
};
template <>
struct Record<LegacyPackages> {
  static constexpr auto fields = std::tuple{Field{"windows-amd64", &LegacyPackages::windowsAmd64},
                                            Field{"windows-386", &LegacyPackages::windows386}};
};
template <>
struct Record<LegacyManifest> {
  static constexpr auto fields =
      std::tuple{Field{"version", &LegacyManifest::version}, Field{"notes", &LegacyManifest::notes},
                 Field{"packages", &LegacyManifest::packages}};
};
template <>
struct Record<GeneralPackages> {
  static constexpr auto fields = std::tuple{Field{"windows-amd64", &GeneralPackages::windowsAmd64},
                                            Field{"macos-universal", &GeneralPackages::macosUniversal},
                                            Field{"additional", &GeneralPackages::additional}};
};
template <>
struct Record<GeneralManifest> {
  static constexpr auto fields =
      std::tuple{Field{"version", &GeneralManifest::version}, Field{"notes", &GeneralManifest::notes},
                 Field{"packages", &GeneralManifest::packages}};
};
}  // namespace veltrin::json

namespace veltrin::selfupdate {
namespace {

// Platform key and the file name its package must carry.
const std::map<std::string, std::string, std::less<>>& AdditionalFiles() {
  // ParseGeneralManifest rejects the whole manifest on a key that is not listed here, so a new
  // platform must be added to this table before a feed may name it. The fixed names also mean that
  // a package's file never contains a path separator.
  static const std::map<std::string, std::string, std::less<>> table{
      {"windows-386", "VeltrinQuillon-x86.exe"},
      {"windows-arm64", "VeltrinQuillon-arm64.exe"},
      {"darwin-amd64", "VeltrinQuillon-x86_64.dmg"},
      {"darwin-arm64", "VeltrinQuillon-aarch64.dmg"},
      {"linux-deb-amd64", "VeltrinQuillon-x86_64.deb"},
      {"linux-deb-arm64", "VeltrinQuillon-aarch64.deb"},
      {"linux-rpm-amd64", "VeltrinQuillon-x86_64.rpm"},
      {"linux-rpm-arm64", "VeltrinQuillon-aarch64.rpm"},
      {"linux-suse-rpm-amd64", "VeltrinQuillon-suse-x86_64.rpm"},
      {"linux-suse-rpm-arm64", "VeltrinQuillon-suse-aarch64.rpm"},
  };
  return table;
}

// Accepts exactly 64 hex digits in either case, the text form of a 32-byte SHA-256, so the later
// decoding yields 32 bytes.
bool ValidDigestText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidPackage(const FeedPackage& p) {
  return p.size >= 1 && p.size <= kMaxPackageSize && ValidDigestText(p.sha256);
}

// An empty optional fails here, which is what makes a package mandatory for the manifest parsers.
bool ValidNamedPackage(const std::optional<FeedPackage>& p, std::string_view file) {
  return p && p->file == file && ValidPackage(*p);
}

// The limit counts bytes, not characters: Cyrillic letters take two bytes each in UTF-8, so 65536
// bytes hold 32768 of them.
bool ValidNotes(const std::string& notes) { return notes.size() <= kMaxNotes && text::ValidUTF8(notes); }

// Returns nothing on the first rule broken, without saying which; VerifyFeed turns that into one
// general message. It expects bytes whose signature has already been verified.
std::optional<Manifest> ParseLegacyManifest(std::string_view bytes) {
  LegacyManifest m;
  if (!json::Unmarshal(bytes, m, json::kStrict)) return std::nullopt;
  auto version = detail::ParseVersion(m.version);
  if (!version || !ValidNotes(m.notes) || !m.packages) return std::nullopt;
  if (!ValidNamedPackage(m.packages->windowsAmd64, "VeltrinQuillon-Legacy.exe") ||
      !ValidNamedPackage(m.packages->windows386, "VeltrinQuillon-Legacy-x86.exe")) {
    return std::nullopt;
  }
  // The macOS slot stays empty, so a darwin request on this channel ends with the "no platform"
  // error.
  Manifest out{*version, m.version, m.notes, m.packages->windowsAmd64, std::nullopt, {}};
  // Filed under the same key the general manifest uses, so CheckForPlatform needs no special case
  // for the legacy channel.
  out.additional.emplace("windows-386", *m.packages->windows386);
  return out;
}

// Reads the general channel's manifest under the same all-or-nothing rule: the Windows amd64 and
// macOS universal packages must both be present under their exact names.
std::optional<Manifest> ParseGeneralManifest(std::string_view bytes) {
  GeneralManifest m;
  if (!json::Unmarshal(bytes, m, json::kStrict)) return std::nullopt;
  auto version = detail::ParseVersion(m.version);
  if (!version || !ValidNotes(m.notes) || !m.packages) return std::nullopt;
  if (!ValidNamedPackage(m.packages->windowsAmd64, "VeltrinQuillon.exe") ||
      !ValidNamedPackage(m.packages->macosUniversal, "VeltrinQuillon-macOS-Universal.zip")) {
    return std::nullopt;
  }
  Manifest out{*version, m.version, m.notes, m.packages->windowsAmd64, m.packages->macosUniversal, {}};
  if (m.packages->additional) {
    for (const auto& [key, pkg] : *m.packages->additional) {
      auto row = AdditionalFiles().find(key);
      // One unknown key, wrong file name or invalid size or digest discards the whole manifest
      // rather than just that entry.
      if (row == AdditionalFiles().end() || pkg.file != row->second || !ValidPackage(pkg)) return std::nullopt;
      out.additional.emplace(key, pkg);
    }
  }
  return out;
}

// A reply that is not the feed's: something on the way answered instead.
std::string NotTheFeed(const std::string& server) {
  return fmt::format(
      "сервер «{}» вернул не описание обновления. Возможно, ответ подменяет прокси, фильтр или страница входа в "
      "сеть: проверьте доступ в интернет и настройки прокси",
      server);
}

// A signature that does not prove the feed: not the maker's, or changed on
// the way.
std::string Unproven(const std::string& server) {
  return fmt::format(
      "описание с сервера «{}» подписано не ключом этой программы. Возможно, ответ подменяет прокси или фильтр "
      "сети: проверьте их или обратитесь к поставщику программы",
      server);
}

// Opens the envelope, checks the signature and only then parses the manifest, so unsigned content
// never reaches the manifest parsers. `key` must hold crypto_sign_PUBLICKEYBYTES raw bytes,
// because libsodium reads that many through the pointer; CheckForPlatform makes sure of it.
Result<Manifest> VerifyFeed(const Channel& channel, std::string_view body, const std::string& key,
                            const std::string& server) {
  Envelope env;
  if (!json::Unmarshal(body, env, json::kStrict)) return Fail(std::string(kBadEnvelope) + ": " + NotTheFeed(server));
  const base64::DecodeOptions lines{.skipLineBreaks = true};
  auto manifest = base64::Decode(env.manifest, base64::Encoding::Std, lines);
  auto signature = base64::Decode(env.signature, base64::Encoding::Std, lines);
  // The signature's length is checked here because the verify call takes no length for it and
  // reads crypto_sign_BYTES bytes regardless.
  if (!manifest || !signature || signature->size() != crypto_sign_BYTES)
    return Fail(std::string(kBadSignature) + ": " + Unproven(server));
  // Rebuilds what the publisher signed: the context followed directly by the manifest. A manifest
  // signed under one channel's context therefore does not verify under a different one.
  std::string signedData;
  signedData.reserve(channel.context.size() + manifest->size());
  signedData.append(channel.context);
  signedData.append(*manifest);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(signedData.data()), signedData.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return Fail(std::string(kBadSignature) + ": " + Unproven(server));
  }
  if (channel.legacy) {
    auto m = ParseLegacyManifest(*manifest);
    if (!m) return Fail(kBadLegacy);
    return std::move(*m);
  }
  auto m = ParseGeneralManifest(*manifest);
  if (!m) return Fail(kBadGeneral);
  return std::move(*m);
}

// ---------------------------------------------------------------------------
// Requests

// The server of an address, as people are shown it: "host" or "host:port".
std::string ServerOf(std::string_view url) {
  std::size_t start = url.find("//");
  start = start == std::string_view::npos ? 0 : start + 2;
  return std::string(url.substr(start, url.find('/', start) - start));
}

// What stopped a request to `server` that got no reply, and what to do.
std::string TransportAdvice(const Error& err, const std::string& server) {
  const net::TransportError* te = net::TransportFailure(err);
  // An error that carries no transport details is handled as kOther and gets the general
  // "connection broke off" advice.
  switch (te != nullptr ? te->failure : net::Failure::kOther) {
    case net::Failure::kConnect:
      // Asked first, because with a silent proxy the update server was never reached and advice
      // about its name or address would mislead.
      if (te->proxyUnanswered) {
        return "прокси-сервер не принимает соединения. Проверьте настройки прокси";
      }
      if (te->curlCode == 6) {  // the name was not found
        return fmt::format("имя сервера обновлений «{}» не найдено. Проверьте подключение к интернету и DNS", server);
      }
      return fmt::format(
          "нет соединения с сервером обновлений «{}». Проверьте подключение к интернету, настройки прокси и "
          "брандмауэр",
          server);
    case net::Failure::kTimeout:
      return fmt::format(
          "сервер обновлений «{}» не ответил вовремя. Проверьте подключение к интернету и повторите проверку позже",
          server);
    case net::Failure::kCertificate:
      return fmt::format(
          "сертификат сервера обновлений «{}» не прошёл проверку. Проверьте дату и время компьютера; если сеть "
          "проверяет HTTPS-соединения, укажите сертификат её прокси в настройках доверенных сертификатов",
          server);
    case net::Failure::kTls:
      return fmt::format(
          "не удалось установить защищённое соединение с сервером обновлений «{}». Проверьте, не перехватывает ли "
          "соединения прокси или антивирус",
          server);
    case net::Failure::kProxy:
    case net::Failure::kProxyTunnel:
    case net::Failure::kSocksNoAcceptableMethod:
    case net::Failure::kSocksAuthRejected:
    case net::Failure::kSocksRefused:
      return fmt::format("прокси-сервер не пропустил соединение с сервером обновлений «{}». Проверьте настройки прокси",
                         server);
    default: return fmt::format("соединение с сервером обновлений «{}» прервалось. Повторите проверку позже", server);
  }
}

// The failure of a request whose reply did not (completely) arrive, in the
// terms of the request's context; otherwise what stopped it.
Error RequestError(const Context& rctx, std::string_view subject, const std::string& server, const Error* cause) {
  // The context is asked before the cause: when it has ended, the transport error is merely a
  // consequence, and the user should read "cancelled" or "timed out" instead.
  if (auto e = rctx.Err()) {
    if (errors::Is(*e, ErrCanceled)) {
      return errors::Tagged("Загрузка обновления Quillon отменена", {ErrUpdateRequest}, {*e});
    }
    return errors::Tagged("Истекло время ожидания обновления Quillon", {ErrUpdateRequest}, {*e});
  }
  std::string text = fmt::format("Не удалось загрузить {} Quillon по HTTPS", subject);
  // Download passes null when the context ended after the reply had already arrived, so there is
  // no transport error to explain.
  if (cause == nullptr) return Error(text);
  return errors::WithCause(text + ": " + TransportAdvice(*cause, server), *cause);
}

Error StatusError(int status, std::string_view subject, bool feed, const std::string& server) {
  // Only a missing feed is reported as "not available yet"; a 404 for a package falls through to
  // the general advice at the end.
  if (feed && status == 404) {
    return Error(fmt::format(
        "Описание обновления Quillon пока недоступно (HTTP 404): на сервере «{}» его нет. Повторите проверку позже",
        server));
  }
  // The clients of newBridgeClient follow no redirects, so a 3xx arrives here as the final reply
  // and is treated as a failure.
  if (status >= 300 && status <= 399) {
    return Error(fmt::format(
        "Сервер обновлений Quillon вернул перенаправление. Требуется прямой HTTPS-адрес: сервер «{}» "
        "перенаправляет запрос; возможно, его перехватывает прокси или страница входа в сеть. Проверьте доступ в "
        "интернет",
        server));
  }
  std::string advice;
  if (status >= 500) {
    advice = fmt::format("сервер обновлений «{}» временно не работает. Повторите проверку позже", server);
  } else if (status == 401 || status == 403 || status == 407) {
    advice = fmt::format(
        "сервер обновлений «{}» отказал в доступе. Возможно, доступ ограничивает прокси или брандмауэр сети: "
        "обратитесь к администратору",
        server);
  } else {
    advice = fmt::format("сервер обновлений «{}» не выдал {}. Повторите проверку позже", server, subject);
  }
  return Error(fmt::format("Не удалось получить {} Quillon (HTTP {}): {}", subject, status, advice));
}

// Path escaping as the feed's server writes it: the unreserved characters
// and the path's own delimiters stay, every other byte becomes "%XX".
std::string EscapePath(std::string_view path) { return text::PercentEncode(path, {.alsoPlain = "$&+,/:;=@"}); }

// Decodes "%XX" strictly: "%41" becomes "A", while "%4" or "%zz" yields nothing. A plus sign stays
// a plus sign, as this is a path and not a form.
std::optional<std::string> UnescapePath(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return std::nullopt;
    }
    // stoi cannot throw here, since both characters were just found to be hex digits.
    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The feed address with its last path segment replaced by `file`.
std::string PackageURL(std::string_view feedURL, std::string_view file) {
  std::size_t slash = feedURL.rfind('/');
  return std::string(feedURL.substr(0, slash + 1)) + EscapePath(file);
}

// A failure to write the package into `folder`: a full disk said so in
// Russian, anything else as the system's sentence of it.
Error WriteFailure(const Error& err, const std::string& folder) {
  const int code = errors::ErrnoOf(err);
  // EDQUOT is a user's exhausted quota; for the person reading the message it amounts to the same
  // as a full disk.
  if (code == ENOSPC || code == EDQUOT) {
    return errors::WithCause(
        fmt::format("Недостаточно места на диске для пакета обновления Quillon в папке «{}»", folder), err);
  }
  return errors::WithCause(std::string(kSyncFailed) + ": " + errors::UserText(err), err);
}

// What the streaming callbacks of Download leave behind for the code after the request. The
// callbacks hold references to it, so it must outlive the call of client.Do.
struct DownloadState {
  const FeedPackage* package = nullptr;
  std::string folder;
  std::string tempDir;
  // Set only once the file has been created, so Remove never unlinks a file that this download did
  // not make.
  std::string path;
  files::File file;
  sha256::Hasher hasher;
  // Bytes written and hashed so far; it reaches at most the signed size plus one.
  int64_t copied = 0;
  // A failure that ends the download with exactly this text.
  std::optional<Error> failure;
  // A failure to write the file.
  bool writeFailed = false;
  Error writeError{""};

  // Undoes whatever part of the download exists. The file goes before its folder, because rmdir
  // removes only an empty directory. Clearing both paths makes a second call harmless.
  void Remove() {
    // Dropped without a close check: the file is removed next.
    file = files::File();
    if (!path.empty()) ::unlink(path.c_str());
    if (!tempDir.empty()) ::rmdir(tempDir.c_str());
    path.clear();
    tempDir.clear();
  }
};

}  // namespace

namespace detail {

// Accepts only a direct https address with a host and a file path, and without credentials, query
// or fragment. The parts are cut out by hand from left to right, and each failure gives the same
// message. PackageURL relies on the form ensured here.
Status CheckFeedURL(std::string_view url) {
  const Error bad(kBadFeedURL);
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Fail(bad);
  std::string scheme = text::ToLowerASCII(url.substr(0, colon));
  if (scheme != "https") return Fail(bad);
  std::string_view rest = url.substr(colon + 1);
  // An opaque address ("https:host/x") or one without an authority.
  if (!rest.starts_with("//")) return Fail(bad);
  rest.remove_prefix(2);
  if (rest.find_first_of("?#") != std::string_view::npos) return Fail(bad);
  std::size_t pathStart = rest.find('/');
  std::string_view authority = rest.substr(0, pathStart);
  std::string_view rawPath = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (authority.find('@') != std::string_view::npos) return Fail(bad);
  std::string_view host = authority;
  // A bracketed IPv6 address contains colons of its own, so it is split at the closing bracket
  // instead of at the last colon.
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Fail(bad);
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Fail(bad);
    host = host.substr(0, close + 1);
    if (host.size() <= 2) return Fail(bad);
  } else {
    std::size_t portColon = host.rfind(':');
    std::string_view port;
    if (portColon != std::string_view::npos) {
      port = host.substr(portColon + 1);
      host = host.substr(0, portColon);
    }
    for (char c : port) {
      if (c < '0' || c > '9') return Fail(bad);
    }
    if (host.empty()) return Fail(bad);
    // The host is not percent-decoded, so an escaped one is refused outright, along with spaces,
    // control characters and backslashes.
    for (unsigned char c : host) {
      if (c <= 0x20 || c == 0x7f || c == '%' || c == '/' || c == '\\') return Fail(bad);
    }
  }
  auto path = UnescapePath(rawPath);
  if (!path || path->empty() || path->back() == '/' || path->find('\\') != std::string::npos) return Fail(bad);
  // A path whose escaped form is not the plain path's own escaping.
  if (EscapePath(*path) != rawPath) return Fail(bad);
  // The comparison above does not catch these: "%0A" decodes to a line feed and is escaped back to
  // the same text. The decoded bytes have to be looked at themselves.
  for (unsigned char c : *path) {
    if (c < 0x20 || c == 0x7f) return Fail(bad);
  }
  return {};
}

}  // namespace detail

// The legacy channel's check, fixed to Windows amd64; a 32-bit build has to go through
// CheckForPlatform with its own architecture.
Result<std::optional<Release>> Check(const Context& ctx, const net::Client& client, std::string_view feedURL,
                                     std::string_view key, std::string_view running) {
  return CheckForPlatform(kLegacyChannel, ctx, client, feedURL, key, running, "windows", "amd64");
}

// An empty optional means the feed is proven and offers nothing newer, whereas an error means the
// check itself could not be completed. Address, key and running version are judged first, so a bad
// setting fails without any network traffic.
Result<std::optional<Release>> CheckForPlatform(const Channel& channel, const Context& ctx, const net::Client& client,
                                                std::string_view feedURL, std::string_view key,
                                                std::string_view running, std::string_view platform,
                                                std::string_view arch) {
  if (auto s = detail::CheckFeedURL(feedURL); !s) return Fail(s.error());
  auto keyBytes = base64::Decode(text::TrimSpace(key), base64::Encoding::Std, {.skipLineBreaks = true});
  if (!keyBytes || keyBytes->size() != crypto_sign_PUBLICKEYBYTES) return Fail(kBadKey);
  auto current = detail::ParseVersion(running);
  if (!current) return Fail(kBadRunning);

  auto [rctx, cancel] = WithTimeout(ctx, kFeedTimeout);
  ScopeGuard cancelOnExit{[&] { cancel(); }};
  // Asks for the body without content coding, so that what arrives is the JSON itself and the
  // limit counts its real bytes.
  net::Request req{.url = std::string(feedURL), .headers = {{"Accept-Encoding", "identity"}}, .bodyLimit = kFeedLimit};
  auto resp = client.Do(rctx, std::move(req));
  const std::string server = ServerOf(feedURL);
  if (!resp) return Fail(RequestError(rctx, kFeedSubject, server, &resp.error()));
  if (resp->status != 200) return Fail(StatusError(resp->status, kFeedSubject, true, server));
  if (resp->truncated) return Fail(std::string(kFeedTooLarge) + ": " + NotTheFeed(server));

  auto manifest = VerifyFeed(channel, resp->body, *keyBytes, server);
  if (!manifest) return Fail(manifest.error());
  // Equal versions count as up to date. This comes before the platform choice, so a current
  // installation gets no error even if the feed lacks its platform.
  if (manifest->version <= *current) return std::optional<Release>();

  std::optional<FeedPackage> chosen;
  if (platform == "windows" && arch == "amd64") {
    chosen = manifest->windowsAmd64;
  } else if (platform == "darwin" && (arch == "arm64" || arch == "amd64")) {
    // Both Mac architectures take the universal package, even when the additional map lists a
    // separate darwin entry.
    chosen = manifest->macosUniversal;
  } else if (platform != "darwin") {
    // Platform "linux-deb" with arch "arm64" looks up "linux-deb-arm64"; Windows other than amd64
    // comes through here as well.
    auto it = manifest->additional.find(std::string(platform) + "-" + std::string(arch));
    if (it != manifest->additional.end()) chosen = it->second;
  }
  if (!chosen || !ValidPackage(*chosen)) return Fail(kNoPlatform);
  auto digest = hex::Decode(chosen->sha256);
  if (!digest || digest->size() != 32) return Fail(kNoPlatform);

  Release release;
  release.Version = manifest->versionText;
  release.Notes = manifest->notes;
  release.package = *chosen;
  // The signed manifest supplies only a file name, so the package is fetched from the feed's own
  // folder on the same server.
  release.url = PackageURL(feedURL, chosen->file);
  std::copy(digest->begin(), digest->end(), release.digest.begin());
  return std::optional<Release>(std::move(release));
}

// Returns the path of the finished file, which then belongs to the caller together with its
// temporary folder. On failure both are removed first. `folder` must already exist, since only a
// subfolder is created in it.
Result<std::string> Release::Download(const Context& ctx, const net::Client& client, const std::string& folder,
                                      std::chrono::milliseconds stallLimit) const {
  // CheckForPlatform fills the address only after the signature has been verified, so a Release
  // without one did not come from a successful check.
  if (url.empty()) return Fail(kNotVerified);
  if (folder.empty()) return Fail(kNoFolder);

  auto [rctx, cancel] = WithTimeout(ctx, kPackageTimeout);
  ScopeGuard cancelOnExit{[&] { cancel(); }};
  // The stall watch: a request that receives nothing for the limit ends.
  auto [sctx, stop] = WithCancel(rctx);
  using Clock = std::chrono::steady_clock;
  // Written by the sink for each chunk and read by the watch thread. It starts at the present
  // moment, so time spent connecting or waiting for the head counts towards the stall limit too.
  std::atomic<Clock::rep> lastProgress{Clock::now().time_since_epoch().count()};
  std::atomic<bool> stalled{false};
  std::jthread watch([&, stop = stop](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // A quarter of the limit, held between 10 ms and 1 s: a limit of 2 s is polled every 500 ms,
    // one of 60 s every second. A stall is thus noticed about one tick late at most.
    const auto tick =
        std::clamp<std::chrono::milliseconds>(stallLimit / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    // The predicate never holds, so each wait ends by the tick or by the stop request, which wakes
    // it at once and lets the join below return promptly.
    while (!cv.wait_for(lock, done, tick, [] { return false; }) && !done.stop_requested()) {
      const auto last = Clock::time_point(Clock::duration(lastProgress.load()));
      if (Clock::now() - last > stallLimit) {
        // Set before the cancellation, so that once the request returns because of it the reason
        // is already recorded.
        stalled = true;
        stop();
        return;
      }
    }
  });

  DownloadState st;
  st.package = &package;
  st.folder = folder;
  const int64_t size = package.size;

  net::Request req{.url = url, .headers = {{"Accept-Encoding", "identity"}}, .bodyLimit = 0};
  req.streamBody = [&st, size, &lastProgress](const net::Response& head) -> net::BodySink {
    if (head.status != 200) return {};  // read nothing of it (limit 0)
    // Records the failure at once and returns a sink that refuses the first chunk. The recorded
    // error is reported even if no chunk ever comes.
    auto failWith = [&st](Error err) -> net::BodySink {
      st.failure = err;
      return [err](std::string_view) -> Status { return Fail(err); };
    };
    // A stated length that differs from the signed size ends the download before anything is
    // created on disk. A missing header is allowed, as the bytes are counted anyway.
    if (auto length = net::HeaderValue(head.headers, "Content-Length")) {
      int64_t stated = -1;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), stated);
      if (ec != std::errc() || end != length->data() + length->size() || stated != size) {
        return failWith(Error(kSizeMismatch));
      }
    }
    std::string tmpl = (std::filesystem::path(st.folder) / "quillon-update-XXXXXX").string();
    // mkdtemp replaces the X's inside `tmpl` itself and creates the folder for the current user
    // alone, so its name is known only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) return failWith(Error(kTempFolder));
    st.tempDir = tmpl;
    std::string path = (std::filesystem::path(st.tempDir) / st.package->file).string();
    auto file = files::CreateExclusive(path, 0600);
    if (!file) return failWith(Error(kTempFile));
    st.path = path;
    st.file = std::move(*file);
    return [&st, size, &lastProgress](std::string_view chunk) -> Status {
      lastProgress = Clock::now().time_since_epoch().count();
      // Keep at most one byte beyond the signed size: enough to know it is too long.
      int64_t room = size + 1 - st.copied;
      // With a signed size of 10, 8 bytes copied and a chunk of 5, the room is 3: the count
      // becomes 11 and the check below ends the transfer.
      if (static_cast<int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<std::size_t>(room));
      if (!chunk.empty()) {
        if (auto s = st.file.Write(chunk); !s) {
          st.writeFailed = true;
          st.writeError = s.error();
          return Fail(s.error());
        }
        st.hasher.Update(chunk);
        st.copied += static_cast<int64_t>(chunk.size());
      }
      if (st.copied > size) {
        st.failure = Error(kSizeMismatch);
        return Fail(*st.failure);
      }
      return {};
    };
  };

  // Every failure after the request goes through here, so none leaves a partial file or the
  // temporary folder behind.
  auto fail = [&st](Error err) -> std::unexpected<Error> {
    st.Remove();
    return Fail(std::move(err));
  };

  auto resp = client.Do(sctx, std::move(req));
  // The watch is joined before `stalled` is read, so its verdict is final and it cannot cancel
  // anything later.
  watch.request_stop();
  watch.join();
  // When the caller's cancellation or the overall limit has also struck, that reason wins and
  // RequestError words it further down.
  if (stalled && !rctx.Done()) return fail(Error(kStalled));
  // An error returned by a sink also makes client.Do fail, so the recorded reasons are tried
  // before the reply's own error; otherwise a wrong size would read as a broken connection.
  if (st.failure) return fail(*st.failure);
  if (st.writeFailed && !resp) return fail(WriteFailure(st.writeError, st.folder));
  if (!resp) {
    const net::TransportError* te = net::TransportFailure(resp.error());
    if (!st.writeFailed && !rctx.Done() && te != nullptr && te->failure == net::Failure::kBodyShort) {
      return fail(Error(kInterrupted));
    }
    return fail(RequestError(rctx, kPackageSubject, ServerOf(url), &resp.error()));
  }
  if (resp->status != 200) return fail(StatusError(resp->status, kPackageSubject, false, ServerOf(url)));
  if (!st.file.IsOpen() && st.path.empty()) {
    // A 200 reply whose head never reached the sink cannot happen; guard anyway.
    return fail(Error(kTempFile));
  }
  // Catches a body that ended early without the client reporting it, for example when no length
  // was stated.
  if (st.copied != size) return fail(Error(kSizeMismatch));
  // The hash was built from the chunks as they were written, so the file need not be read again.
  if (st.hasher.Finish() != digest) return fail(Error(kDigestMismatch));
  // Flushing before success is reported makes a late write error surface here and not after the
  // caller has started using the file.
  if (!st.file.Sync()) return fail(Error(kSyncFailed));
  if (!st.file.Close()) return fail(Error(kCloseFailed));
  // A cancellation during the flush still counts: the finished file is removed instead of being
  // handed to a caller who gave up.
  if (rctx.Done()) return fail(RequestError(rctx, kPackageSubject, ServerOf(url), nullptr));
  return st.path;
}

}  // namespace veltrin::selfupdate
