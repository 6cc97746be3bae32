// A structural reader of detached CMS signatures (SignedData, as CAdES uses
// it) with exactly one signer. It checks no signature: it turns a DER or
// Base64 signature file into DER, and proves that an enhanced signature keeps
// the signed content description and every signed field of its signer.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::signature {

// The largest DER signature, and the largest raw input (the Base64 length of
// the largest signature plus room for line breaks and white space).
inline constexpr std::size_t kMaxSignatureDER = 16777216;
inline constexpr std::size_t kMaxSignatureInput = 23418200;

extern const Error errMalformedCMS;  // "не удалось прочитать отсоединённую подпись CMS"
extern const Error errEmbeddedContent;  // "принимается только отсоединённая подпись без содержимого документа"
extern const Error errNotOneSigner;  // "подпись должна содержать ровно одного подписанта"
extern const Error errContainerChanged;  // "криптосервис изменил неизменяемые поля контейнера подписи"
extern const Error errSignerChanged;  // "криптосервис изменил данные подписанта или исходную подпись"

// One element of the DER, by its place: offset and length of its complete
// encoding (tag, length and content).
struct DERSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};

// The parts of a signature that enhancement must not change.
struct cmsIdentity {
  // SignedData.digestAlgorithms, SignedData.encapContentInfo.
  std::array<DERSpan, 2> container;
  // SignerInfo version, sid, digestAlgorithm, signedAttrs, signatureAlgorithm,
  // signature.
  std::array<DERSpan, 6> signer;
};

struct DetachedSignature {
  std::string der;
  cmsIdentity identity;

  std::string_view Element(DERSpan s) const { return std::string_view(der).substr(s.offset, s.length); }
};

// The DER of a detached signature given as DER or as Base64 text, with its
// identity.
Result<DetachedSignature> readDetached(std::string_view raw);

// The DER part of readDetached.
Result<std::string> DetachedDER(std::string_view raw);

// Nothing when `after` is `before` with additions only (a new SignedData
// version, certificates, crls, unsigned attributes); otherwise the error that
// names what changed, or the reading error of either.
veltrin::Status SameDetachedSigner(std::string_view before, std::string_view after);

}  // namespace veltrin::signature
