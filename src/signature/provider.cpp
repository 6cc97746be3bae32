/*
 * Signs files and checks signatures by running the CryptoPro tool, and normalises the settings
 * this needs. Each operation finds the tool, turns the file names into absolute paths of regular
 * files, runs the tool and maps its code to a state or an error. A check may need a second run
 * that looks at integrity alone, to tell a bad signature from an unconfirmed certificate. Signing
 * lets the tool write into a private staging folder, checks the result there and only then copies
 * it to the destination, so an unchecked signature never appears under the final name.
 */
#include "signature/provider.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <utf8proc.h>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "signature/cms_detached.hpp"
#include "signature/tool_args.hpp"

namespace veltrin::signature {

namespace {

constexpr std::string_view kTextValidOnline =
    "КриптоПро подтвердил подпись. Квалификация сертификата и исторический статус отдельно не оценивались.";
constexpr std::string_view kTextValidLocal =
    "КриптоПро подтвердил подпись по локальным источникам доверия. Квалификация сертификата и исторический статус "
    "отдельно не оценивались.";
constexpr std::string_view kTextInvalid =
    "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.";
constexpr std::string_view kTextIntegrityOnline =
    "Подпись соответствует файлу. КриптоПро не подтвердил цепочку доверия сертификата.";
constexpr std::string_view kTextIntegrityLocal =
    "Подпись соответствует файлу. КриптоПро не подтвердил доверие к подписи по локальным данным.";
constexpr std::string_view kTextLongValid =
    "КриптоПро подтвердил подпись CAdES-X Long Type 1. Квалификация сертификата отдельно не оценивалась.";
constexpr std::string_view kTextLongInvalid = "КриптоПро обнаружил некорректный файл, подпись или штамп времени";
constexpr std::string_view kTextLongError = "КриптоПро не подтвердил подпись CAdES-X Long Type 1";
constexpr std::string_view kTextNoTSA = "укажите адрес службы меток времени в настройках электронного архива";
constexpr std::string_view kTextBadThumbprint = "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков";
constexpr std::string_view kTextBadTSA =
    "укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента";

constexpr std::string_view kStagingPrefix = ".veltrin-crypto-";
constexpr std::string_view kStagedName = "signature.sig";

// The chain flag is false unless given; only the error result of verify passes it.
Verification Made(std::string_view state, std::string_view message, bool chainError = false) {
  return {.state = std::string(state),
          .provider = std::string(kProviderName),
          .message = std::string(message),
          .chainError = chainError};
}

Result<std::string> Absolute(std::string_view name) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(name), ec);
  if (ec) return Fail(errors::FromErrno(ec.value(), "getwd"));
  // Normalised as text, without following links: "/x/a/../b/" becomes "/x/b". The trailing slash
  // is dropped next, as Dir would otherwise return the path itself instead of its parent.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  // A file directly under the root, such as "/a.sig", has the root as its folder, not an empty
  // string.
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

// Goes rune by rune, since a blank outside ASCII takes several bytes.
bool HasSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = text::DecodeRune(s);
    if (text::IsSpace(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// Bytes a URL may not hold as they are, percent-encoded, so that a parser of
// the strict grammar reads what a lenient one would accept and re-encode.
std::string EscapeOutside(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // The percent sign is not in the set, so escapes already present stay as they are: "%20" is
    // not turned into "%2520", while a two-byte letter C3 A9 becomes "%C3%A9".
    if (c >= 0x80 || c < 0x20 || c == 0x7F ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The defaults are the loose rules used for the time-stamp address: HTTP or HTTPS, a query
// allowed, no length limit.
struct URLRules {
  bool httpAllowed = true;
  bool queryAllowed = true;
  std::size_t maxLength = 0;  // 0: none
};

// A URL by the rules the settings share, serialised again in standard form.
std::optional<std::string> NormalizeURL(std::string_view value, const URLRules& rules) {
  // The limit applies to the text as given; escaping afterwards can make the result longer.
  if (rules.maxLength != 0 && value.size() > rules.maxLength) return std::nullopt;
  // Both are refused before parsing, so a fragment never reaches the parser and a blank is an
  // error rather than something to escape.
  if (value.find('#') != std::string_view::npos || HasSpace(value)) return std::nullopt;
  std::string escaped = EscapeOutside(value);
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  std::string scheme = text::ToLowerASCII(std::string_view(u.scheme()));
  if (scheme != "https" && !(rules.httpAllowed && scheme == "http")) return std::nullopt;
  // A user name or password is refused rather than removed, so the caller learns that the address
  // was not accepted as typed.
  if (!u.has_authority() || u.host().empty() || u.has_userinfo()) return std::nullopt;
  if (!rules.queryAllowed && u.has_query()) return std::nullopt;
  u.set_scheme(scheme);
  return std::string(u.buffer());
}

}  // namespace

Result<std::string> regularFile(std::string_view name, uint64_t limit) {
  if (text::TrimSpace(name).empty()) return Fail("путь к файлу пуст");
  auto abs = Absolute(name);
  if (!abs) return abs;
  struct stat st {};
  // lstat does not follow a link in the last part of the path, so a link to a regular file is
  // refused too.
  if (::lstat(abs->c_str(), &st) != 0) return Fail(errors::FromErrno("lstat", *abs));
  if (!S_ISREG(st.st_mode)) return Fail("ожидается обычный файл");
  // A limit of 0 turns off the whole size test, so signed data may be of any size and even empty.
  // With a limit, an empty file is refused as well as one above it.
  if (limit > 0 && (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > limit)) {
    return Fail("неподдерживаемый размер файла подписи");
  }
  return abs;
}

veltrin::Status publishSignature(const std::string& source, const std::string& destination) {
  auto bytes = files::ReadFile(source, SIZE_MAX);
  if (!bytes) return Fail(bytes.error());
  // Fails when the name is already taken, so an existing file is not overwritten, even one that
  // appeared after sign looked.
  auto out = files::CreateExclusive(destination, 0600);
  if (!out) return Fail(out.error());
  // Errors are gathered rather than returned at once, so the file is still closed after a failed
  // write and the caller sees each cause.
  std::vector<Error> errs;
  if (auto s = out->Write(*bytes); !s) errs.push_back(s.error());
  if (auto s = out->Sync(); !s) errs.push_back(s.error());
  if (auto s = out->Close(); !s) errs.push_back(s.error());
  if (errs.empty()) return {};
  // Reached only after this function created the file, so it removes its own partial copy and not
  // somebody else's file.
  if (auto s = files::Remove(destination); !s) errs.push_back(s.error());
  return Fail(errors::Join(std::move(errs)));
}

Result<std::string> NormalizeThumbprint(std::string_view value) {
  // A thumbprint copied from a certificate's properties may bring blanks of
  // any kind (no-break spaces among them) and invisible format characters
  // (a left-to-right mark in front): they are dropped with the separators.
  std::string out;
  while (!value.empty()) {
    const text::Decoded d = text::DecodeRune(value);
    const char32_t r = d.rune;
    value.remove_prefix(d.size);
    if (r == ':' || r == '-' || text::IsSpace(r)) continue;
    // ASCII has no characters of the format category, so one-byte runes skip the lookup and go
    // straight to the digit test.
    if (d.size > 1 && utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_CF) continue;
    const bool hex = (r >= '0' && r <= '9') || (r >= 'a' && r <= 'f') || (r >= 'A' && r <= 'F');
    if (!hex) return Fail(std::string(kTextBadThumbprint));
    // The cast loses nothing, as only ASCII digits and letters get this far. "ab:1f" adds "AB1F".
    out += static_cast<char>(r >= 'a' && r <= 'f' ? r - 'a' + 'A' : r);
  }
  // Counted after the separators are gone: 40 digits are 20 bytes.
  if (out.size() != 40) return Fail(std::string(kTextBadThumbprint));
  return out;
}

Result<std::string> NormalizeTSAURL(std::string_view value) {
  std::string_view trimmed = text::TrimSpace(value);
  // Blank is a valid setting meaning no service; SignLong refuses it when an address is needed.
  if (trimmed.empty()) return std::string();
  auto url = NormalizeURL(trimmed, {});
  if (!url) return Fail(std::string(kTextBadTSA));
  return *url;
}

// Shared with the enhancement client's address rule.
std::optional<std::string> normalizeHTTPSURL(std::string_view trimmed, std::size_t maxLength) {
  // enhance.cpp declares this function itself instead of including a header for it, so a change to
  // the parameters must be made in both places.
  return NormalizeURL(trimmed, {.httpAllowed = false, .queryAllowed = false, .maxLength = maxLength});
}

std::shared_ptr<cryptoPro> New(platform::KnownFolders folders) {
  auto p = std::make_shared<cryptoPro>();
  // The search runs at each call of resolve, not once here, so a tool installed later can be found
  // by the same object.
  p->resolve = [folders = std::move(folders)] { return findExecutable(cryptCPPaths(folders)); };
  // No limit is passed, so the default of ten minutes per run applies.
  p->run = [](const Context& ctx, const std::string& tool, const std::vector<std::string>& args) {
    return runCryptCP(ctx, tool, args);
  };
  return p;
}

std::shared_ptr<cryptoPro> New() {
  auto p = std::make_shared<cryptoPro>();
  p->resolve = [] { return findExecutable(cryptCPPaths()); };
  p->run = [](const Context& ctx, const std::string& tool, const std::vector<std::string>& args) {
    return runCryptCP(ctx, tool, args);
  };
  return p;
}

namespace {

// What a check of a signature works on: the tool and both files, each a
// regular file within its limit.
struct verifyInputs {
  std::string tool;
  std::string data;
  std::string sig;
};

// The inputs of a check; nullopt when the tool is not installed.
Result<std::optional<verifyInputs>> prepareVerify(const std::string& tool, const std::string& dataPath,
                                                  const std::string& signaturePath) {
  // Decided before either file is looked at, so without the tool the answer is "unavailable" even
  // when a path is wrong.
  if (tool.empty()) return std::nullopt;
  auto data = regularFile(dataPath, 0);
  if (!data) return Fail(errors::Wrap(data.error(), "чтение подписанных данных"));
  auto sig = regularFile(signaturePath, kMaxSignatureFile);
  if (!sig) return Fail(errors::Wrap(sig.error(), "чтение файла подписи"));
  return verifyInputs{tool, std::move(*data), std::move(*sig)};
}

}  // namespace

::veltrin::signature::Status cryptoPro::Status() {
  bool available = !resolve().empty();
  return {.available = available,
          .name = std::string(kProviderName),
          .message = std::string(available ? kTextAvailable : kTextUnavailable)};
}

Result<commandResult> cryptoPro::checkIntegrity(const Context& ctx, const std::string& tool,
                                                const std::string& dataPath, const std::string& signaturePath) {
  return run(ctx, tool, IntegrityArgs(dataPath, signaturePath));
}

// Classifies the first run in a fixed order: success, invalid, trust doubt, anything else. For a
// trust doubt such as 0x20000133 the integrity run decides: success gives integrity only, a
// mismatch gives invalid. A run that could not be carried out is returned as an error, not as a
// state.
Result<Verification> cryptoPro::verify(const Context& ctx, const std::string& dataPath,
                                       const std::string& signaturePath, bool allowNetwork) {
  auto inputs = prepareVerify(resolve(), dataPath, signaturePath);
  if (!inputs) return Fail(inputs.error());
  if (!*inputs) return Made(state::kUnavailable, kTextUnavailable);
  const auto& [tool, data, sig] = **inputs;

  auto first = run(ctx, tool, VerifyArgs(allowNetwork, data, sig));
  if (!first) return Fail(first.error());
  if (first->ok()) return Made(state::kValid, allowNetwork ? kTextValidOnline : kTextValidLocal);
  if (first->invalid()) return Made(state::kInvalid, kTextInvalid);
  if (first->mayBeTrustFailure()) {
    auto integrity = checkIntegrity(ctx, tool, data, sig);
    if (!integrity) return Fail(integrity.error());
    if (integrity->ok()) {
      return Made(state::kIntegrityOnly, allowNetwork ? kTextIntegrityOnline : kTextIntegrityLocal);
    }
    // 0x200001F9 is listed among the trust codes, so one report of it does not prove a mismatch.
    // When the integrity run, which leaves the certificate aside, reports it again, the file and
    // the signature do not belong together.
    if (integrity->invalid() || integrity->code == code::kSignedFileMismatch) {
      return Made(state::kInvalid, kTextInvalid);
    }
  }
  // Left for codes in neither list and for a trust doubt that the second run did not settle. The
  // text comes from the first run, and the flag tells the two cases apart.
  return Made(state::kError, failure(*first, kTextVerifyFailed, allowNetwork).Text(), first->mayBeTrustFailure());
}

Result<Verification> cryptoPro::Verify(const Context& ctx, const std::string& dataPath,
                                       const std::string& signaturePath) {
  return verify(ctx, dataPath, signaturePath, false);
}

Result<Verification> cryptoPro::VerifyOnline(const Context& ctx, const std::string& dataPath,
                                             const std::string& signaturePath) {
  return verify(ctx, dataPath, signaturePath, true);
}

Result<Verification> cryptoPro::VerifyLong(const Context& ctx, const std::string& dataPath,
                                           const std::string& signaturePath) {
  auto inputs = prepareVerify(resolve(), dataPath, signaturePath);
  if (!inputs) return Fail(inputs.error());
  if (!*inputs) return Made(state::kUnavailable, kTextUnavailable);
  const auto& [tool, data, sig] = **inputs;

  auto result = run(ctx, tool, VerifyLongArgs(data, sig));
  if (!result) return Fail(result.error());
  bool mismatched = false;
  // This code does not count as invalid by itself, so a second run has to confirm it. Without
  // confirmation the result below is an error, not an invalid signature.
  if (result->code == code::kSignedFileMismatch) {
    auto integrity = checkIntegrity(ctx, tool, data, sig);
    if (!integrity) return Fail(integrity.error());
    mismatched = integrity->invalid() || integrity->code == code::kSignedFileMismatch;
  }
  if (result->ok()) return Made(state::kValid, kTextLongValid);
  // The text is built from the first run even when the second one settled the matter, so the code
  // shown is that of the full check.
  if (result->invalid() || mismatched) {
    return Made(state::kInvalid, failure(*result, kTextLongInvalid, true).Text());
  }
  return Made(state::kError, failure(*result, kTextLongError, true).Text());
}

veltrin::Status cryptoPro::SignDetached(const Context& ctx, const std::string& dataPath,
                                        const std::string& signaturePath, const std::string& thumbprint) {
  // The empty address makes sign produce the basic form without a time stamp.
  return sign(ctx, dataPath, signaturePath, thumbprint, "");
}

veltrin::Status cryptoPro::SignLong(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                    const std::string& thumbprint, const std::string& tsaURL) {
  auto tsa = NormalizeTSAURL(tsaURL);
  if (!tsa) return Fail(tsa.error());
  // Without this test the empty address would reach sign and quietly select the basic form.
  if (tsa->empty()) return Fail(std::string(kTextNoTSA));
  return sign(ctx, dataPath, signaturePath, thumbprint, *tsa);
}

// Everything that can be refused without the tool is checked first, so the clerk is not asked for
// a PIN in vain. From the run on, work is done on the staged file, and each failure returns before
// publishing.
veltrin::Status cryptoPro::sign(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                const std::string& thumbprint, const std::string& tsaURL) {
  auto thumb = NormalizeThumbprint(thumbprint);
  if (!thumb) return Fail(thumb.error());
  const std::string tool = resolve();
  if (tool.empty()) return Fail(std::string(kTextUnavailable));
  auto data = regularFile(dataPath, 0);
  if (!data) return Fail(errors::Wrap(data.error(), "чтение файла для подписания"));
  auto dest = Absolute(signaturePath);
  if (!dest) return Fail(dest.error());
  struct stat st {};
  // Success means that something holds the name, even a link that points nowhere. This is the
  // early refusal; the exclusive creation in publishSignature covers the time the tool runs.
  if (::lstat(dest->c_str(), &st) == 0) return Fail(errors::Wrap(errors::ErrExist, "подготовка файла подписи"));
  // errno still belongs to the lstat above, so no other call may come between. Only a missing
  // entry lets signing go on.
  if (errno != ENOENT) return Fail(errors::Wrap(errors::FromErrno("lstat", *dest), "подготовка файла подписи"));

  const std::string staging = Dir(*dest) + "/" + files::TempName(kStagingPrefix);
  // Made beside the destination, so a folder that cannot be written to is found before the tool
  // starts. Mode 0700 keeps other users out of the staged file.
  if (auto s = files::MakeDir(staging, 0700); !s) return s;
  // Declared only after the folder was made, so it removes nothing that this call did not create.
  // It runs on every return below, after publishing too, and a failed removal does not change the
  // result.
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)files::RemoveAll(path); }
  } cleanup{staging};

  const std::string staged = staging + "/" + std::string(kStagedName);
  auto args = tsaURL.empty() ? SignBESArgs(*thumb, *data, staged) : SignLongArgs(tsaURL, *thumb, *data, staged);
  auto result = run(ctx, tool, args);
  if (!result) return Fail(result.error());
  if (!result->ok()) return Fail(signingFailure(*result, kTextSignFailed));

  // The tool's word is not enough: the file must exist, be a regular one, not be empty and stay
  // within the limit.
  if (auto written = regularFile(staged, kMaxSignatureFile); !written) {
    return Fail(errors::Wrap(written.error(), "КриптоПро не создал файл подписи"));
  }
  if (!tsaURL.empty()) {
    auto check = VerifyLong(ctx, *data, staged);
    if (!check) return Fail(check.error());
    // Only a full confirmation passes; an error or an unavailable tool stops publishing just as an
    // invalid signature does.
    if (check->state != state::kValid) return Fail(check->message);
  } else {
    auto raw = files::ReadFile(staged, kMaxSignatureFile);
    if (!raw) return Fail(errors::Wrap(raw.error(), "КриптоПро не создал отсоединённую подпись"));
    // Parsing shows that the output is a detached signature and gives its DER, which is the form
    // that gets published.
    auto der = DetachedDER(*raw);
    if (!der) return Fail(errors::Wrap(der.error(), "КриптоПро не создал отсоединённую подпись"));
    if (*der != *raw) {
      // The old file has to go first, because exclusive creation refuses a name in use.
      if (auto s = files::Remove(staged); !s) return s;
      auto out = files::CreateExclusive(staged, 0600);
      if (!out) return Fail(out.error());
      if (auto s = out->Write(*der); !s) return s;
      if (auto s = out->Close(); !s) return s;
    }
  }
  // Last on purpose: the destination gets its file only after the checks above have passed.
  return publishSignature(staged, *dest);
}

}  // namespace veltrin::signature
