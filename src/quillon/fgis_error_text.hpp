// Readable texts of FGIS failures. FGIS reports errors in many shapes; these
// turn a reply, or one value of it, into one short clean line for the user:
// markup, JSON, secrets, stack traces, opaque tokens and personal data
// (insurance and passport numbers, e-mail addresses) never pass.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/message.hpp"

namespace veltrin::quillon {

inline constexpr std::size_t fgisErrorItemLimit = 8;
inline constexpr int fgisErrorNodeLimit = 64;
inline constexpr int fgisErrorDepthLimit = 5;
inline constexpr std::size_t fgisFieldMapLimit = 64;
inline constexpr std::size_t fgisFieldPathLimit = 8;
inline constexpr std::size_t fgisRawTextLimit = 8192;
inline constexpr std::size_t fgisUserTextLimit = 400;    // code points
inline constexpr std::size_t fgisErrorTextLimit = 1500;  // code points, the ellipsis included

// The whole reply as one line of at most 8 distinct items joined with ". ",
// each followed by its field and code in parentheses. `opening` are texts the
// caller already chose from the reply's top level; without them the reply's
// "error" and "msg" are read. Empty when nothing readable was found.
std::string fgisErrorText(const Message& reply, const std::vector<std::string>& opening = {});

// One value as a clean text, or empty: only strings give a text. Cut before
// a credential or a stack trace, opaque tokens and personal data masked
// (maskPrivateText), then fgisUserText. Every FGIS text that reaches a row,
// a result or the journal passes here.
std::string fgisReadableError(const json::Value* value);
std::string fgisReadableError(std::string_view text);

// The last, cosmetic step: one line, at most 400 characters plus "…", "<" and
// ">" shown as "‹" and "›". Only strings give a text.
std::string fgisUserText(const json::Value* value);
std::string fgisUserText(std::string_view text);

// True when a field name names a secret or internal data.
bool privateFGISField(std::string_view name);

// The value's text when it is an acceptable field or code: 1 to 100
// characters of [A-Za-z0-9_$.[]/~:-], never an opaque token.
std::string fgisSafeMeta(const json::Value* value);

// The field of an error object and whether the object is private.
std::pair<std::string, bool> fgisErrorField(const Message& object);
// The code of an error object ("code", else "errorCode"), or empty.
std::string fgisErrorCode(const Message& object);

struct fgisErrorItem {
  std::string text;
  std::string field;
  std::string code;
};

class fgisErrorCollector {
 public:
  std::vector<fgisErrorItem> items;
  int nodes = 0;

  bool full() const { return items.size() >= fgisErrorItemLimit || nodes >= fgisErrorNodeLimit; }
  bool add(const json::Value* value, const std::string& field, const std::string& code);
  void addCode(const std::string& field, const std::string& code);
  void children(const Message& object, const std::string& field, int depth);
  void read(const json::Value* value, const std::string& field, bool fieldMap, int depth);
};

}  // namespace veltrin::quillon
