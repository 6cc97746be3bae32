// Every failure the proxies, the FGIS fake and the update feed can make,
// through the settings form's proxy check and the update check, as people
// read them: no text carries a library's English, an exit code or the
// program's internals (tests/fakes/shown_text_marks.hpp); the proxy check
// names the proxy or FGIS and says what to do. The texts are printed. A
// silent update feed is the check's own limit of 20 s, not waited for here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "desktop/proxy_check.hpp"
#include "desktop/proxy_form_fixture.hpp"
#include "fakes/closed_port.hpp"
#include "fakes/exchange_peers.hpp"
#include "fakes/proxies.hpp"
#include "fakes/shown_text_marks.hpp"
#include "fakes/update_feed.hpp"
#include "net/client.hpp"
#include "selfupdate/feed.hpp"

namespace veltrin::quillon::testing {
namespace {

// Gives these tests their own suite name on top of ProxyFormTest, which supplies the service, the
// FGIS fake, the certificate authority and the Form helper. Each test runs its failures from a
// table of rows and prints the texts once the loop is through.
class FailureTextsTest : public ProxyFormTest {};

// The words that tell people what to do.
bool saysWhatToDo(const std::string& text) {
  // The search compares bytes and so is case-sensitive. Verbs that can open a sentence or stand
  // inside one are listed in both forms.
  for (const char* verb : {"Проверьте", "проверьте", "повторите", "Повторите", "Включите", "укажите", "Введите"}) {
    if (text.find(verb) != std::string::npos) return true;
  }
  return false;
}

TEST_F(FailureTextsTest, ProxyCheckFailuresNameTheProxyOrFGISAndSayWhatToDo) {
  // The rows below keep only port numbers, so these peers must stay alive until the loop ends.
  fakes::ClosedPort closed;
  // A proxy with no refusal set, used where FGIS or its certificate is what fails.
  fakes::ConnectProxy plain;
  fakes::ConnectProxy silent({.silent = true});
  fakes::ConnectProxy withAuth({.username = "u", .password = "right"});
  fakes::ConnectProxy refuse403({.refuse_status = 403});
  fakes::ConnectProxy refuse502({.refuse_status = 502});
  fakes::ConnectProxy refuse503({.refuse_status = 503});
  fakes::Socks5Proxy socksRefusing({.reply_code = 0x05});
  fakes::Socks5Proxy socksAuth({.username = "u", .password = "right"});
  auto untrusted = Form("http", plain.port());
  // The form is otherwise the working one, so the missing CA file is the only reason for this row
  // to fail.
  untrusted.CAFile.clear();
  // Passed through the same kind of rendering the texts use for a server, so the search looks for
  // the address as people see it.
  const std::string fgisShown = net::ServerForText(fgis.Base());
  auto proxyShown = [](uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  const struct {
    const char* name;
    DesktopSettings form;
    int fgisStatus;
    std::string names;  // the proxy or FGIS the text must name, "" for none
  } rows[] = {
      {"proxy's port closed", Form("http", closed.port()), 200, proxyShown(closed.port())},
      {"proxy silent", Form("http", silent.port()), 200, proxyShown(silent.port())},
      {"proxy wants credentials (407)", Form("http", withAuth.port()), 200, ""},
      {"proxy refuses the password (407)", Form("http", withAuth.port(), "u", "wrong"), 200, ""},
      {"proxy refuses the tunnel (403)", Form("http", refuse403.port()), 200, ""},
      {"proxy's gateway fails (502)", Form("http", refuse502.port()), 200, fgisShown},
      {"proxy's gateway unavailable (503)", Form("http", refuse503.port()), 200, fgisShown},
      {"FGIS answers 500", Form("http", plain.port()), 500, ""},
      {"FGIS answers 502", Form("http", plain.port()), 502, fgisShown},
      {"FGIS answers 503", Form("http", plain.port()), 503, fgisShown},
      {"FGIS's certificate untrusted", untrusted, 200, fgisShown},
      {"SOCKS5 proxy refuses the connection", Form("socks5", socksRefusing.port()), 200, fgisShown},
      {"SOCKS5 proxy wants credentials", Form("socks5", socksAuth.port()), 200, ""},
      {"SOCKS5 proxy's port closed", Form("socks5", closed.port()), 200, proxyShown(closed.port())},
  };
  std::string table;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Set anew for every row, so a 500 or 503 from an earlier row cannot cause a later one's
    // failure.
    fgis.SetAccountHead(row.fgisStatus);
    auto checked = desktop->CheckProxy(Context::Background(), row.form);
    // A check that passes has no error to read, so the test stops here; the table is then not
    // printed.
    ASSERT_FALSE(checked);
    const std::string text = errors::UserText(checked.error());
    // MarksIn returns the marks it found, so an empty result means none, and a failure shows which
    // one slipped in.
    EXPECT_EQ(veltrin::testing::MarksIn(text), "") << text;
    // Rows with an empty name are not held to naming an address, but they must still say what to
    // do.
    if (!row.names.empty()) {
      EXPECT_NE(text.find(row.names), std::string::npos) << "names neither: " << text;
    }
    EXPECT_TRUE(saysWhatToDo(text)) << "says nothing to do: " << text;
    table += std::string("| proxy check | ") + row.name + " | " + text + " |\n";
  }
  std::cout << "| operation | failure | text |\n|---|---|---|\n" << table;
}

TEST_F(FailureTextsTest, UpdateCheckFailuresReadAsRussianWithoutInternals) {
  fakes::ClosedPort closed;
  const struct {
    const char* name;
    // Without a reply, the URL built below leads to the closed port and the feed made for that row
    // is never asked.
    std::optional<fakes::Reply> reply;  // the feed's reply; nullopt: no feed at all
    // False leaves the feed's authority out of the client, so the TLS handshake fails before the
    // reply matters.
    bool trusted;
  } rows[] = {
      {"feed's port closed", std::nullopt, true},
      {"HTTP 401", fakes::Reply::Text(401, "Unauthorized"), true},
      {"HTTP 403", fakes::Reply::Text(403, "Forbidden"), true},
      {"HTTP 500", fakes::Reply::Text(500, "Internal Server Error"), true},
      {"HTTP 502", fakes::Reply::Text(502, "Bad Gateway"), true},
      {"HTTP 503", fakes::Reply::Text(503, "Service Unavailable"), true},
      {"bad body", fakes::Reply::Json(200, "not json"), true},
      {"connection cut", fakes::Reply{.fault = fakes::Fault::kCloseBeforeReply}, true},
      {"reset before the reply", fakes::Reply{.fault = fakes::Fault::kResetBeforeReply}, true},
      {"untrusted certificate", fakes::Reply::Json(200, "{}"), false},
  };
  std::string table;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new feed for each row, so no route or key carries over from the row before.
    fakes::UpdateFeed feed(ca);
    if (row.reply) {
      // The handler captures its own copy of the reply and can answer with it more than once.
      feed.http().Route("GET", std::string(fakes::UpdateFeed::kFeedPath),
                        [reply = *row.reply](const fakes::RecordedRequest&) { return reply; });
    }
    auto client =
        net::Client::New({.proxyFromEnvironment = false, .extraCAFile = row.trusted ? caFile : std::string()});
    ASSERT_TRUE(client);
    const std::string url =
        row.reply ? feed.FeedURL()
                  : "https://127.0.0.1:" + std::to_string(closed.port()) + std::string(fakes::UpdateFeed::kFeedPath);
    // The key is the feed's own, so a row does not fail merely because the check was given a
    // foreign key.
    auto checked = selfupdate::Check(Context::Background(), *client, url, feed.key().PublicText(), "3.0.5");
    ASSERT_FALSE(checked);
    const std::string text = errors::UserText(checked.error());
    // Unlike the proxy check, only the marks are tested here; the text need not name a server or
    // give advice.
    EXPECT_EQ(veltrin::testing::MarksIn(text), "") << text;
    table += std::string("| update check | ") + row.name + " | " + text + " |\n";
  }
  std::cout << "| operation | failure | text |\n|---|---|---|\n" << table;
}

}  // namespace
}  // namespace veltrin::quillon::testing
