// The stand-in CryptoPro tools' shared code: the state folder (test root CA,
// personal store, trusted anchors, scenario, call log), certificates and
// keys, the signature format, and the RFC 3161 time-stamp authority that the
// admin tool serves and the test fakes reuse.
//
// State folder ($VELTRIN_CSP_HOME, else $XDG_DATA_HOME/veltrin-csp, else
// ~/.local/share/veltrin-csp):
//   ca/root.pem, ca/root.key   the test root CA (key 0600)
//   trusted/*.pem              the trust anchors
//   uMy/<THUMBPRINT>.pem       personal certificates; <THUMBPRINT>.key (0600) beside one with a key
//   scenario.json              optional forced outcomes (see cryptcp_main.cpp)
//   calls.log                  one JSON line per run: the tool and its arguments
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace veltrin::csp {

std::string Home();

// Codes the stand-ins print.
namespace code {
inline constexpr uint32_t kOK = 0;
inline constexpr uint32_t kHashMismatch = 0x80091007;
inline constexpr uint32_t kBadSignature = 0x8009310B;
inline constexpr uint32_t kUntrustedRoot = 0x800B0109;
inline constexpr uint32_t kChaining = 0x800B010A;
inline constexpr uint32_t kExpired = 0x800B0101;
inline constexpr uint32_t kLongCheckFailed = 0x200001F9;
inline constexpr uint32_t kNoCertificate = 0x2000012D;
inline constexpr uint32_t kNoCAdES = 0x200001F5;
inline constexpr uint32_t kStoreEmpty = 0x80092004;
inline constexpr uint32_t kBadArguments = 0x80070057;  // in none of the program's sets
inline constexpr uint32_t kTSAUnreachable = 0x80072EFD;
}  // namespace code

struct IssueOptions {
  std::string cn;
  bool noKey = false;
  bool expired = false;
  bool future = false;
  bool noCN = false;
  // Further subject attributes (short name, UTF-8 value), put before O and
  // CN: the long subject of a qualified certificate.
  std::vector<std::pair<std::string, std::string>> subject;
};

// Creates the test root CA and its anchor in trusted/ unless they exist.
Status Init(const std::string& home);
// A certificate from the test root CA into uMy/; its thumbprint (40
// upper-case hexadecimal digits).
Result<std::string> Issue(const std::string& home, const IssueOptions& options);
// A certificate (and its key) from PEM files into uMy/; its thumbprint.
Result<std::string> Import(const std::string& home, const std::string& certPath, const std::string& keyPath);

// The RFC 3161 authority: a fresh key and a time-stamping certificate that
// the state's root CA issues.
class TimeStampAuthority {
 public:
  static Result<std::shared_ptr<TimeStampAuthority>> FromHome(const std::string& home);
  ~TimeStampAuthority();
  // The TimeStampResp (DER) for a TimeStampReq (DER).
  Result<std::string> Respond(std::string_view query) const;
  // A TimeStampToken (DER ContentInfo) over a SHA-256 digest.
  Result<std::string> Token(std::string_view sha256) const;

  struct Impl;

 private:
  explicit TimeStampAuthority(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A TimeStampReq (DER) for a SHA-256 digest, asking for the signer's certificate.
Result<std::string> TimeStampQuery(std::string_view sha256);

// The authority over HTTP on loopback: every POST gets its response.
class TsaServer {
 public:
  // "127.0.0.1:0" picks a free port.
  static Result<std::unique_ptr<TsaServer>> Start(std::shared_ptr<TimeStampAuthority> tsa, std::string_view listen);
  ~TsaServer();
  std::string URL() const;  // "http://127.0.0.1:PORT/"
  uint64_t Requests() const;
  void Stop();

  struct Impl;

 private:
  explicit TsaServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::csp

namespace veltrin::csp {

// What scenario.json forces for one argument list. The file:
//   {"rules": [{"tool": "cryptcp", "args": "-verify -detached -verall -errchain -nonet",
//               "code": "0x800B010C", "exit": 1, "output": "text", "delayMs": 0,
//               "base64": false, "holdMs": 0, "noCodeLine": false, "outputBytes": 0,
//               "signatureText": ""}]}
// "args" is the argument list without its absolute paths, joined by blanks;
// the first rule that matches the tool ("cryptcp" or "certmgr"; absent: any)
// and the list applies. With "code" the tool does no work and reports that
// code; without it the work is done and the other fields apply.
struct Forced {
  bool hasCode = false;
  uint32_t code = 0;
  int exit = -1;        // -1: 0 for code 0, else 1
  std::string output;   // printed before the code line
  int delayMs = 0;      // before anything is done
  bool base64 = false;  // a signature written as Base64 even with -der
  int holdMs = 0;       // a child in a session of its own keeps the output open this long
  bool noCodeLine = false;
  std::size_t outputBytes = 0;  // filler printed before the code line
  std::string signatureText;    // a signing writes this as its output file, also with "code"
};

// Logs the call to calls.log, applies the rule's delay, and returns the rule.
Forced Begin(const std::string& home, std::string_view tool, const std::vector<std::string>& args);
// Prints what the rule adds and the code line; the exit status.
int Finish(uint32_t code, const Forced& forced);

}  // namespace veltrin::csp
