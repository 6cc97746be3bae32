// The signature enhancement service on loopback: a crypto server (custom
// mode, any path of its own TLS listener) or the laboratory server's relay
// (the handler ArchiveServer mounts for "X-Veltrin-Archive-Operation:
// enhance"). A good request gets the signature back with an unsignedAttrs
// element spliced into its DER, holding a time-stamp token over the
// signature value from the stand-in tools' authority; the bytes are never
// re-encoded.
//
//   auto tsa = csp::TimeStampAuthority::FromHome(home);
//   fakes::EnhanceServer crypto(ca, *tsa, "code");              // custom mode
//   fakes::ArchiveServer lab(ca);                               // relay mode
//   fakes::EnhanceService relay(*tsa, std::string(ArchiveServer::kCode), std::string(ArchiveServer::kToken));
//   lab.Mount("enhance", relay.AsHandler());
//   crypto.service().SetReply(fakes::EnhanceReply::kChangedSignature);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"
#include "tools/csp/csp.hpp"

namespace veltrin::fakes {

enum class EnhanceReply {
  kNormal,
  kExtraKey,              // {"version":1,"newSign":…,"extra":true}
  kVersion2,              // "version": 2
  kVersionFloat,          // "version": 1.0
  kEmptySign,             // "newSign": ""
  kSecondValue,           // the reply object followed by another value
  kWrapped76,             // newSign broken into lines of 76 characters
  kUpperCaseKeys,         // {"VERSION":1,"NEWSIGN":…}
  kChangedSignature,      // one bit of the signature value flipped
  kReencodedSignedAttrs,  // the first two signed attributes swapped
  kOversized,             // a 200 body of OversizeLength() bytes
  kStall,                 // holds the reply back for 30 s
  kSilent,                // never answers (until the server stops)
  kDripHead,              // the status line, then the rest a byte each 100 ms
  kDripBody,              // the head, then the body a byte each 100 ms
};

// The DER `der` of a detached signature with one signer, with an
// unsignedAttrs element holding `token` as a signature time stamp appended
// to the signer; the enclosing lengths are fixed.
std::string SpliceTimeStamp(std::string_view der, std::string_view token);

class EnhanceService {
 public:
  // An empty `token` serves custom mode (no device token checked).
  EnhanceService(std::shared_ptr<csp::TimeStampAuthority> tsa, std::string accessCode, std::string token = "");

  Reply Handle(const RecordedRequest& r);
  Handler AsHandler() {
    return [this](const RecordedRequest& r) { return Handle(r); };
  }

  // Every later good request gets this status instead (0: none).
  void SetStatus(int status) { status_ = status; }
  void SetReply(EnhanceReply variant) { variant_ = variant; }
  void SetOversizeLength(uint64_t n) { oversize_ = n; }
  // Every later reply is held back this long first.
  void SetDelay(std::chrono::milliseconds d) { delayMs_ = d.count(); }
  std::vector<RecordedRequest> Requests() const;

 private:
  Reply handle(const RecordedRequest& r);

  std::shared_ptr<csp::TimeStampAuthority> tsa_;
  std::string code_;
  std::string token_;
  std::atomic<int> status_{0};
  std::atomic<EnhanceReply> variant_{EnhanceReply::kNormal};
  std::atomic<uint64_t> oversize_{22370649};
  std::atomic<int64_t> delayMs_{0};
  mutable std::mutex mu_;  // guards requests_
  std::vector<RecordedRequest> requests_;
};

// The crypto server: the service on every path of a TLS listener, and
// "/moved", the target of its redirects, which only counts hits.
class EnhanceServer {
 public:
  EnhanceServer(const TestCA& ca, std::shared_ptr<csp::TimeStampAuthority> tsa, std::string accessCode);
  std::string URL(std::string_view path = "/enhance") const { return http_.URL(path); }
  EnhanceService& service() { return service_; }
  HttpServer& http() { return http_; }
  uint64_t RedirectHits() const { return redirectHits_.load(); }

 private:
  EnhanceService service_;
  std::atomic<uint64_t> redirectHits_{0};
  HttpServer http_;
};

}  // namespace veltrin::fakes
