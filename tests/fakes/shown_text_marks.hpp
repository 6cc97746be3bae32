// What a text shown to people must never carry: a library's or a tool's
// English, an exit code, a system's name, the program's own internal paths
// and tools. The failure sweeps hold every text they collect against this
// one table and print what they saw.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace veltrin::testing {

struct ShownMark {
  std::string_view mark;  // found anywhere in the text, letter case as written
  std::string_view what;  // why it must not be shown
};

inline constexpr ShownMark kShownMarks[] = {
    {"context deadline", "a context's own error"},
    {"context canceled", "a context's own error"},
    {"Connection refused", "the system's English"},
    {"Connection reset", "the system's English"},
    {"No such file", "the system's English"},
    {"Permission denied", "the system's English"},
    {"Couldn't", "the HTTP library's English"},
    {"Could not", "the HTTP library's English"},
    {"Timeout was reached", "the HTTP library's English"},
    {"timed out", "the HTTP library's English"},
    {"Failure when receiving", "the HTTP library's English"},
    {"Empty reply", "the HTTP library's English"},
    {"SSL", "the TLS library's English"},
    {"certificate verify", "the TLS library's English"},
    {"Access is denied", "the scheduler tool's English"},
    {"The system cannot", "the scheduler tool's English"},
    {"must be owned", "the scheduler tool's English"},
    {"net: ", "the HTTP layer's log text"},
    {"errno", "a system error number"},
    {"0x", "an exit code"},
    {"exit code", "an exit code"},
    {"код завершения", "an exit code"},
    {"Windows", "a system's name"},
    {"scripts/", "a developer's script"},
    {"install-tools", "a developer's script"},
    {"taskd", "the scheduler's internals"},
    {"schtasks", "the scheduler's internals"},
    {".exe", "the scheduler's internals"},
    {"/api/", "an internal path of the server"},
    {"https://", "the request's address rather than the server as the form shows it"},
    {"/opt/", "the program's own install path"},
};

// The marks found in `text` ("what (mark)", one per line), and a text with
// no Russian word at all or three Latin words in a row: English that reached
// people. "" when the text is clean.
inline std::string MarksIn(std::string_view text) {
  std::string out;
  for (const ShownMark& m : kShownMarks) {
    if (text.find(m.mark) != std::string_view::npos) {
      out += std::string(m.what) + " (" + std::string(m.mark) + ")\n";
    }
  }
  bool cyrillic = false;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0xD0 || b == 0xD1) cyrillic = true;
  }
  if (!text.empty() && !cyrillic) out += "no Russian at all\n";
  // Latin words (two letters or more, punctuation around them aside) in a
  // row, words separated by blanks.
  int run = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    std::string_view word = text.substr(i, j - i);
    while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.front()))) word.remove_prefix(1);
    while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back()))) word.remove_suffix(1);
    bool latin = word.size() >= 2;
    for (char c : word) latin = latin && std::isalpha(static_cast<unsigned char>(c));
    run = latin ? run + 1 : 0;
    if (run >= 3) {
      out += "an English phrase (" + std::string(word) + ")\n";
      break;
    }
    i = j;
  }
  return out;
}

}  // namespace veltrin::testing
