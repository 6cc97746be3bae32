#include <stdlib.h>
#include <time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <iostream>
#include <set>

#include "signature/csp_tree.hpp"

namespace veltrin::signature {
namespace {

using std::chrono::system_clock;
using testing::CspTree;

const Context kCtx = Context::Background();

system_clock::time_point At(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return system_clock::from_time_t(::timegm(&tm));
}

std::string Block(int n, const std::string& body) { return std::to_string(n) + "-------\n" + body; }

const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

std::string Cert(const std::string& subject, const std::string& thumb, const std::string& key = "Yes",
                 const std::string& dates =
                     "Not valid before : 01/01/2026 00:00:00 UTC\n"
                     "Not valid after : 01/01/2027 00:00:00 UTC\n") {
  return "Subject : " + subject + "\nSHA1 Thumbprint : " + thumb + "\n" + dates + "PrivateKey Link : " + key + "\n";
}

TEST(CertificatesTest, ParseListing) {
  const auto now = At(2026, 6, 1);
  struct Case {
    std::string name, listing;
    std::vector<std::pair<std::string, std::string>> want;  // subject, thumbprint
  } cases[] = {
      {"capitalised Yes kept, No and missing left out",
       Block(1, Cert("CN=A", kA, "YES")) + Block(2, Cert("CN=B", kB, "No")) +
           Block(3, "Subject : CN=C\nSHA1 Thumbprint : " + std::string(40, 'C') + "\n"),
       {{"A", kA}}},
      {"first block of a thumbprint wins", Block(1, Cert("CN=Z", kA)) + Block(2, Cert("CN=Y", kA)), {{"Z", kA}}},
      {"start line with two hyphens begins nothing",
       Block(1, Cert("CN=A", kA)) + "2--\n" + Cert("CN=B", kB),
       {{"B", kB}}},
      {"keys in another case are ignored",
       Block(1, "subject : CN=A\nsha1 thumbprint : " + kA + "\nprivatekey link : Yes\n"),
       {}},
      {"without dates, listed", Block(1, Cert("CN=A", kA, "Yes", "")), {{"A", kA}}},
      {"no CN", Block(1, Cert("O=Org, C=RU", kA)), {{"Сертификат без общего имени", kA}}},
      {"sorted by subject, then thumbprint",
       Block(1, Cert("CN=b", kB)) + Block(2, Cert("CN=a", kB.substr(1) + "1")) + Block(3, Cert("CN=a", kA)),
       {{"a", kA}, {"a", kB.substr(1) + "1"}, {"b", kB}}},
      {"text before the first block counts", Cert("CN=A", kA) + Block(1, ""), {{"A", kA}}},
      {"bad thumbprint", Block(1, Cert("CN=A", "xyz")), {}},
      {"ended a second ago",
       Block(1, Cert("CN=A", kA, "Yes", "Not valid after : 31/05/2026 23:59:59 UTC\n")) +
           Block(2, Cert("CN=B", kB, "Yes", "Not valid after : 01/06/2026 00:00:00 UTC\n")),
       {{"B", kB}}},
      {"starts in the future", Block(1, Cert("CN=A", kA, "Yes", "Not valid before : 01/06/2026 00:00:01 UTC\n")), {}},
      {"unreadable date does not exclude",
       Block(1, Cert("CN=A", kA, "Yes", "Not valid after : 2020-01-01\n")),
       {{"A", kA}}},
  };
  for (const auto& c : cases) {
    auto got = parseCertificates(c.listing, now);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].subject, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].thumbprint, c.want[i].second) << c.name;
    }
  }
  auto dated = parseCertificates(Block(1, Cert("CN=A", kA)), now);
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(json::Marshal(dated[0]).value(),
            R"({"thumbprint":")" + kA + R"(","subject":"A","notAfter":"2027-01-01T00:00:00Z"})");
  auto undated = parseCertificates(Block(1, Cert("CN=A", kA, "yes", "")), now);
  EXPECT_EQ(json::Marshal(undated.at(0)).value(), R"({"thumbprint":")" + kA + R"(","subject":"A"})");
}

TEST(CertificatesTest, ACutListingLeavesItsLastBlockOut) {
  // The listing stops inside its last block, before that block's end date:
  // read as complete, the expired certificate would be offered without one.
  const auto now = At(2026, 6, 1);
  const std::string b = "Subject : CN=B\nSHA1 Thumbprint : " + kB +
                        "\nPrivateKey Link : Yes\n"
                        "Not valid before : 01/01/2020 00:00:00 UTC\n"
                        "Not valid after : 01/01/2021 00:00:00 UTC\n";
  const std::string whole = Block(1, Cert("CN=A", kA)) + Block(2, b);
  const std::string cut = whole.substr(0, whole.find("Not valid after", whole.find(kB)));
  EXPECT_EQ(parseCertificates(whole, now).size(), 1u);
  auto asWhole = parseCertificates(cut, now);
  ASSERT_EQ(asWhole.size(), 2u);  // what reading it as whole would offer
  EXPECT_EQ(asWhole[1].thumbprint, kB);
  auto asCut = parseCertificates(cut, now, true);
  ASSERT_EQ(asCut.size(), 1u);
  EXPECT_EQ(asCut[0].thumbprint, kA);
  // Cut right after a start line: the block before it is whole and kept.
  EXPECT_EQ(parseCertificates(Block(1, Cert("CN=A", kA)) + "2-------\n", now, true).size(), 1u);
  EXPECT_TRUE(parseCertificates(Cert("CN=A", kA), now, true).empty());
}

TEST(CertificatesTest, DisplayName) {
  struct Case {
    std::string subject, name;
  } cases[] = {
      {"CN=Иванов Иван, O=Лаборатория", "Иванов Иван"},
      {R"(O=Org, cn = "Лаборатория ""Север"", филиал", C=RU)", R"(Лаборатория "Север", филиал)"},
      {"O=Org,CN=  spaced  ", "spaced"},
      {"OCN=x, O=y", "Сертификат без общего имени"},
      {"O=Org", "Сертификат без общего имени"},
      {"CN=a\x01"
       "b\x7f",
       "ab"},
      {"CN=first, CN=second", "first"},
      {R"(CN="unterminated, O=x)", R"("unterminated)"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.subject), c.name) << c.subject;
}

TEST(CertificatesTest, Dates) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "MSK-3", 1);
  ::tzset();
  struct Case {
    std::string text, formatted;  // "" when unknown
  } cases[] = {
      {"05/03/2027 10:11:12 UTC", "2027-03-05T10:11:12Z"},
      {"05.03.2027 10:11:12 UTC", "2027-03-05T10:11:12Z"},
      {"05/03/2027 10:11:12 MSK", "2027-03-05T10:11:12+03:00"},
      {"05/03/2027 10:11:12 XYZ", "2027-03-05T10:11:12Z"},
      {"5/03/2027 10:11:12 UTC", ""},
      {"05/03/2027  10:11:12 UTC", ""},
      {"31/02/2027 10:11:12 UTC", ""},
      {"05/03/2027 24:00:00 UTC", ""},
      {"05-03-2027 10:11:12 UTC", ""},
      {"05/03/2027 10:11:12", ""},
  };
  for (const auto& c : cases) {
    auto t = parseCertificateTime(c.text);
    if (c.formatted.empty()) {
      EXPECT_FALSE(t) << c.text;
    } else {
      ASSERT_TRUE(t) << c.text;
      EXPECT_EQ(FormatCertificateTime(*t), c.formatted);
    }
  }
  auto msk = parseCertificateTime("05/03/2027 10:11:12 MSK");
  EXPECT_EQ(msk->at, At(2027, 3, 5, 7, 11, 12));
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(CertificatesTest, StoreThroughCertmgr) {
  CspTree tree;
  auto empty = tree.provider->Certificates(kCtx);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->certificates.empty());
  EXPECT_FALSE(empty->cut);
  EXPECT_EQ(json::Marshal(*empty).value(), R"({"certificates":[],"cut":false})");

  const std::string valid = tree.Issue({.cn = "Петров П.П."});
  tree.Issue({.cn = "no key", .noKey = true});
  tree.Issue({.cn = "expired", .expired = true});
  tree.Issue({.cn = "future", .future = true});
  const std::string noCN = tree.Issue({.cn = "ignored", .noCN = true});
  auto listed = tree.provider->Certificates(kCtx);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_FALSE(listed->cut);
  const auto* certs = &listed->certificates;
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].subject, "Петров П.П.");
  EXPECT_EQ((*certs)[0].thumbprint, valid);
  EXPECT_TRUE((*certs)[0].notAfter.ends_with("Z"));
  EXPECT_EQ((*certs)[1].subject, "Сертификат без общего имени");
  EXPECT_EQ((*certs)[1].thumbprint, noCN);

  tree.Scenario(R"({"rules":[{"tool":"certmgr","args":"-list -store uMy","code":"0x80090016"}]})");
  auto forced = tree.provider->Certificates(kCtx);
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().Text(), "КриптоПро не смог прочитать локальные сертификаты (код 0x80090016)");
  tree.Scenario(R"({"rules":[{"tool":"certmgr","args":"-list -store uMy","code":"0x00000002"}]})");
  auto none = tree.provider->Certificates(kCtx);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->certificates.empty());

  std::filesystem::remove(tree.programs() / "Crypto Pro" / "CSP" / "certmgr.exe");
  auto missing = tree.provider->Certificates(kCtx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "КриптоПро certmgr не найден. Отпечаток сертификата можно ввести вручную.");
}

TEST(CertificatesTest, AStoreLongerThanTheToolsAnswerIsListedInPart) {
  // 400 certificates with the long subject of a qualified one, every fourth
  // expired: certmgr's listing passes the 256 KiB read of a tool's answer.
  // The certificates of its part that was read are offered, and the list
  // says it is cut.
  CspTree tree;
  const std::vector<std::pair<std::string, std::string>> subject = {
      {"emailAddress", "buhgalteriya@laboratoriya-ispytaniy.example"},
      {"INN", "007701234567"},
      {"OGRN", "1027700132195"},
      {"SNILS", "12345678901"},
      {"street", "улица Новая Басманная, дом 10, строение 1, помещение 4, комната 12"},
      {"L", "Москва"},
      {"ST", "77 г. Москва"},
      {"C", "RU"},
      {"title", "Заведующий испытательной лабораторией"},
      {"SN", "Константинопольская"},
      {"GN", "Александра Владимировна"},
  };
  std::set<std::string> valid, expired;
  for (int i = 0; i < 400; ++i) {
    const bool old = i % 4 == 3;
    auto t =
        csp::Issue(tree.home().string(),
                   {.cn = fmt::format("Сотрудник лаборатории номер {:03}", i), .expired = old, .subject = subject});
    ASSERT_TRUE(t) << t.error().Text();
    (old ? expired : valid).insert(*t);
  }
  auto listed = tree.provider->Certificates(kCtx);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->cut);
  const auto& certs = listed->certificates;
  ASSERT_FALSE(certs.empty());
  EXPECT_LT(certs.size(), valid.size());
  // The tool lists the store in the order of its thumbprints: what is
  // offered is every valid certificate up to the last one offered, and
  // nothing expired.
  std::set<std::string> offered;
  for (const auto& c : certs) {
    EXPECT_TRUE(valid.contains(c.thumbprint)) << c.thumbprint;
    EXPECT_TRUE(c.subject.starts_with("Сотрудник лаборатории номер ")) << c.subject;
    EXPECT_FALSE(c.notAfter.empty()) << c.thumbprint;
    offered.insert(c.thumbprint);
  }
  EXPECT_EQ(offered.size(), certs.size());
  const std::string last = *offered.rbegin();
  std::set<std::string> upToLast(valid.begin(), valid.upper_bound(last));
  EXPECT_EQ(offered, upToLast);
  std::cout << "[ listed   ] " << certs.size() << " of " << valid.size() << " valid certificates in a store of 400\n";
  EXPECT_EQ(json::Marshal(*listed).value().substr(0, 17), R"({"certificates":[)");
  EXPECT_TRUE(json::Marshal(*listed).value().ends_with(R"(],"cut":true})"));
}

}  // namespace
}  // namespace veltrin::signature
