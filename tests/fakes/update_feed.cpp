/*
 * Builds, signs and serves an update feed over the test HTTP server. Publish drives the whole
 * path: Manifest describes the package, Signed signs that text and wraps it through Envelope, and
 * ServeFeed routes the result beside the package itself. The separate steps let a test serve a
 * feed that is altered or signed by another key.
 */
#include "fakes/update_feed.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace veltrin::fakes {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns null when OpenSSL refuses the seed, for instance one that is not 32 bytes long.
PKey PrivateKey(const std::string& seed) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
              &EVP_PKEY_free);
}

}  // namespace

// The one byte is repeated 32 times to form the seed, so equal arguments give equal key pairs.
UpdateKey::UpdateKey(unsigned char seed) : seed_(32, static_cast<char>(seed)) {
  PKey key = PrivateKey(seed_);
  if (!key) throw std::runtime_error("Ed25519 test key");
  size_t len = 32;
  pub_.resize(len);
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub_.data()), &len);
}

std::string UpdateKey::Sign(std::string_view data) const {
  PKey key = PrivateKey(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  size_t len = sig.size();
  // Ed25519 hashes internally, so no digest is named and the data goes through in a single call.
  if (EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw std::runtime_error("Ed25519 test signature");
  }
  sig.resize(len);
  return sig;
}

std::string UpdateKey::PublicText() const { return base64::Encode(pub_); }

UpdateFeed::UpdateFeed(const TestCA& ca) : server_({.ca = &ca}) {}

// `extra` is pasted unescaped after the closing brace of "packages", so it must begin with a
// comma, as in ,"x":1. The "windows-386" entry has a fixed size and hash.
std::string UpdateFeed::Manifest(std::string_view version, std::string_view package, std::string_view extra) {
  return fmt::format(
      R"({{"version":"{}","notes":"Исправления","packages":{{"windows-amd64":{{"file":"VeltrinQuillon-Legacy.exe","size":{},"sha256":"{}"}},"windows-386":{{"file":"VeltrinQuillon-Legacy-x86.exe","size":10,"sha256":"{}"}}}}{}}})",
      version, package.size(), sha256::Hex(package), std::string(64, 'a'), extra);
}

std::string UpdateFeed::Envelope(std::string_view manifest, std::string_view signature) {
  return fmt::format(R"({{"manifest":"{}","signature":"{}"}})", base64::Encode(manifest), base64::Encode(signature));
}

std::string UpdateFeed::Signed(std::string_view manifest) const {
  // The context line is signed but not sent, so a verifier must put it before the decoded
  // manifest.
  return Envelope(manifest, key_.Sign(std::string(kContext) + std::string(manifest)));
}

void UpdateFeed::ServeFeed(std::string body) {
  server_.Route("GET", std::string(kFeedPath),
                [body = std::move(body)](const RecordedRequest&) { return Reply::Json(200, body); });
}

void UpdateFeed::Publish(std::string_view version, std::string package) {
  // The manifest needs the package's size and hash, so this must come before `package` is moved
  // below.
  ServeFeed(Signed(Manifest(version, package)));
  // Replies share this one buffer instead of each copying the package.
  auto shared = std::make_shared<const std::string>(std::move(package));
  server_.Route("GET", std::string(kPackagePath),
                [shared](const RecordedRequest&) { return Reply{.shared_body = shared}; });
}

}  // namespace veltrin::fakes
