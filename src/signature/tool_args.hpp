// The argument lists the signature provider and the certificate listing hand
// to cryptcp and certmgr, and the texts of the provider's outcomes. Paths are
// absolute (made so by the provider's file rules), so none reads as an
// option; the thumbprint is the normalised one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrin::signature {

inline constexpr std::string_view kProviderName = "КриптоПро CSP";
inline constexpr std::string_view kSignatureFormat = "cades-x-long-type-1";
inline constexpr std::string_view kTextAvailable =
    "Найдена локальная утилита КриптоПро. Для подписания нужен сертификат с доступным закрытым ключом.";
inline constexpr std::string_view kTextUnavailable =
    "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.";
inline constexpr std::string_view kTextNoCertMgr =
    "КриптоПро certmgr не найден. Отпечаток сертификата можно ввести вручную.";
inline constexpr std::string_view kTextSignFailed = "КриптоПро не смог подписать файл";
inline constexpr std::string_view kTextVerifyFailed = "КриптоПро не смог проверить подпись";
inline constexpr std::string_view kTextListFailed = "КриптоПро не смог прочитать локальные сертификаты";

// CAdES-BES, DER.
inline std::vector<std::string> SignBESArgs(const std::string& thumbprint, const std::string& data,
                                            const std::string& out) {
  return {"-sign", "-detached", "-cadesbes",   "-der",     "-cert", "-strict", "-umy",
          "-1",    "-errchain", "-thumbprint", thumbprint, data,    out};
}

// CAdES-X Long Type 1 with the time-stamp service at `tsa`.
inline std::vector<std::string> SignLongArgs(const std::string& tsa, const std::string& thumbprint,
                                             const std::string& data, const std::string& out) {
  return {"-sign",   "-detached", "-xlongtype1", "-cadestsa", tsa,           "-stampchaincheck", "-cert",
          "-strict", "-umy",      "-1",          "-errchain", "-thumbprint", thumbprint,         data,
          out};
}

// A check, with or without network access.
inline std::vector<std::string> VerifyArgs(bool allowNetwork, const std::string& data, const std::string& sig) {
  if (allowNetwork) return {"-verify", "-detached", "-verall", "-errchain", data, sig};
  return {"-verify", "-detached", "-verall", "-errchain", "-nonet", data, sig};
}

// Whether the signature matches the file, leaving trust aside.
inline std::vector<std::string> IntegrityArgs(const std::string& data, const std::string& sig) {
  return {"-verify", "-detached", "-verall", "-nochain", "-nocades", "-nonet", data, sig};
}

// The CAdES-X Long Type 1 check.
inline std::vector<std::string> VerifyLongArgs(const std::string& data, const std::string& sig) {
  return {"-verify", "-detached", "-verall", "-xlongtype1", data, sig};
}

// certmgr: the current user's personal store.
inline std::vector<std::string> ListCertificatesArgs() { return {"-list", "-store", "uMy"}; }

}  // namespace veltrin::signature
