// The signed update feed of the quillon edition and its package, on loopback
// TLS, with the test key pair that signs it:
//
//   fakes::TestCA ca;
//   fakes::UpdateFeed feed(ca);
//   feed.Publish("3.0.6", packageBytes);      // signed manifest + package
//   Check(ctx, client, feed.FeedURL(), feed.key().PublicText(), "3.0.5");
//
// The feed is {"manifest": Base64, "signature": Base64}, the signature pure
// Ed25519 over the channel's context line followed by the manifest bytes.
#pragma once

#include <string>
#include <string_view>

#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::fakes {

// An Ed25519 key pair from a 32-byte seed (the default seed is the feed's
// fixed test key, whose public half scripts/test configures as the build's
// update key; another seed gives a stranger's key).
class UpdateKey {
 public:
  explicit UpdateKey(unsigned char seed = 7);
  // The detached 64-byte signature of `data`.
  std::string Sign(std::string_view data) const;
  // Standard Base64 of the 32-byte public key.
  std::string PublicText() const;
  const std::string& Public() const { return pub_; }

 private:
  std::string seed_;
  std::string pub_;
};

class UpdateFeed {
 public:
  static constexpr std::string_view kFeedPath = "/distr/quillon/legacy.json";
  static constexpr std::string_view kPackagePath = "/distr/quillon/VeltrinQuillon-Legacy.exe";
  // The context line of the edition's channel.
  static constexpr std::string_view kContext = "veltrin-quillon-legacy-update-v1\n";

  explicit UpdateFeed(const TestCA& ca);

  HttpServer& http() { return server_; }
  const UpdateKey& key() const { return key_; }
  std::string FeedURL() const { return server_.URL(kFeedPath); }

  // A legacy manifest naming `package` (its size and SHA-256) as the
  // "windows-amd64" file, plus `extra` members.
  static std::string Manifest(std::string_view version, std::string_view package, std::string_view extra = "");
  static std::string Envelope(std::string_view manifest, std::string_view signature);
  // The envelope of `manifest` signed with the feed's key for the channel.
  std::string Signed(std::string_view manifest) const;

  // Serves `body` as the feed.
  void ServeFeed(std::string body);
  // Serves a signed manifest of `version` and `package` as its file.
  void Publish(std::string_view version, std::string package);

 private:
  UpdateKey key_;
  HttpServer server_;
};

}  // namespace veltrin::fakes
