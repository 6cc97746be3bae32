/*
 * Turns an FGIS error reply into one line for the user. fgisErrorText takes the field and code of
 * the top level, then a collector walks nested values: read and children call each other until the
 * depth, node or item limit stops them. Texts enter through add, which cleans them with
 * fgisReadableError and merges repeats. Field names and codes go through SafeMetaText instead,
 * which drops a doubtful value whole rather than masking part of it.
 */
#include "quillon/fgis_error_text.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "core/text.hpp"
#include "quillon/exchange_capture_redact.hpp"

namespace veltrin::quillon {
namespace {

struct ErrorTextPatterns {
  RE2 errorMeta{R"(^[A-Za-z0-9_$.\[\]/~:-]{1,100}$)"};
  // Unlike opaqueText, the 48-character run here excludes "/", so a long slash-separated field
  // path, which errorMeta admits, is not taken for a token.
  RE2 opaqueMeta{
      R"((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|\b[0-9a-f]{32,}\b|\b[A-Za-z0-9_+=-]{48,}\b)"};
  // Searched anywhere in a name whose separators privateFGISField has removed: "X-Auth-Token"
  // becomes "XAuthToken" and matches on "token".
  RE2 privateField{
      "(?i)(?:authorization|password|passwd|cookie|credential|secret|token|apikey|sessionid|privatekey|stacktrace|"
      "traceid|requestid|debug(?:info|data|context)?|пароль|токен)"};
  // A name such as "password" counts only with ":" or "=" after it, so a sentence that merely
  // mentions a password is kept. The match begins at the name, which is where fgisReadableError
  // cuts.
  RE2 privateText{
      "(?i)(?:"
      R"((?:\b(?:authorization|(?:set[-_ ]?)?cookie|(?:access|refresh|id|auth|x[-_ ]?auth)[-_ ]?token|)"
      R"(token(?:[-_ ]?id)?|api[-_ ]?key|private[-_ ]?key|(?:client[-_ ]?)?secret|password|passwd|)"
      R"(session[-_ ]?id)\b|пароль|токен)\s*["']?\s*[:=])"
      R"(|\bbearer\s+[A-Za-z0-9_+=./-]{3,})"
      R"(|\bbasic\s+[A-Za-z0-9+/=]{12,})"
      R"(|-----BEGIN[ A-Z0-9]*PRIVATE KEY-----))"};
  // These phrases count only at the start of the text or after white space; "at" also needs a name
  // and parentheses, so ordinary prose with "at" stays.
  RE2 technicalText{R"((?i)(?:^|[[:space:]])(?:stack[ _-]*trace\b|traceback\b|caused by:|exception in thread\b|panic:|)"
                    R"(at\s+[\w$.<>/]+\([^\r\n)]*\)|goroutine\s+\d+\s+\[|)"
                    R"((?:java|javax|sun|kotlin|system|org\.springframework)\.[\w.$]*(?:Exception|Error)\b))"};
  // The last alternative takes a whole web address, but only when it holds "?", "#" or "@".
  RE2 opaqueText{
      R"((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|\b[0-9a-f]{32,}\b|\b[A-Za-z0-9_+=/-]{48,}\b)"
      R"(|https?://[^\s<>"']*[?#@][^\s<>"']*)"};
};

// The patterns are compiled on the first call and shared afterwards; initialization of a local
// static is thread-safe.
const ErrorTextPatterns& errorTextPatterns() {
  static const ErrorTextPatterns p;
  return p;
}

// The order here is the order in which an object's texts become items. "error" is also in
// kDetailKeys: a string is taken as text, an object or array is walked by children.
constexpr std::array<std::string_view, 8> kTextKeys = {"message", "description", "detail", "caption",
                                                       "title",   "mess",        "msg",    "error"};
constexpr std::array<std::string_view, 6> kDetailKeys = {"error",       "errors",  "violations",
                                                         "fieldErrors", "details", "data"};
// Members of a field map that describe the error itself, so read does not take them for names of
// faulty fields.
constexpr std::array<std::string_view, 20> kMetaKeys = {
    "code",   "errorCode", "field",  "path",      "propertyPath", "instancePath", "loc",
    "source", "type",      "status", "context",   "request",      "response",     "headers",
    "body",   "stack",     "trace",  "exception", "payload",      "value"};

template <std::size_t N>
bool OneOfTexts(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Under these names an object may map field names to messages, as in {"errors": {"inn": ["..."]}}.
bool FieldMapKey(std::string_view name) { return name == "errors" || name == "violations" || name == "fieldErrors"; }

// The text with invalid UTF-8 bytes and incomplete sequences removed.
std::string ValidUTF8Only(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = text::DecodeRune(s);
    // A genuine U+FFFD in the input decodes to the same rune as a broken byte; its size and its
    // three bytes tell them apart, so it is kept.
    const bool invalid = d.rune == text::kRuneError && d.size == 1 && s.substr(0, 3) != "\xEF\xBF\xBD";
    if (!invalid) out.append(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

// The first `n` code points of `s`.
std::string_view FirstRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += text::DecodeRune(s.substr(pos)).size;
  return s.substr(0, pos);
}

// Returns the text unchanged or nothing. An empty input fails errorMeta, which needs at least one
// character, so callers can treat empty as "no usable value".
std::string SafeMetaText(const std::string& t) {
  const ErrorTextPatterns& p = errorTextPatterns();
  if (!RE2::FullMatch(t, p.errorMeta)) return {};
  if (RE2::PartialMatch(t, p.opaqueMeta)) return {};
  // A field or code shaped like personal data (eleven digits of an
  // insurance number, say) is not shown either.
  if (maskPrivateText(t) != t) return {};
  return t;
}

std::string ReplaceOpaque(std::string s) {
  RE2::GlobalReplace(&s, errorTextPatterns().opaqueText, "[скрыто]");
  return s;
}

}  // namespace

std::string fgisUserText(std::string_view input) {
  std::string collapsed;
  collapsed.reserve(input.size());
  bool pendingSpace = false;
  while (!input.empty()) {
    auto d = text::DecodeRune(input);
    if (text::IsSpace(d.rune)) {
      // Leading white space leaves this false, and a trailing run is never written because no
      // character follows it: "  a \n b " becomes "a b".
      pendingSpace = !collapsed.empty();
    } else {
      if (pendingSpace) collapsed.push_back(' ');
      pendingSpace = false;
      collapsed.append(input.substr(0, d.size));
    }
    input.remove_prefix(d.size);
  }
  std::string cut = collapsed;
  // The limit counts code points, so Cyrillic text is not cut in the middle of a letter. The
  // ellipsis comes on top, giving at most 401.
  if (text::CountRunes(collapsed) > fgisUserTextLimit) {
    cut = std::string(FirstRunes(collapsed, fgisUserTextLimit)) + "…";
  }
  std::string out;
  out.reserve(cut.size());
  // Going byte by byte is sound because "<" and ">" never occur inside a multi-byte UTF-8
  // sequence. Each replacement is one code point, so the length limit still holds.
  for (char c : cut) {
    if (c == '<') {
      out += "‹";
    } else if (c == '>') {
      out += "›";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string fgisUserText(const json::Value* value) {
  const std::string* s = value ? value->AsString() : nullptr;
  return s ? fgisUserText(*s) : std::string();
}

std::string fgisReadableError(std::string_view input) {
  std::string_view trimmed = text::TrimSpace(input);
  // Serialized JSON is refused rather than shown. A text that merely starts with "[" passes, since
  // only an array opening with an object is recognised.
  if (trimmed.empty() || trimmed.starts_with("{") || trimmed.starts_with("[{\"")) return {};
  std::string head = text::ToLowerASCII(trimmed.substr(0, 10));
  if (head.starts_with("<!doctype") || head.starts_with("<html")) return {};

  std::string t;
  if (trimmed.size() > fgisRawTextLimit) {
    // The byte limit may split the last character; ValidUTF8Only removes the broken remainder
    // before the ellipsis is added.
    t = ValidUTF8Only(trimmed.substr(0, fgisRawTextLimit)) + "…";
  } else {
    t = std::string(trimmed);
  }
  const ErrorTextPatterns& p = errorTextPatterns();
  re2::StringPiece m;
  // Everything from the credential to the end is dropped, not only the value: "Отказ. token=abc"
  // leaves "Отказ." once fgisUserText has dropped the blank. A text that starts with a credential
  // becomes empty.
  if (p.privateText.Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) t.resize(m.data() - t.data());
  // The match points into t, so its distance from t.data() is the new length. This search sees the
  // text already shortened above.
  if (p.technicalText.Match(t, 0, t.size(), RE2::UNANCHORED, &m, 1)) t.resize(m.data() - t.data());
  // Masking runs before fgisUserText, whose 400-character cut could otherwise shorten a token or
  // number until its pattern no longer matches.
  return fgisUserText(maskPrivateText(ReplaceOpaque(std::move(t))));
}

std::string fgisReadableError(const json::Value* value) {
  const std::string* s = value ? value->AsString() : nullptr;
  return s ? fgisReadableError(*s) : std::string();
}

bool privateFGISField(std::string_view name) {
  std::string cleaned;
  cleaned.reserve(name.size());
  for (char c : name) {
    if (c != '-' && c != '_' && c != '.' && c != '/') cleaned.push_back(c);
  }
  return RE2::PartialMatch(cleaned, errorTextPatterns().privateField);
}

std::string fgisSafeMeta(const json::Value* value) { return SafeMetaText(sessionText(value)); }

// Returns the first acceptable field in candidate order. The loop goes on after finding one,
// because a private name in a later candidate still makes the whole object private.
std::pair<std::string, bool> fgisErrorField(const Message& object) {
  std::vector<const json::Value*> candidates;
  for (std::string_view name : {"field", "path", "propertyPath", "instancePath", "loc"}) {
    candidates.push_back(object.Find(name));
  }
  const json::Value* source = object.Find("source");
  if (const Message* src = source ? source->AsObject() : nullptr) candidates.push_back(src->Find("pointer"));

  std::string field;
  for (const json::Value* candidate : candidates) {
    if (!candidate) continue;
    std::string t = sessionText(candidate);
    if (privateFGISField(t)) return {std::string(), true};
    // An array path is joined with dots: ["items", 0, "name"] gives "items.0.name". With more than
    // fgisFieldPathLimit parts or one unacceptable part, t stays empty and the array yields no
    // field.
    if (const json::Array* parts = candidate->AsArray()) {
      std::vector<std::string> safe;
      bool allSafe = true;
      for (const json::Value& part : *parts) {
        if (privateFGISField(sessionText(&part))) return {std::string(), true};
        std::string s = fgisSafeMeta(&part);
        if (s.empty()) allSafe = false;
        safe.push_back(std::move(s));
      }
      if (parts->size() <= fgisFieldPathLimit && allSafe) {
        t.clear();
        for (std::size_t i = 0; i < safe.size(); ++i) {
          if (i) t.push_back('.');
          t += safe[i];
        }
      }
    }
    // The joined path is checked again, since acceptable parts may together exceed 100 characters.
    if (field.empty()) field = SafeMetaText(t);
  }
  return {field, false};
}

std::string fgisErrorCode(const Message& object) {
  std::string code = fgisSafeMeta(object.Find("code"));
  if (code.empty()) code = fgisSafeMeta(object.Find("errorCode"));
  return code;
}

// True means the value held a readable text, even if it was merged or the list was full; read
// relies on this to decide whether a bare code is needed.
bool fgisErrorCollector::add(const json::Value* value, const std::string& field, const std::string& code) {
  std::string t = fgisReadableError(value);
  if (t.empty()) return false;
  for (auto& item : items) {
    if (item.text != t) continue;
    if (item.field == field && item.code == code) return true;
    // A repeat without field and code adds nothing. In the reverse case below, the bare item
    // already listed takes over the new field and code. The same text with two different fields
    // stays as two items.
    if (field.empty() && code.empty()) return true;
    if (item.field.empty() && item.code.empty()) {
      item.field = field;
      item.code = code;
      return true;
    }
  }
  if (items.size() < fgisErrorItemLimit) items.push_back({std::move(t), field, code});
  return true;
}

void fgisErrorCollector::addCode(const std::string& field, const std::string& code) {
  const json::Value t(std::string("Код ") + code);
  add(&t, field, std::string());
}

void fgisErrorCollector::children(const Message& object, const std::string& field, int depth) {
  for (std::string_view name : kDetailKeys) {
    const json::Value* v = object.Find(name);
    if (!v) continue;
    if (name == "data" && !v->IsObject()) continue;
    // A string here is left to the callers, which read "error" through add where they want it.
    if (name == "error" && v->IsString()) continue;
    read(v, field, FieldMapKey(name), depth + 1);
  }
}

void fgisErrorCollector::read(const json::Value* value, const std::string& field, bool fieldMap, int depth) {
  // Limits are tested before the node is counted, so refused values cost nothing.
  if (!value || value->IsNull() || depth > fgisErrorDepthLimit || full()) return;
  ++nodes;
  if (const json::Array* arr = value->AsArray()) {
    for (const json::Value& el : *arr) {
      if (full()) break;
      // Elements inherit the field but not fieldMap, so objects inside an "errors" array are read
      // as errors, not as maps of fields.
      read(&el, field, false, depth + 1);
    }
    return;
  }
  if (value->IsString()) {
    add(value, field, std::string());
    return;
  }
  const Message* obj = value->AsObject();
  if (!obj) return;
  auto [ownField, isPrivate] = fgisErrorField(*obj);
  const std::string code = fgisErrorCode(*obj);
  if (isPrivate) {
    // A private object gives at most its code, without a field; its texts and children are not
    // read.
    if (!code.empty()) addCode(std::string(), code);
    return;
  }
  // An object's own field replaces the inherited one for its texts and everything below it.
  const std::string f = ownField.empty() ? field : ownField;
  const std::size_t before = items.size();
  bool added = false;
  for (std::string_view key : kTextKeys) {
    if (add(obj->Find(key), f, code)) added = true;
  }
  children(*obj, f, depth);
  if (const json::Value* detail = obj->Find("detail"); detail && !detail->IsString()) read(detail, f, false, depth + 1);
  if (fieldMap && obj->size() <= fgisFieldMapLimit) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : *obj) members.push_back(&m);
    // Sorting by name makes the result independent of the reply's member order, also when a limit
    // ends the loop early.
    std::sort(members.begin(), members.end(),
              [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
    for (const json::Member* m : members) {
      if (full()) break;
      if (OneOfTexts(m->name, kTextKeys) || OneOfTexts(m->name, kDetailKeys) || OneOfTexts(m->name, kMetaKeys))
        continue;
      const std::string safe = SafeMetaText(m->name);
      if (safe.empty() || privateFGISField(safe)) continue;
      read(&m->value, safe, false, depth + 1);
    }
  }
  // The code stands alone only when the object gave no text of its own and nothing below it added
  // an item.
  if (!added && items.size() == before && !code.empty()) addCode(f, code);
}

std::string fgisErrorText(const Message& reply, const std::vector<std::string>& opening) {
  auto [field, isPrivate] = fgisErrorField(reply);
  const std::string code = fgisErrorCode(reply);
  fgisErrorCollector c;
  if (!isPrivate) {
    for (const auto& t : opening) {
      const json::Value v(t);
      c.add(&v, field, code);
    }
    // The caller's opening texts take the place of "error" and "msg".
    if (opening.empty()) {
      c.add(reply.Find("error"), field, code);
      c.add(reply.Find("msg"), field, code);
    }
    c.add(reply.Find("detail"), field, code);
    c.add(reply.Find("caption"), field, code);
    c.children(reply, field, 0);
    if (const json::Value* detail = reply.Find("detail"); detail && !detail->IsString()) {
      c.read(detail, field, false, 1);
    }
  }
  // For a private reply this is the only possible item, and its field is empty.
  if (c.items.empty() && !code.empty()) c.addCode(field, code);

  std::string out;
  for (std::size_t i = 0; i < c.items.size(); ++i) {
    const auto& item = c.items[i];
    if (i) out += ". ";
    out += item.text;
    if (!item.field.empty() || !item.code.empty()) {
      out += " (";
      if (!item.field.empty()) out += "поле " + item.field;
      if (!item.field.empty() && !item.code.empty()) out += ", ";
      if (!item.code.empty()) out += "код " + item.code;
      out += ")";
    }
  }
  // One code point is reserved for the ellipsis: 1499 plus "…" makes 1500.
  if (text::CountRunes(out) > fgisErrorTextLimit) out = std::string(FirstRunes(out, fgisErrorTextLimit - 1)) + "…";
  return out;
}

}  // namespace veltrin::quillon
