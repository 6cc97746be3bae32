// The backup configuration key: one line the laboratory server issues that
// carries, enciphered, the server's address and the Harbrix Sync access code.
//
//   base64( IV[16] || base64( AES-256-CBC(key, IV, JSON{"domain","key"} + PKCS#7) ) )
//
// The 32-byte cipher key is installation configuration: a root-owned file
// named by KnownFolders::ConfigKeyFile(), read with readConfigKeyFile and
// handed to DecodeConfigKey. It never reaches a log or an error text.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::backup {

struct configKey {
  std::string server;      // "https://host[:port]"
  std::string accessCode;  // exactly as written in the key
};

// "некорректный ключ конфигурации Harbrix Sync", whatever the reason (shown
// to people as an invalid setup key to copy again).
extern const Error errConfigKey;

// Decodes `key` with the 32-byte `cipherKey`.
Result<configKey> DecodeConfigKey(std::string_view key, std::string_view cipherKey);

// The cipher key from the file at `path`: 32 ASCII letters and digits, one
// final line feed allowed. Used only when the file is a regular file owned by
// `owner` that nobody else may write.
Result<std::string> readConfigKeyFile(const std::string& path, uid_t owner = 0);

// readConfigKeyFile of the installation's file.
Result<std::string> installedConfigKey(const platform::KnownFolders& folders);

}  // namespace veltrin::backup
