/*
 * Answers enhance requests: the posted signature is decoded, the authority time-stamps the SHA-256
 * of its signature value, and the token is written into the DER by hand. EnhanceService::Handle
 * records a request, checks the access and device codes, then a forced status, then the variants
 * that need no signature, and last builds a real reply for the remaining variants to distort. The
 * DER helpers work on views into one buffer, so SpliceTimeStamp can copy untouched elements byte
 * for byte.
 */
#include "fakes/enhance_server.hpp"

#include <openssl/sha.h>

#include <stdexcept>

#include "core/base64.hpp"
#include "core/json_codec.hpp"
#include "signature/cms_detached.hpp"
#include "signature/der.hpp"

namespace veltrin::fakes {

namespace {

namespace der = signature::der;

// DER length octets: below 128 the length is one byte, from 128 on a count byte with the top bit
// set and then the big-endian bytes. 300 gives 82 01 2C, and 0 gives a single 00.
std::string Length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string bytes;
  for (; n > 0; n >>= 8) bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
  return std::string(1, static_cast<char>(0x80 | bytes.size())) + bytes;
}

// An element with the identifier octet of `like` around `content`.
std::string Wrap(const der::Element& like, std::string_view content) {
  return std::string(1, like.full[0]) + Length(content.size()) + std::string(content);
}

der::Element Must(std::optional<der::Element> e) {
  if (!e) throw std::runtime_error("not a detached signature");
  return *e;
}

// The last element of `content`.
der::Element Last(std::string_view content) {
  // Stays unset for empty content, so the final Must throws instead of returning an element that
  // is not there.
  std::optional<der::Element> last;
  while (!content.empty()) last = Must(der::TakeAny(content));
  return Must(last);
}

// `part` must be a view into the buffer of `whole`: the prefix length is the distance between
// their data pointers, which means nothing for a copy.
std::string Before(std::string_view whole, std::string_view part) {
  return std::string(whole.substr(0, static_cast<std::size_t>(part.data() - whole.data())));
}

}  // namespace

std::string SpliceTimeStamp(std::string_view input, std::string_view token) {
  std::string_view rest = input;
  der::Element contentInfo = Must(der::TakeAny(rest));
  der::Element explicit0 = Last(contentInfo.content);
  der::Element signedData = Must(der::Peek(explicit0.content));
  der::Element signerInfos = Last(signedData.content);
  // Peek reads the first signer and newSet below holds nothing else, so the input must have
  // exactly one.
  der::Element signerInfo = Must(der::Peek(signerInfos.content));

  static constexpr unsigned char kOID[] = {0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7,
                                           0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E};
  std::string attr(reinterpret_cast<const char*>(kOID), sizeof kOID);
  attr += "\x31" + Length(token.size()) + std::string(token);
  // The outer length covers the inner header as well: for an attr of 200 bytes Length gives two
  // bytes (81 C8), so the outer element holds 200 + 1 + 2 = 203 bytes.
  std::string unsignedAttrs =
      "\xA1" + Length(attr.size() + 1 + Length(attr.size()).size()) + "\x30" + Length(attr.size()) + attr;

  // Rebuilt from the inside out, because each enclosing length depends on the finished size of
  // what it encloses.
  std::string newSigner = Wrap(signerInfo, std::string(signerInfo.content) + unsignedAttrs);
  std::string newSet = Wrap(signerInfos, newSigner);
  std::string newSignedData = Wrap(signedData, Before(signedData.content, signerInfos.full) + newSet);
  std::string newExplicit = Wrap(explicit0, newSignedData);
  return Wrap(contentInfo, Before(contentInfo.content, explicit0.full) + newExplicit);
}

EnhanceService::EnhanceService(std::shared_ptr<csp::TimeStampAuthority> tsa, std::string accessCode, std::string token)
    : tsa_(std::move(tsa)), code_(std::move(accessCode)), token_(std::move(token)) {}

std::vector<RecordedRequest> EnhanceService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Reply EnhanceService::Handle(const RecordedRequest& r) {
  Reply reply = handle(r);
  // The configured delay fills in only where the reply has none, so the 30 s of kStall stand
  // whatever SetDelay says.
  if (reply.delay.count() == 0) reply.delay = std::chrono::milliseconds(delayMs_.load());
  return reply;
}

Reply EnhanceService::handle(const RecordedRequest& r) {
  {
    // Recorded before any check, so refused requests show up in Requests() too. The lock ends with
    // this block and is not held while the token is made.
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  if (r.Header("Access-Code") != code_) return Reply::Json(401, R"({"error":"access code"})");
  if (!token_.empty() && r.Header("X-Veltrin-Archive-Device-Token") != token_) {
    return Reply::Json(401, R"({"error":"device token"})");
  }
  if (int status = status_.load(); status != 0) {
    Reply reply = Reply::Json(status, R"({"error":"forced"})");
    if (status >= 300 && status < 400) reply.headers.emplace_back("Location", "/moved");
    return reply;
  }
  // Read once, so a SetReply from a test thread cannot change the variant halfway through a reply.
  const EnhanceReply variant = variant_.load();
  if (variant == EnhanceReply::kStall) return Reply{.delay = std::chrono::seconds(30)};
  if (variant == EnhanceReply::kSilent) return Reply{.hold = [] { return false; }};
  if (variant == EnhanceReply::kOversized) {
    // The body is produced piece by piece as spaces, so its configured length is never held in
    // memory as a whole.
    return Reply{.status = 200,
                 .headers = {{"Content-Type", "application/json"}},
                 .body_source = [](uint64_t, size_t max) { return std::string(max, ' '); },
                 .body_length = oversize_.load()};
  }

  auto body = json::Parse(r.body);
  const std::string* sig = body && body->AsObject() ? body->Get("signature").AsString() : nullptr;
  auto sent = sig ? base64::Decode(*sig) : Result<std::string>(Fail("no signature"));
  if (!sent) return Reply::Json(400, R"({"error":"signature"})");
  auto read = signature::readDetached(*sent);
  if (!read) return Reply::Json(400, R"({"error":"not a detached signature"})");
  std::string_view value = read->Element(read->identity.signer[5]);
  // The digest covers the content of the signature value without its identifier and length octets.
  auto valueContent = Must(der::Peek(value)).content;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(valueContent.data()), valueContent.size(), digest);
  auto token = tsa_->Token(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  if (!token) return Reply::Json(500, R"({"error":"time stamp"})");
  std::string out = SpliceTimeStamp(*sent, *token);

  if (variant == EnhanceReply::kChangedSignature) {
    // Read again because the splice changed the enclosing lengths, which may take more bytes now
    // and shift every offset found in the input.
    auto again = signature::readDetached(out);
    const auto span = again->identity.signer[5];
    out[span.offset + span.length - 1] ^= 0x01;
  } else if (variant == EnhanceReply::kReencodedSignedAttrs) {
    auto again = signature::readDetached(out);
    const auto span = again->identity.signer[3];
    std::string_view attrs = Must(der::Peek(std::string_view(out).substr(span.offset, span.length))).content;
    std::string_view rest = attrs;
    auto first = Must(der::TakeAny(rest));
    auto second = Must(der::TakeAny(rest));
    // Joined in a separate string first, since both views point into `out`. The two elements keep
    // their total size, so no enclosing length changes.
    std::string swapped = std::string(second.full) + std::string(first.full);
    out.replace(static_cast<std::size_t>(first.full.data() - out.data()), swapped.size(), swapped);
  }

  std::string b64 = base64::Encode(out);
  if (variant == EnhanceReply::kWrapped76) {
    std::string lines;
    // The last line ends in CRLF as well: 160 characters become lines of 76, 76 and 8.
    for (std::size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
    b64 = lines;
  }
  std::string sign;
  json::EncodeString(sign, b64);
  switch (variant) {
    case EnhanceReply::kExtraKey: return Reply::Json(200, R"({"version":1,"newSign":)" + sign + R"(,"extra":true})");
    case EnhanceReply::kVersion2: return Reply::Json(200, R"({"version":2,"newSign":)" + sign + "}");
    case EnhanceReply::kVersionFloat: return Reply::Json(200, R"({"version":1.0,"newSign":)" + sign + "}");
    case EnhanceReply::kEmptySign: return Reply::Json(200, R"({"version":1,"newSign":""})");
    case EnhanceReply::kSecondValue: return Reply::Json(200, R"({"version":1,"newSign":)" + sign + "}\n{}");
    case EnhanceReply::kUpperCaseKeys: return Reply::Json(200, R"({"VERSION":1,"NEWSIGN":)" + sign + "}");
    case EnhanceReply::kDripHead:
    case EnhanceReply::kDripBody: {
      Reply dripping = Reply::Json(200, R"({"version":1,"newSign":)" + sign + "}\n");
      dripping.fault = variant == EnhanceReply::kDripHead ? Fault::kDripHead : Fault::kDripBody;
      return dripping;
    }
    // Also serves the variants that altered `out` or `b64` above; their JSON has the normal form.
    default: return Reply::Json(200, R"({"version":1,"newSign":)" + sign + "}\n");
  }
}

EnhanceServer::EnhanceServer(const TestCA& ca, std::shared_ptr<csp::TimeStampAuthority> tsa, std::string accessCode)
    : service_(std::move(tsa), std::move(accessCode)), http_({.ca = &ca}) {
  // The handlers reach service_ and redirectHits_ through `this`; http_ is declared after both, so
  // it is destroyed while they still exist.
  http_.Route("*", "/*", [this](const RecordedRequest& r) { return service_.Handle(r); });
  http_.Route("*", "/moved", [this](const RecordedRequest&) {
    redirectHits_.fetch_add(1);
    return Reply::Json(200, "{}");
  });
}

}  // namespace veltrin::fakes
