// Setup keys as the laboratory server issues them, under a fixed test cipher
// key (the tests write kCipherKey where the installation keeps its key).
#pragma once

#include <openssl/evp.h>

#include <string>

#include "core/base64.hpp"

namespace veltrin::storage {

inline const std::string kCipherKey = "0123456789abcdefghijABCDEFGHIJ01";

// A setup key for `server` and `code`.
inline std::string setupKey(const std::string& server, const std::string& code) {
  const std::string iv = "iv-iv-iv-iv-iv-!";
  std::string plain = R"({"domain":")" + server + R"(","key":")" + code + R"("})";
  const size_t pad = 16 - plain.size() % 16;
  plain += std::string(pad, static_cast<char>(pad));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kCipherKey.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(c, 0);
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n + m));
  return base64::Encode(iv + base64::Encode(out));
}

}  // namespace veltrin::storage
