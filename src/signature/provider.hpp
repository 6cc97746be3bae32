// The signature provider: signing and checking detached signatures through
// the CryptoPro command-line tool, the certificate list of the current user,
// the records the storage page shows, and the input rules the storage
// settings share.
//
// Note: this namespace has its own `Status` (the record shown to the page);
// results without a value are written `veltrin::Status` here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_record.hpp"
#include "signature/cryptcp.hpp"

namespace veltrin::signature {

// The largest signature file the provider reads.
inline constexpr uint64_t kMaxSignatureFile = 16777216;

// One certificate the user can sign with.
struct Certificate {
  std::string thumbprint;  // 40 upper-case hexadecimal digits
  std::string subject;     // display name of the subject
  std::string notAfter;    // RFC 3339 with seconds; "" when the listing had no readable end
};

// The certificates one can sign with. `cut`: the tool's listing was longer
// than it may be read (kMaxToolOutput), and these are the certificates of
// its part that was read; the others are chosen by their thumbprint.
struct CertificateList {
  std::vector<Certificate> certificates;
  bool cut = false;
};

// Whether the signing tool is there.
struct Status {
  bool available = false;
  std::string name;
  std::string message;
};

// The outcome of a check.
struct Verification {
  std::string state;  // "valid", "invalid", "integrity_only", "error", "unavailable"
  std::string provider;
  std::string message;
  bool chainError = false;  // an "error" whose code says trust was not confirmed
};

namespace state {
inline constexpr std::string_view kValid = "valid";
inline constexpr std::string_view kInvalid = "invalid";
inline constexpr std::string_view kIntegrityOnly = "integrity_only";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kUnavailable = "unavailable";
}  // namespace state

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<CertificateList> Certificates(const Context& ctx) = 0;
  // A CAdES-BES signature as DER at `signaturePath`.
  virtual veltrin::Status SignDetached(const Context& ctx, const std::string& dataPath,
                                       const std::string& signaturePath, const std::string& thumbprint) = 0;
  // A CAdES-X Long Type 1 signature made with the time-stamp service at `tsaURL`.
  virtual veltrin::Status SignLong(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                   const std::string& thumbprint, const std::string& tsaURL) = 0;
  virtual ::veltrin::signature::Status Status() = 0;
  // A check by local sources of trust only.
  virtual Result<Verification> Verify(const Context& ctx, const std::string& dataPath,
                                      const std::string& signaturePath) = 0;
  // The CAdES-X Long Type 1 check.
  virtual Result<Verification> VerifyLong(const Context& ctx, const std::string& dataPath,
                                          const std::string& signaturePath) = 0;
  // A check that may use the network.
  virtual Result<Verification> VerifyOnline(const Context& ctx, const std::string& dataPath,
                                            const std::string& signaturePath) = 0;
};

// Runs one tool: the path of the tool and its arguments.
using RunFunc =
    std::function<Result<commandResult>(const Context&, const std::string&, const std::vector<std::string>&)>;

// The provider over cryptcp. Both fields are set at construction; another
// locator or runner can be put in without changing the operations.
class cryptoPro final : public Provider {
 public:
  std::function<std::string()> resolve;  // path of cryptcp, "" when it is missing
  RunFunc run;

  Result<CertificateList> Certificates(const Context& ctx) override;
  veltrin::Status SignDetached(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                               const std::string& thumbprint) override;
  veltrin::Status SignLong(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                           const std::string& thumbprint, const std::string& tsaURL) override;
  ::veltrin::signature::Status Status() override;
  Result<Verification> Verify(const Context& ctx, const std::string& dataPath,
                              const std::string& signaturePath) override;
  Result<Verification> VerifyLong(const Context& ctx, const std::string& dataPath,
                                  const std::string& signaturePath) override;
  Result<Verification> VerifyOnline(const Context& ctx, const std::string& dataPath,
                                    const std::string& signaturePath) override;

  // Whether the signature matches the file, trust left aside.
  Result<commandResult> checkIntegrity(const Context& ctx, const std::string& tool, const std::string& dataPath,
                                       const std::string& signaturePath);

 private:
  Result<Verification> verify(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                              bool allowNetwork);
  veltrin::Status sign(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                       const std::string& thumbprint, const std::string& tsaURL);
};

// The provider that looks for cryptcp in the program files folders anew on
// every operation and runs it with runCryptCP.
std::shared_ptr<cryptoPro> New();
// The same over the given folders.
std::shared_ptr<cryptoPro> New(platform::KnownFolders folders);

// The absolute path of the regular file `name` (not a link), of 1 to `limit`
// bytes when `limit` is positive.
Result<std::string> regularFile(std::string_view name, uint64_t limit);

// Puts the finished signature `source` at `destination`: created exclusively
// (never through a link), mode 0600, flushed to disk; removed again when
// anything fails after its creation.
veltrin::Status publishSignature(const std::string& source, const std::string& destination);

// 40 upper-case hexadecimal digits from a thumbprint written with blanks,
// colons or hyphens in either case.
Result<std::string> NormalizeThumbprint(std::string_view value);

// The time-stamp service address in standard form; "" stays "".
Result<std::string> NormalizeTSAURL(std::string_view value);

// The certificate list: the blocks of certmgr's listing that can sign at `now`.
// A listing that was `cut` short ends inside its last block, which is left
// out: its end date, say, may be the part that was not read.
std::vector<Certificate> parseCertificates(std::string_view listing, std::chrono::system_clock::time_point now,
                                           bool cut = false);

// The common name of a subject, or "Сертификат без общего имени".
std::string displayName(std::string_view subject);

// A time of the listing, with the offset of the zone it was written in.
struct CertificateTime {
  std::chrono::system_clock::time_point at;
  int offsetSeconds = 0;  // east of UTC
};
// "DD/MM/YYYY HH:MM:SS ZONE" or "DD.MM.YYYY HH:MM:SS ZONE"; nullopt for
// anything else.
std::optional<CertificateTime> parseCertificateTime(std::string_view text);
// RFC 3339 with seconds in the time's own zone ("Z" for offset zero).
std::string FormatCertificateTime(const CertificateTime& t);

}  // namespace veltrin::signature

template <>
struct veltrin::json::Record<veltrin::signature::Certificate> {
  static constexpr auto fields = std::tuple{
      json::Field{"thumbprint", &veltrin::signature::Certificate::thumbprint},
      json::Field{"subject", &veltrin::signature::Certificate::subject},
      json::Field{"notAfter", &veltrin::signature::Certificate::notAfter, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::signature::CertificateList> {
  static constexpr auto fields = std::tuple{
      json::Field{"certificates", &veltrin::signature::CertificateList::certificates},
      json::Field{"cut", &veltrin::signature::CertificateList::cut},
  };
};

template <>
struct veltrin::json::Record<veltrin::signature::Status> {
  static constexpr auto fields = std::tuple{
      json::Field{"available", &veltrin::signature::Status::available},
      json::Field{"name", &veltrin::signature::Status::name},
      json::Field{"message", &veltrin::signature::Status::message},
  };
};

template <>
struct veltrin::json::Record<veltrin::signature::Verification> {
  static constexpr auto fields = std::tuple{
      json::Field{"state", &veltrin::signature::Verification::state},
      json::Field{"provider", &veltrin::signature::Verification::provider},
      json::Field{"message", &veltrin::signature::Verification::message},
      json::Field{"chainError", &veltrin::signature::Verification::chainError, json::OmitEmpty},
  };
};
