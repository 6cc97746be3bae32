// Generated exchanges carry unique marker values in every place where the
// capture hides a value: the session's credentials and private query values
// wherever they occur (raw, URL-escaped, cleaned of control characters, with
// "/" or invalid bytes inside), private JSON members, form fields, path
// pieces after a private name, credential lines and pairs, bearer tokens,
// addresses' user information, queries and fragments, e-mail addresses and
// private or skipped markup elements. No marker may survive in a record in
// any form: each run of six or more letters and digits of a marker, or of
// the marker without its control characters, is looked for in lower case, so
// percent- and JSON-escaped forms are caught too.
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "quillon/exchange_capture.hpp"

namespace veltrin::quillon {
namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Separators between the runs of a marker, by where the marker goes.
const std::vector<std::string> kAnySeparators = {"/",    " ",        "%",    "&", "\"", "'", "+",  "=",
                                                 ":",    ";",        ",",    "?", "#",  "@", "\\", "\x01",
                                                 "\x7F", "\xC2\x85", "\xFF", "ж", "<",  "."};
const std::vector<std::string> kPieceSeparators = {" ", "%", "&", "+", "=", ":", ";", "\x01", "\xFF", "ж", "."};
const std::vector<std::string> kPairSeparators = {"/", "%", "&", ":", "=", ".", "+", "-", "\x01", "\xFF", "ж"};
const std::vector<std::string> kEmailSeparators = {".", "_", "%", "+", "-"};
const std::vector<std::string> kTokenSeparators = {".", "_", "+", "/", "=", "-"};
const std::vector<std::string> kUserSeparators = {".", "-", "_", "~", "!", "$", "=", "+"};
const std::vector<std::string> kURLSeparators = {"%", "&", "=", "/", ":", ".", "-", "_", "~"};
const std::vector<std::string> kMarkupSeparators = {" ", "/", "\"", "'", "=", "&amp;", "ж", "\x01"};

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  // A new marker: one to three runs of 6 to 9 letters and digits with a
  // separator between them. Every marker is remembered for the check.
  std::string Marker(const std::vector<std::string>& separators) {
    std::string m;
    const int runs = Pick(1, 3);
    for (int r = 0; r < runs; ++r) {
      if (r) m += separators[static_cast<std::size_t>(Pick(0, static_cast<int>(separators.size()) - 1))];
      const int n = Pick(6, 9);
      for (int i = 0; i < n; ++i) m += kAlnum[static_cast<std::size_t>(Pick(0, static_cast<int>(kAlnum.size()) - 1))];
      m += kAlnum[static_cast<std::size_t>(Pick(52, 61))];  // a digit in every run
    }
    markers_.push_back(m);
    return m;
  }

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Coin() { return Pick(0, 1) == 1; }
  const std::vector<std::string>& markers() const { return markers_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> markers_;
};

std::string PercentAll(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("%{:02X}", c);
  return out;
}

// The marker without control characters (C0 but tab, line feed and carriage
// return, DEL, C1).
std::string WithoutControls(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) continue;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> Runs(std::string_view s) {
  std::vector<std::string> runs;
  std::string run;
  for (char c : std::string(s) + " ") {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      run += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      continue;
    }
    if (run.size() >= 6) runs.push_back(run);
    run.clear();
  }
  return runs;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string JSONString(std::string_view s) {
  std::string out;
  json::EncodeString(out, s);
  return out;
}

// One generated exchange and its record.
struct Exchange {
  std::string route;
  exchangeRequestContent content;
  net::Headers replyHeaders;
  std::string reply;
  std::vector<std::string> credentials;
};

Exchange Generate(Generator& g) {
  Exchange x;
  const int credentials = g.Pick(1, 3);
  for (int i = 0; i < credentials; ++i) x.credentials.push_back(g.Marker(kAnySeparators));
  const std::string privateQuery = g.Marker(kAnySeparators);
  const std::string longQuery = g.Marker(kAnySeparators);
  // Values the replacer hides wherever they occur, as the texts hold them.
  std::vector<std::string> hidden = x.credentials;
  hidden.push_back(privateQuery);
  hidden.push_back(longQuery);
  auto anyForm = [&](const std::string& v) {
    switch (g.Pick(0, 3)) {
      case 0: return queryEscapeComponent(v);
      case 1: return pathEscapeSegment(v);
      case 2: return WithoutControls(v);
      default: return v;
    }
  };
  auto someHidden = [&] { return hidden[static_cast<std::size_t>(g.Pick(0, static_cast<int>(hidden.size()) - 1))]; };

  // Route: a piece after a private name, a hidden value as a piece of its
  // own (its "/" percent-encoded), and the private and long query values.
  x.route = fmt::format("api/v1/{}/{}/items/{}/x?{}={}&page=2&filter={}", g.Coin() ? "token" : "password",
                        PercentAll(g.Marker(kPieceSeparators)), PercentAll(someHidden()),
                        g.Coin() ? "apiKey" : "access_token", PercentAll(privateQuery), PercentAll(longQuery));

  // Request: a JSON body or a form.
  if (g.Coin()) {
    x.content.json = fmt::format(
        R"({{"login":"ivanov","password":{},"nested":{{"userToken":{},"list":[{},{}]}},)"
        R"("attr":{{"name":"snils","value":{}}},"note":{},{}:1,"n":{}}})",
        JSONString(g.Marker(kAnySeparators)), JSONString(g.Marker(kAnySeparators)), JSONString(anyForm(someHidden())),
        JSONString("x password=" + g.Marker(kPairSeparators) + " y"), JSONString(g.Marker(kAnySeparators)),
        JSONString("see https://h.example/p?q=" + g.Marker(kURLSeparators)), JSONString(someHidden()), g.Pick(0, 9));
  } else {
    x.content.form = true;
    x.content.fields["signature"] = g.Marker(kAnySeparators);
    x.content.fields["comment"] = g.Marker(kAnySeparators);
    x.content.fields["json"] = R"({"secret":)" + JSONString(g.Marker(kAnySeparators)) + "}";
    x.content.files["file"] = Upload{g.Marker(kPieceSeparators) + ".pdf", {}, "", 2048};
  }

  // Reply: JSON, plain text (past the 512 bytes that are sniffed, so control
  // characters do not make it binary) or markup.
  switch (g.Pick(0, 2)) {
    case 0:
      x.replyHeaders = {{"Content-Type", "application/json"}};
      x.reply = fmt::format(R"({{"items":[{{"fio":{},"phone":{},"text":{}}}],"requestId":{},"echo":{}}})",
                            JSONString(g.Marker(kAnySeparators)), JSONString(g.Marker(kAnySeparators)),
                            JSONString("Authorization: Bearer " + g.Marker(kAnySeparators)), JSONString(someHidden()),
                            JSONString(anyForm(someHidden())));
      break;
    case 1:
      x.replyHeaders = {{"Content-Type", "text/plain"}};
      x.reply = std::string(600, '.') + "\n" +
                fmt::format(
                    "value {} and {}\ntoken: {}\nmail {}@example.com\n"
                    "Bearer {} done\nlink https://user:{}@h.example/a?b={}#{}\n"
                    "Cookie: {}\n",
                    anyForm(someHidden()), anyForm(someHidden()), g.Marker(kPairSeparators), g.Marker(kEmailSeparators),
                    g.Marker(kTokenSeparators), g.Marker(kUserSeparators), g.Marker(kURLSeparators),
                    g.Marker(kURLSeparators), g.Marker(kAnySeparators));
      break;
    default:
      x.replyHeaders = {{"Content-Type", "text/html"}};
      x.reply = fmt::format(
          "<html><head><title>t</title></head><body><p>{}</p><phone>{}</phone><script>{}</script>"
          "<p>{}</p><form>{}</form></body></html>",
          HTMLEscape(anyForm(someHidden())), HTMLEscape(g.Marker(kMarkupSeparators)), g.Marker(kMarkupSeparators),
          HTMLEscape(anyForm(someHidden())), g.Marker(kMarkupSeparators));
  }
  x.replyHeaders.emplace_back("X-Request-ID", someHidden());
  return x;
}

TEST(ExchangeRedactMarkers, NoMarkerSurvivesInAnyForm) {
  for (unsigned seed = 1; seed <= 1000; ++seed) {
    Generator g(seed);
    const Exchange x = Generate(g);
    auto [ctx, recorder] = withExchanges(Context::Background());
    auto c = startExchangeCapture(ctx, x.credentials, "POST", x.route, x.content);
    ASSERT_TRUE(c);
    net::Response head;
    head.status = 200;
    head.headers = x.replyHeaders;
    c->readResponse(x.credentials, "POST", head);
    c->responseData(x.reply);
    c->responseEnd(true);
    c->finish(x.credentials);
    const auto snap = recorder->snapshot();
    ASSERT_EQ(snap.size(), 1u);
    const FGISExchange& e = snap[0];
    const std::string record = Lower(e.Technical.Path + "\n" + e.RequestBody + "\n" + e.ResponseBody + "\n" +
                                     e.Technical.RequestID + "\n" + e.Technical.TraceID);
    for (const auto& marker : g.markers()) {
      std::vector<std::string> runs = Runs(marker);
      for (auto& r : Runs(WithoutControls(marker))) runs.push_back(std::move(r));
      for (const auto& run : runs) {
        ASSERT_EQ(record.find(run), std::string::npos)
            << "seed " << seed << ": " << run << " of " << JSONString(marker) << " survives in\n"
            << "path: " << e.Technical.Path << "\nrequest: " << e.RequestBody << "\nreply: " << e.ResponseBody
            << "\nrequestId: " << e.Technical.RequestID << "\nroute: " << x.route << "\nreply in: " << x.reply;
      }
    }
  }
}

}  // namespace
}  // namespace veltrin::quillon
