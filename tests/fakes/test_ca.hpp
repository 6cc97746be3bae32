// Certificates made at test time: a throw-away CA and server certificates it
// signs (ECDSA P-256, SHA-256). Failures throw std::runtime_error: this is
// test code.
//
//   fakes::TestCA ca;                                   // new CA
//   fakes::KeyPair server = ca.Issue();                 // for localhost and 127.0.0.1
//   std::string ca_file = ca.WriteCAFile(dir.path());   // PEM file for a client
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace veltrin::fakes {

// A certificate (PEM, leaf first) and its private key (PEM, PKCS#8).
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

struct IssueOptions {
  // DNS names and IP addresses put into subjectAltName.
  std::vector<std::string> hosts = {"localhost", "127.0.0.1"};
  // A certificate whose validity ended yesterday.
  bool expired = false;
};

class TestCA {
 public:
  explicit TestCA(std::string common_name = "Veltrin Test CA");
  ~TestCA();
  TestCA(TestCA&&) noexcept;
  TestCA& operator=(TestCA&&) noexcept;

  // A CA from its certificate and private key in PEM, as KeyPEM and
  // CertPEM give them; nullopt when either does not parse, the key is not
  // the certificate's, or the certificate expires within a day.
  static std::optional<TestCA> Load(const std::string& certPEM, const std::string& keyPEM);

  const std::string& CertPEM() const;
  std::string KeyPEM() const;
  KeyPair Issue(const IssueOptions& options = {}) const;
  // Writes the CA certificate as "<name>" in `dir` and returns its path.
  std::string WriteCAFile(const std::filesystem::path& dir, const std::string& name = "ca.pem") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A private temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/name and returns the full path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace veltrin::fakes
