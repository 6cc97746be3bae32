// Redaction of free text, paths, addresses and markup for captured FGIS
// exchanges. Everything here is a pure function of its arguments.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {

inline constexpr std::string_view kExchangeMask = "[скрыто]";
inline constexpr std::string_view kExchangeCutMark = "\n[Текст сокращён.]";
inline constexpr std::string_view kExchangePartialMark = "\n[Ответ прочитан частично.]";
inline constexpr std::string_view kExchangeDepthMark = "[вложенные данные сокращены]";

inline constexpr std::size_t kExchangePathLimit = 2048;
inline constexpr std::size_t kExchangeTextLimit = 262144;
inline constexpr std::size_t kExchangeJSONBodyLimit = 524288;
inline constexpr int kExchangeJSONDepth = 64;

// True when a name (JSON member, form field, query parameter, path segment,
// markup element) denotes private data.
bool privateExchangeKey(std::string_view name);

// The masks of free text, without the session's credentials, addresses or
// markup: credential lines and pairs, bearer and basic credentials, opaque
// tokens, insurance numbers (SNILS, with their check number), passport
// numbers and e-mail addresses other than FGIS's own become "[скрыто]". Every FGIS text that is shown or journaled passes it
// (through fgisReadableError), as every captured text does.
std::string maskPrivateText(std::string_view text);

// Whether a number of SNILS form (eleven digits, or 3-3-3 2 with hyphens or
// blanks between the groups) carries the check number of its first nine
// digits; numbers up to 001-001-998 have none and are SNILS by form alone.
bool validSNILS(std::string_view text);
// Whether an e-mail domain is FGIS's own: the host of its base address or the
// organisation's domain above it, and the names below them.
bool fgisMailDomain(std::string_view domain);

// Cuts a text longer than `limit` bytes at a character boundary so that the
// text plus the cut mark fits the limit.
std::string boundedExchangeText(std::string text, std::size_t limit);

// An address cut down to scheme, host and path; the mask when it does not
// parse or nothing is left.
std::string stripExchangeURL(std::string_view address);

// The visible text of HTML or XML: tags dropped, private elements masked,
// scripts and the like skipped, character references decoded.
std::string visibleExchangeMarkup(std::string_view text);
// The position just after the closing tag of `name` searched from `pos` in
// the lower-cased copy `lower` of `text`; the end of the text when none.
std::size_t skipExchangeMarkup(std::string_view text, std::string_view lower, std::size_t pos, std::string_view name);
// The first ">" at or after `from` that lies outside quotes, or npos.
std::size_t exchangeMarkupTagEnd(std::string_view text, std::size_t from);

// Non-text media types (compared as given; callers pass lower case).
bool binaryExchangeMedia(std::string_view media);
// The lower-case type when it is one of the types a record may show, else "".
std::string safeExchangeMedia(std::string_view media);

// Escaping of a text as a URL query component and as a path segment.
std::string queryEscapeComponent(std::string_view text);
std::string pathEscapeSegment(std::string_view text);

// What passed of a reply body: the first 512 KiB, the count of all bytes and
// how the reading ended. The capture feeds it as the transport reads.
struct exchangeResponsePrefix {
  static constexpr std::size_t limit = 524288;

  int64_t contentLength = -1;  // the declared length; negative when none
  std::string data;            // the first bytes, at most `limit`
  int64_t total = 0;           // all bytes that passed
  bool eof = false;            // the end of the body was read
  bool failed = false;         // reading ended with an error

  // Bytes as they pass.
  void Read(std::string_view chunk);
  // Read to its end (or to its declared length) without failure, and at
  // most `limit` bytes in all.
  bool complete() const;
};

// The redactor of one request: the literal replacer of its credentials and
// private query values, and the fixed patterns.
class exchangeRedactor {
 public:
  exchangeRedactor() = default;
  // Every non-empty text becomes a pair (text, mask); longest first.
  explicit exchangeRedactor(std::vector<std::string> secrets);

  // Free text: markup reduced, credentials replaced, addresses stripped,
  // credential lines and pairs, schemes, opaque tokens, SNILS and e-mail
  // addresses masked, control characters dropped.
  std::string text(std::string_view text) const;
  // A request path: pieces after a private name masked, others redacted.
  std::string path(std::string_view path) const;
  // A decoded JSON value with private members masked, free texts redacted
  // and nesting beyond 64 levels replaced by the depth mark.
  json::Value jsonValue(const json::Value& value, int depth = 0) const;

  struct preview {
    std::string text;
    std::optional<Message> object;  // the decoded, unredacted top-level object
    bool ok = false;
  };
  // Redacted JSON indented by two spaces, members sorted, bounded.
  preview jsonPreview(std::string_view bytes) const;

  // The recorded text of a request body.
  std::string requestBody(const exchangeRequestContent& content) const;

  struct response {
    std::string text;
    std::optional<Message> object;  // when the body was a complete JSON object
  };
  // The recorded text of a reply body from what passed of it.
  response responseBody(const exchangeResponsePrefix& prefix, std::string_view media) const;

  // Only the credentials replacer.
  std::string replaceSecrets(std::string_view text) const;

  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  // The length of the longest secret that begins at text[pos], 0 when none.
  std::size_t secretAt(std::string_view text, std::size_t pos) const;

  std::vector<std::string> secrets_;  // longest first
  // The secrets as a trie of their bytes, so that one walk finds the longest
  // secret at a position however many secrets there are.
  struct node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;  // child by byte
    std::size_t length = 0;                                     // a secret of this length ends here; 0 when none
  };
  std::vector<node> nodes_;                // nodes_[0] is the root
  std::array<std::uint32_t, 256> root_{};  // the root's children by byte; 0: none
};

// Query parameters of a request: each name with its values, in order.
using exchangeQuery = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The redactor of one request from the session's credential texts and the
// request's query parameters: every credential, every query value of 6 bytes
// or more and every non-empty value of a private parameter, each also
// escaped as a query component and as a path segment.
exchangeRedactor newExchangeRedactor(const std::vector<std::string>& credentials, const exchangeQuery& query);

}  // namespace veltrin::quillon
