// An in-memory credential store with the Secret Service's contract (a secret
// per target, ErrCredentialNotFound for none, deleting nothing is no error),
// whose operations can be made to fail on demand.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace veltrin::fakes {

class MemoryCredentialStore final : public platform::CredentialStore {
 public:
  Status Write(std::string_view target, std::string_view secret) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (failWrite_) return Fail(*failWrite_);
    secrets_[std::string(target)] = std::string(secret);
    return {};
  }
  Result<std::string> Read(std::string_view target) override {
    std::lock_guard lock(mu_);
    if (failRead_) return Fail(*failRead_);
    auto it = secrets_.find(std::string(target));
    if (it == secrets_.end()) return Fail(platform::ErrCredentialNotFound);
    return it->second;
  }
  Status Delete(std::string_view target) override {
    std::lock_guard lock(mu_);
    if (failDelete_) return Fail(*failDelete_);
    secrets_.erase(std::string(target));
    return {};
  }

  // Each operation fails with `err` until set back to nullopt.
  void FailWrite(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    failWrite_ = std::move(err);
  }
  void FailRead(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    failRead_ = std::move(err);
  }
  void FailDelete(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    failDelete_ = std::move(err);
  }

  std::map<std::string, std::string> Secrets() const {
    std::lock_guard lock(mu_);
    return secrets_;
  }
  int Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> secrets_;
  std::optional<Error> failWrite_, failRead_, failDelete_;
  int writes_ = 0;
};

}  // namespace veltrin::fakes
