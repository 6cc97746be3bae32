/*
 * Turns a signature given as DER or Base64 into DER, notes where its protected fields lie, and
 * compares those fields between two signatures. readDetached is the entry the other public
 * functions share; it hands the DER to ReadIdentity, which descends to the single signer and
 * leaves its fields to ReadSignerInfo. The readers take elements off the front of a shrinking
 * view, so the order of the calls is the required order of the fields, and leftover bytes are
 * refused. Fields are kept as offsets rather than views, so they stay right when the owning string
 * is moved or copied.
 */
#include "signature/cms_detached.hpp"

#include <optional>

#include "core/base64.hpp"
#include "signature/der.hpp"

namespace veltrin::signature {

const Error errMalformedCMS("не удалось прочитать отсоединённую подпись CMS");
const Error errEmbeddedContent("принимается только отсоединённая подпись без содержимого документа");
const Error errNotOneSigner("подпись должна содержать ровно одного подписанта");
const Error errContainerChanged("криптосервис изменил неизменяемые поля контейнера подписи");
const Error errSignerChanged("криптосервис изменил данные подписанта или исходную подпись");

namespace {

using der::Class;
using der::Element;

// 1.2.840.113549.1.7.2 and 1.2.840.113549.1.7.1.
constexpr std::string_view kSignedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
constexpr std::string_view kData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);

// Optional fields are read by calling this and going on when it gives nothing, which relies on
// `in` staying in place on a mismatch.
std::optional<Element> Universal(std::string_view& in, uint32_t tag, bool constructed) {
  return der::Take(in, Class::kUniversal, tag, constructed);
}

// Puts `in` back when the tag fits but the content is no valid identifier, so that failure
// consumes nothing.
std::optional<Element> TakeOID(std::string_view& in) {
  auto saved = in;
  auto e = Universal(in, der::kOID, false);
  if (e && !der::ValidOID(e->content)) {
    in = saved;
    return std::nullopt;
  }
  return e;
}

// A SEQUENCE of an OBJECT IDENTIFIER and at most one further element.
std::optional<Element> TakeAlgorithm(std::string_view& in) {
  auto saved = in;
  auto seq = Universal(in, der::kSequence, true);
  if (!seq) return std::nullopt;
  std::string_view body = seq->content;
  // The last body.empty() looks at what TakeAny left: one parameter element may follow the
  // identifier, a second one fails.
  if (!TakeOID(body) || (!body.empty() && (!der::TakeAny(body) || !body.empty()))) {
    in = saved;
    return std::nullopt;
  }
  return seq;
}

// Not empty; a run of SEQUENCEs, each an OBJECT IDENTIFIER and a non-empty SET.
bool validCMSAttributes(std::string_view content) {
  if (content.empty()) return false;
  while (!content.empty()) {
    auto attr = Universal(content, der::kSequence, true);
    if (!attr) return false;
    std::string_view body = attr->content;
    if (!TakeOID(body)) return false;
    auto values = Universal(body, der::kSet, true);
    if (!values || values->content.empty() || !body.empty()) return false;
  }
  return true;
}

// `part` must be a view into `whole`, since the offset is a pointer difference: a part of 20 bytes
// that begins 4 bytes in gives {4, 20}.
DERSpan SpanOf(std::string_view whole, std::string_view part) {
  return {static_cast<std::size_t>(part.data() - whole.data()), part.size()};
}

// Refuses an INTEGER without content bytes; the number itself is not examined.
std::optional<Element> NonEmptyInteger(std::string_view& in) {
  auto saved = in;
  auto e = Universal(in, der::kInteger, false);
  if (e && e->content.empty()) {
    in = saved;
    return std::nullopt;
  }
  return e;
}

// `in` is the content of the SignerInfo and `whole` the complete DER that the offsets count from.
// id.signer is written only after every field has passed.
veltrin::Status ReadSignerInfo(std::string_view whole, std::string_view in, cmsIdentity& id) {
  auto version = NonEmptyInteger(in);
  if (!version) return Fail(errMalformedCMS);
  // The signer is named either by a SEQUENCE of issuer and serial number or by a key identifier
  // tagged [0]; one of the two must be there.
  std::optional<Element> sid = Universal(in, der::kSequence, true);
  if (sid) {
    std::string_view body = sid->content;
    if (!Universal(body, der::kSequence, true) || !NonEmptyInteger(body) || !body.empty()) {
      return Fail(errMalformedCMS);
    }
  } else {
    sid = der::Take(in, Class::kContext, 0, false);
    if (!sid || sid->content.empty()) return Fail(errMalformedCMS);
  }
  auto digest = TakeAlgorithm(in);
  if (!digest) return Fail(errMalformedCMS);
  // Signed attributes are optional in CMS but required here.
  auto signedAttrs = der::Take(in, Class::kContext, 0, true);
  if (!signedAttrs || !validCMSAttributes(signedAttrs->content)) return Fail(errMalformedCMS);
  auto sigAlg = TakeAlgorithm(in);
  if (!sigAlg) return Fail(errMalformedCMS);
  auto signature = Universal(in, der::kOctetString, false);
  if (!signature || signature->content.empty()) return Fail(errMalformedCMS);
  auto unsignedAttrs = der::Take(in, Class::kContext, 1, true);
  // Tested after the optional [1] is taken, so any other element, or one following it, is refused.
  // Unsigned attributes are checked but not recorded, because enhancement may add to them.
  if (!in.empty()) return Fail(errMalformedCMS);
  if (unsignedAttrs && !validCMSAttributes(unsignedAttrs->content)) return Fail(errMalformedCMS);
  id.signer = {SpanOf(whole, version->full),     SpanOf(whole, sid->full),    SpanOf(whole, digest->full),
               SpanOf(whole, signedAttrs->full), SpanOf(whole, sigAlg->full), SpanOf(whole, signature->full)};
  return {};
}

// Walks ContentInfo, its [0] wrapper and SignedData, each of which must be filled exactly.
Result<cmsIdentity> ReadIdentity(std::string_view whole) {
  std::string_view in = whole;
  auto contentInfo = Universal(in, der::kSequence, true);
  if (!contentInfo || !in.empty()) return Fail(errMalformedCMS);
  std::string_view ci = contentInfo->content;
  auto type = TakeOID(ci);
  if (!type || type->content != kSignedData) return Fail(errMalformedCMS);
  auto explicitContent = der::Take(ci, Class::kContext, 0, true);
  if (!explicitContent || !ci.empty()) return Fail(errMalformedCMS);
  std::string_view wrapped = explicitContent->content;
  auto signedData = Universal(wrapped, der::kSequence, true);
  if (!signedData || !wrapped.empty()) return Fail(errMalformedCMS);

  std::string_view sd = signedData->content;
  // The version is required but not recorded, since enhancement may change it.
  if (!NonEmptyInteger(sd)) return Fail(errMalformedCMS);
  auto digestAlgorithms = Universal(sd, der::kSet, true);
  if (!digestAlgorithms || digestAlgorithms->content.empty()) return Fail(errMalformedCMS);
  for (std::string_view algs = digestAlgorithms->content; !algs.empty();) {
    if (!TakeAlgorithm(algs)) return Fail(errMalformedCMS);
  }
  auto encap = Universal(sd, der::kSequence, true);
  if (!encap) return Fail(errMalformedCMS);
  std::string_view body = encap->content;
  auto encapType = TakeOID(body);
  if (!encapType || encapType->content != kData) return Fail(errMalformedCMS);
  // Anything after the content type would be the document itself, which gets its own error. The
  // type is checked first, so a type other than kData is reported as malformed even when content
  // follows.
  if (!body.empty()) return Fail(errEmbeddedContent);
  (void)der::Take(sd, Class::kContext, 0, true);  // certificates
  (void)der::Take(sd, Class::kContext, 1, true);  // crls
  auto signerInfos = Universal(sd, der::kSet, true);
  if (!signerInfos || !sd.empty()) return Fail(errMalformedCMS);

  std::string_view signers = signerInfos->content;
  auto signerInfo = Universal(signers, der::kSequence, true);
  // Reached with no signer, with a first element that is no SEQUENCE, and with anything after the
  // first signer.
  if (!signerInfo || !signers.empty()) return Fail(errNotOneSigner);

  cmsIdentity id;
  id.container = {SpanOf(whole, digestAlgorithms->full), SpanOf(whole, encap->full)};
  if (auto s = ReadSignerInfo(whole, signerInfo->content, id); !s) return Fail(s.error());
  return id;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Takes either form, told apart by the first byte, and fills `identity` with offsets into the
// `der` returned beside it.
Result<DetachedSignature> readDetached(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxSignatureInput) return Fail(errMalformedCMS);
  DetachedSignature out;
  // 0x30 is the SEQUENCE tag that opens DER. It is also the character '0', but Base64 of such DER
  // begins with 'M' (0x30 >> 2 is 12), so the two forms do not clash.
  if (static_cast<uint8_t>(raw.front()) == 0x30) {
    if (raw.size() > kMaxSignatureDER) return Fail(errMalformedCMS);
    out.der.assign(raw);
  } else {
    while (!raw.empty() && IsSpace(raw.front())) raw.remove_prefix(1);
    while (!raw.empty() && IsSpace(raw.back())) raw.remove_suffix(1);
    auto decoded = base64::Decode(raw, base64::Encoding::Std, {.skipLineBreaks = true});
    if (!decoded) return Fail(errMalformedCMS);
    out.der = std::move(*decoded);
  }
  // Needed after decoding too: 23418200 Base64 characters can hold 17563650 bytes, more than
  // kMaxSignatureDER.
  if (out.der.empty() || out.der.size() > kMaxSignatureDER) return Fail(errMalformedCMS);
  auto id = ReadIdentity(out.der);
  if (!id) return Fail(id.error());
  out.identity = *id;
  return out;
}

Result<std::string> DetachedDER(std::string_view raw) {
  auto read = readDetached(raw);
  if (!read) return Fail(read.error());
  return std::move(read->der);
}

// Each side is read on its own, so one may be Base64 and the other DER.
veltrin::Status SameDetachedSigner(std::string_view before, std::string_view after) {
  auto a = readDetached(before);
  if (!a) return Fail(a.error());
  auto b = readDetached(after);
  if (!b) return Fail(b.error());
  for (std::size_t i = 0; i < a->identity.container.size(); ++i) {
    // Compares complete encodings, tag and length included, each at its own offset, because added
    // certificates shift what follows them. The container goes first, so its error is reported
    // when both parts differ.
    if (a->Element(a->identity.container[i]) != b->Element(b->identity.container[i])) {
      return Fail(errContainerChanged);
    }
  }
  for (std::size_t i = 0; i < a->identity.signer.size(); ++i) {
    if (a->Element(a->identity.signer[i]) != b->Element(b->identity.signer[i])) return Fail(errSignerChanged);
  }
  return {};
}

}  // namespace veltrin::signature
