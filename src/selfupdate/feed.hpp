// The quillon edition's signed update feed and the release it announces.
//
//   auto release = selfupdate::Check(ctx, client, selfupdate::FeedURL(),
//                                    selfupdate::VerificationKey(), "3.0.5");
//   if (!release) ...show release.error().Text()...;
//   if (*release) {                                   // something newer
//     auto path = (*release)->Download(ctx, client, tempDir);
//     ...LaunchInstaller(*path, (*release)->Version, (*release)->SHA256())...
//   }
//
// The feed is a small JSON envelope {"manifest": Base64, "signature":
// Base64}; the signature is pure Ed25519 over the channel's context line
// followed by the manifest bytes. Nothing from the feed is used before the
// signature is proven, and a package is used only after its size and SHA-256
// match the signed manifest. Every failure is the Russian text the quillon
// page shows as it comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/sha256.hpp"
#include "net/client.hpp"
#include "selfupdate/version.hpp"

namespace veltrin::selfupdate {

// Build-time settings: the feed address and the Base64 text of the 32-byte
// Ed25519 verification key (empty when the build has none: updates are then
// unavailable).
std::string_view FeedURL();
std::string_view VerificationKey();

// A feed channel: the ASCII context line its publisher signs in front of the
// manifest, and whether its manifest has the legacy layout.
struct Channel {
  std::string_view context;
  bool legacy = false;
};
// The channel of this edition (33 bytes ending in a line feed).
extern const Channel kLegacyChannel;

// One package of a manifest.
struct FeedPackage {
  std::string file;
  int64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits, either case
};

// How long a package download may receive nothing before it is given up.
inline constexpr std::chrono::milliseconds kPackageStallLimit{std::chrono::seconds(60)};

// An update that is newer than the running version. Made only by Check.
struct Release {
  std::string Version;
  std::string Notes;
  FeedPackage package;
  // The package file name resolved against the feed address.
  std::string url;
  sha256::Digest digest{};

  // Fetches the package into a new "quillon-update-*" folder inside
  // `folder`, exclusively as a 0600 file under the signed file name, and
  // returns its path once its size and SHA-256 match the signed ones. A
  // download that receives nothing for `stallLimit` ends as stalled; `ctx`
  // cancels it at any time. On failure nothing is left behind.
  Result<std::string> Download(const Context& ctx, const net::Client& client, const std::string& folder,
                               std::chrono::milliseconds stallLimit = kPackageStallLimit) const;

  // The signed 32-byte package digest.
  const sha256::Digest& SHA256() const { return digest; }
};

// A failure caused by the request's context (cancelled or timed out): the
// Russian text, with the context's error (ErrCanceled, ErrDeadlineExceeded)
// as cause.
extern const Error ErrUpdateRequest;

// The feed at `feedURL`, verified under `key` and compared with `running`:
// a release when the feed's version is newer, nullopt when the running
// version is current. The legacy channel for Windows x64, whose package the
// edition installs.
Result<std::optional<Release>> Check(const Context& ctx, const net::Client& client, std::string_view feedURL,
                                     std::string_view key, std::string_view running);

// The general check for a channel and a platform ("windows", "darwin",
// "linux-deb"...) and architecture ("amd64", "arm64", "386").
Result<std::optional<Release>> CheckForPlatform(const Channel& channel, const Context& ctx, const net::Client& client,
                                                std::string_view feedURL, std::string_view key,
                                                std::string_view running, std::string_view platform,
                                                std::string_view arch);

// Exposed for tests and for the helper.
namespace detail {

// The feed address check ("https", a host, no credentials, query or
// fragment, a path that names a file).
Status CheckFeedURL(std::string_view url);

}  // namespace detail
}  // namespace veltrin::selfupdate
