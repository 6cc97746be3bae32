// The user's credential store: named secrets kept by the operating system
// for the user who runs the program. On Linux this is the Secret Service
// (libsecret); where no Secret Service answers, every call fails with
// ErrCredentialStoreUnavailable and nothing is ever written to a plain file.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::platform {

extern const Error ErrCredentialStoreUnavailable;  // no store on this machine or session
extern const Error ErrCredentialNotFound;          // no secret under that target

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Stores or replaces the secret's bytes under `target`.
  virtual Status Write(std::string_view target, std::string_view secret) = 0;
  // The bytes stored under `target`, or ErrCredentialNotFound.
  virtual Result<std::string> Read(std::string_view target) = 0;
  // Removes the secret; a target without one is not an error.
  virtual Status Delete(std::string_view target) = 0;
};

// The Secret Service of the user's session bus.
std::unique_ptr<CredentialStore> NewSecretServiceStore();

}  // namespace veltrin::platform
