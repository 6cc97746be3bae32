/*
 * Sends a detached signature to an enhancement service and checks the request, the accepted reply,
 * and how refusals, timeouts and cancellation are reported. The fixture signs a small file, then
 * starts two HTTPS servers whose enhancement services share one time-stamp authority: one is
 * called directly with an access code, the other through the laboratory's archive endpoint with an
 * access code and a device token. Tests set a status or reply form on a service object, make the
 * call, then compare the error text, the error identity or the recorded request. Such a setting
 * stays in force until replaced, so loops set it on each turn. Enhanced bytes are written to a
 * file and passed to the provider's long check.
 */
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "fakes/archive_server.hpp"
#include "fakes/enhance_server.hpp"
#include "fakes/eventually.hpp"
#include "signature/cms_detached.hpp"
#include "signature/csp_tree.hpp"
#include "signature/enhance.hpp"

namespace veltrin::signature {
namespace {

using namespace std::chrono_literals;
using fakes::ArchiveServer;
using fakes::EnhanceReply;
using testing::CspTree;

// Never cancelled itself; the cancellation test derives its own cancellable context from it.
const Context kEnhanceCtx = Context::Background();
// The direct server is constructed with this code, so a call with another one is answered as a
// refused access code.
constexpr std::string_view kCode = "crypto-code";

// Binary mode keeps the DER bytes unchanged. A file that cannot be opened yields an empty string,
// not an error.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A BES signature made by the stand-in tools, the crypto server in custom
// mode, and the laboratory's archive endpoint with the relay mounted.
class EnhanceTest : public ::testing::Test {
 protected:
  // The order matters: the certificate must exist before signing, and the signature before it is
  // read back. A failed ASSERT here makes GoogleTest skip the test body, so tests and helpers may
  // use the pointers and the optional without checking them.
  void SetUp() override {
    thumb = tree.Issue();
    data = tree.Write("scan.pdf", "scan bytes");
    auto s = tree.provider->SignDetached(kEnhanceCtx, data, (tree.work() / "scan.bes").string(), thumb);
    ASSERT_TRUE(s) << s.error().Text();
    bes = Read((tree.work() / "scan.bes").string());
    auto tsa = csp::TimeStampAuthority::FromHome(tree.home().string());
    ASSERT_TRUE(tsa);
    crypto = std::make_unique<fakes::EnhanceServer>(ca, *tsa, std::string(kCode));
    lab = std::make_unique<ArchiveServer>(ca);
    // Takes the same archive code and device token that Relay() sends; a mismatch between the two
    // would be refused instead of enhanced.
    relay = std::make_unique<fakes::EnhanceService>(*tsa, std::string(ArchiveServer::kCode),
                                                    std::string(ArchiveServer::kToken));
    lab->Mount("enhance", relay->AsHandler());
    // The servers' certificates come from the test CA, so the client needs that CA's file.
    // Statuses builds a client without it to get the untrusted-certificate error.
    auto http = net::Client::New({.extraCAFile = ca.WriteCAFile(tree.root())});
    ASSERT_TRUE(http);
    clientHolder = enhancementClient{.http = *http};
  }

  // The empty last argument is the device token: without one the call is the direct mode and
  // carries no archive headers.
  Result<std::string> Custom(std::string_view sig) {
    return enhanceWithClient(kEnhanceCtx, *clientHolder, crypto->URL(), kCode, sig, "");
  }
  // The port is known only once the server runs, so the address is put together on each call.
  Result<std::string> Relay(std::string_view sig) {
    return EnhanceAtVeltrin(
        kEnhanceCtx, *clientHolder,
        "https://127.0.0.1:" + std::to_string(lab->http().port()) + std::string(ArchiveServer::kPath),
        ArchiveServer::kCode, ArchiveServer::kToken, sig);
  }

  // Members are constructed in this order and destroyed in reverse. The tree comes first because
  // its constructor sets up the tools' home folder, and the CA outlives the servers that are built
  // with it.
  CspTree tree;
  fakes::TestCA ca;
  std::string thumb, data, bes;
  std::unique_ptr<fakes::EnhanceServer> crypto;
  std::unique_ptr<ArchiveServer> lab;
  std::unique_ptr<fakes::EnhanceService> relay;
  // Empty until SetUp has a working HTTP client to put in it.
  std::optional<enhancementClient> clientHolder;
};

TEST_F(EnhanceTest, RequestInBothModes) {
  // Compared as an exact string, so key order, the absence of blanks and unbroken base64 are part
  // of the contract. Both modes must produce it, though one is given base64 text ending in CR LF
  // and the other raw DER.
  const std::string expectedBody = R"({"version":1,"signature":")" + base64::Encode(bes) + R"("})";
  // Base64 text in, DER out.
  auto custom = Custom(base64::Encode(bes) + "\r\n");
  ASSERT_TRUE(custom) << custom.error().Text();
  // 0x30 is the DER tag of the SEQUENCE that opens a CMS structure. A result left in base64 would
  // begin with the letter M, 0x4D, instead.
  EXPECT_EQ(static_cast<unsigned char>((*custom)[0]), 0x30);
  auto reqs = crypto->service().Requests();
  // Fatal on purpose: reading reqs[0] from an empty list would be undefined.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/enhance");
  EXPECT_EQ(reqs[0].body, expectedBody);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("Access-Code"), std::string(kCode));
  // The direct service must not be sent the archive headers, above all not the device token.
  EXPECT_FALSE(reqs[0].Header("X-Veltrin-Archive-Operation"));
  EXPECT_FALSE(reqs[0].Header("X-Veltrin-Archive-Device-Token"));

  auto relayed = Relay(bes);
  ASSERT_TRUE(relayed) << relayed.error().Text();
  reqs = relay->Requests();
  // The relay keeps its own list, so the count is 1 again although this is the test's second
  // request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, ArchiveServer::kPath);
  EXPECT_EQ(reqs[0].body, expectedBody);
  EXPECT_EQ(reqs[0].Header("Access-Code"), std::string(ArchiveServer::kCode));
  EXPECT_EQ(reqs[0].Header("X-Veltrin-Archive-Operation"), "enhance");
  EXPECT_EQ(reqs[0].Header("X-Veltrin-Archive-Device-Token"), std::string(ArchiveServer::kToken));
  EXPECT_EQ(lab->Log().size(), 0u);  // the pull's own routes saw nothing
}

TEST_F(EnhanceTest, Statuses) {
  const std::string generic = "КриптоСервер не смог усилить подпись (HTTP ";
  // One row is one HTTP status with the text expected from each mode. The modes differ for 400,
  // 401, 403, 404, 405 and 409; for 302, 402, 429 and 500 they agree.
  struct Case {
    int status;
    std::string custom, relay;
  } cases[] = {
      {302, generic + "302)", generic + "302)"},
      {400, generic + "400)", "сервер Veltrin не принял запрос на усиление. Проверьте версию сервера"},
      {401, "КриптоСервер отклонил код доступа к усилению",
       "сервер Veltrin не принял код доступа к архиву или этот компьютер"},
      {402, generic + "402)", generic + "402)"},
      {403, "КриптоСервер отклонил код доступа к усилению",
       "сервер Veltrin не принял код доступа к архиву или этот компьютер"},
      {404, "КриптоСервер по указанному адресу не поддерживает усиление отсоединённой подписи",
       "на сервере лаборатории требуется обновление Veltrin для усиления подписи"},
      {405, "КриптоСервер по указанному адресу не поддерживает усиление отсоединённой подписи",
       "на сервере лаборатории требуется обновление Veltrin для усиления подписи"},
      {409, generic + "409)", "сервер Veltrin не подтвердил привязку архивного компьютера"},
      {429, "служба усиления получила слишком много запросов. Повторите позже",
       "служба усиления получила слишком много запросов. Повторите позже"},
      {500, generic + "500)", generic + "500)"},
  };
  for (const auto& c : cases) {
    crypto->service().SetStatus(c.status);
    relay->SetStatus(c.status);
    auto custom = Custom(bes);
    ASSERT_FALSE(custom) << c.status;
    // Text() is the bare message. UserText() may append advice, as the 401 and 403 check below
    // shows.
    EXPECT_EQ(custom.error().Text(), c.custom);
    auto relayed = Relay(bes);
    ASSERT_FALSE(relayed) << c.status;
    EXPECT_EQ(relayed.error().Text(), c.relay);
    if (c.status == 401 || c.status == 403) {
      // The relay refuses a wrong archive code and a computer it does not
      // allow alike: the clerk is told to check the one and whom to ask for
      // the other.
      EXPECT_EQ(errors::UserText(relayed.error()),
                "сервер Veltrin не принял код доступа к архиву или этот компьютер. Проверьте код доступа к архиву в "
                "настройках. Если код верный, попросите администратора сервера Veltrin разрешить доступ к архиву "
                "этому компьютеру.");
    }
    if (c.status == 429) {
      // Wrapped first, because callers add context to errors: the identity has to survive that,
      // not just the text.
      EXPECT_TRUE(errors::Is(errors::Wrap(custom.error(), "подпись скана"), ErrEnhancementRateLimited));
      EXPECT_TRUE(errors::Is(errors::Wrap(relayed.error(), "подпись скана"), ErrEnhancementRateLimited));
    }
  }
  // The table's 302 row would have raised these counters if the client had followed the redirect.
  EXPECT_EQ(crypto->RedirectHits(), 0u);
  EXPECT_EQ(lab->RedirectHits(), 0u);
  // A wrong access code is the service's own 401.
  auto wrong = enhanceWithClient(kEnhanceCtx, *clientHolder, crypto->URL(), "other", bes, "");
  ASSERT_FALSE(wrong);
  // The table's last row left status 500 set, so this text also shows that the code is checked
  // before the set status applies.
  EXPECT_EQ(wrong.error().Text(), "КриптоСервер отклонил код доступа к усилению");
  auto closed = enhanceWithClient(kEnhanceCtx, *clientHolder, "https://127.0.0.1:1/", kCode, bes, "");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "не удалось связаться с КриптоСервером");
  EXPECT_EQ(errors::UserText(closed.error()), "не удалось связаться с КриптоСервером");
  // No answer at all: the service counts as unreachable (bulk signing sends
  // it nothing more).
  EXPECT_TRUE(errors::Is(closed.error(), ErrEnhancementUnreachable));
  // A refusal is still an answer, so it must not count as unreachable; otherwise one wrong code
  // would look like a network failure.
  EXPECT_FALSE(errors::Is(wrong.error(), ErrEnhancementUnreachable));
  // A laboratory server whose certificate is not trusted is said as such,
  // named as the settings show it.
  auto untrusting = net::Client::New({.proxyFromEnvironment = false});
  ASSERT_TRUE(untrusting);
  // This local hides the member of the same name, hence this->lab for the server here.
  const std::string lab = "127.0.0.1:" + std::to_string(this->lab->http().port());
  auto untrusted = EnhanceAtVeltrin(kEnhanceCtx, enhancementClient{.http = *untrusting},
                                    "https://" + lab + std::string(ArchiveServer::kPath), ArchiveServer::kCode,
                                    ArchiveServer::kToken, bes);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Text(), "не удалось связаться с КриптоСервером");
  // rfind with position 0 returns 0 only when the text starts with the given string. The advice
  // that follows the prefix is left open.
  EXPECT_EQ(
      errors::UserText(untrusted.error())
          .rfind("не удалось связаться с КриптоСервером: сертификат сервера " + lab + " не является доверенным. ", 0),
      0u)
      << errors::UserText(untrusted.error());
  EXPECT_TRUE(errors::Is(untrusted.error(), ErrEnhancementUnreachable));
}

TEST_F(EnhanceTest, ReplyForms) {
  const std::string format = "КриптоСервер вернул ответ в неподдерживаемом формате";
  // The errors show how far a reply got: it could not be read, it was read but has the wrong
  // shape, its signature is malformed, or the signature is well formed but no longer the one sent.
  struct Case {
    EnhanceReply reply;
    std::string error;  // "" when accepted
  } cases[] = {
      {EnhanceReply::kNormal, ""},
      {EnhanceReply::kUpperCaseKeys, ""},
      {EnhanceReply::kExtraKey, format},
      {EnhanceReply::kVersion2, format},
      {EnhanceReply::kVersionFloat, format},
      {EnhanceReply::kEmptySign, format},
      {EnhanceReply::kSecondValue, format},
      {EnhanceReply::kWrapped76, "КриптоСервер вернул некорректный файл подписи"},
      {EnhanceReply::kOversized, "не удалось прочитать ответ КриптоСервера"},
      {EnhanceReply::kChangedSignature,
       "КриптоСервер изменил исходную подпись: криптосервис изменил данные подписанта или исходную подпись"},
      {EnhanceReply::kReencodedSignedAttrs,
       "КриптоСервер изменил исходную подпись: криптосервис изменил данные подписанта или исходную подпись"},
  };
  for (const auto& c : cases) {
    crypto->service().SetReply(c.reply);
    auto r = Custom(bes);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r) << static_cast<int>(c.reply);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Set again because the loop ended on another reply form. The table compares only texts; this
  // checks the identity that code can branch on.
  crypto->service().SetReply(EnhanceReply::kChangedSignature);
  auto changed = Custom(bes);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(errors::Is(changed.error(), errSignerChanged));
}

TEST_F(EnhanceTest, EnhancedSignaturePassesTheLongCheck) {
  auto enhanced = Custom(bes);
  ASSERT_TRUE(enhanced) << enhanced.error().Text();
  // Enhancement may add to the signature but must keep the signer's part, so both this check and
  // the growth in size have to hold.
  EXPECT_TRUE(SameDetachedSigner(bes, *enhanced));
  EXPECT_GT(enhanced->size(), bes.size());
  const std::string path = tree.Write("scan.sig", *enhanced);
  auto before = tree.provider->VerifyLong(kEnhanceCtx, data, (tree.work() / "scan.bes").string());
  // The call itself succeeds on the plain signature; the negative verdict is in state. This shows
  // that the later "valid" comes from the enhancement.
  ASSERT_TRUE(before);
  EXPECT_EQ(before->state, "error");
  auto v = tree.provider->VerifyLong(kEnhanceCtx, data, path);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->state, "valid") << v->message;
}

TEST_F(EnhanceTest, CancelReturnsPromptly) {
  crypto->service().SetReply(EnhanceReply::kStall);
  auto [ctx, cancel] = WithCancel(kEnhanceCtx);
  auto started = std::chrono::steady_clock::now();
  // The init-capture gives the task a Context of its own, and it avoids capturing a structured
  // binding by plain name, which some compilers refuse.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return enhanceWithClient(ctx, *clientHolder, crypto->URL(), kCode, bes, "");
  });
  // Cancelling before the request has arrived would test a call that never started waiting, so the
  // test holds on until the service has recorded it.
  EXPECT_TRUE(
      veltrin::testing::Eventually([&] { return !crypto->service().Requests().empty(); }, "the enhancement request"));
  // Taken just before cancel(), so the one-second bound covers only the reaction to it, not the
  // handshake or the wait for the request.
  const auto cancelledAt = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 1s);
  auto r = pending.get();
  ASSERT_FALSE(r);
  // The caller has to be able to tell its own cancellation from a failing service.
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  (void)started;
}

TEST_F(EnhanceTest, AServiceThatHoldsItsReplyEndsAtTheExchangesLimit) {
  // The service takes the request and then holds its reply back: no head,
  // a head that drips, a body that drips. The exchange ends at its own
  // limit and counts the service unreachable, whatever stage it stopped in;
  // a reply that is only slow is not. (A reset is left out: whether the
  // client reads the head before the reset discards it is the network's
  // choice.)
  // The held replies meet a short limit; the others end by themselves, so a
  // loaded machine's slow handshake never reaches theirs.
  enhancementClient quick = *clientHolder;
  // Three rows run into this limit, so they take about nine seconds together.
  quick.timeout = 3s;
  enhancementClient patient = *clientHolder;
  patient.timeout = 30s;
  struct Case {
    const char* name;
    EnhanceReply reply;
    std::string path;
    std::string error;  // "" when enhanced
    // Both an expectation and a switch: true also selects the client with the short limit.
    bool unreachable;
  } cases[] = {
      {"no reply", EnhanceReply::kSilent, "/enhance", "не удалось связаться с КриптоСервером", true},
      {"dripping head", EnhanceReply::kDripHead, "/enhance", "не удалось связаться с КриптоСервером", true},
      {"dripping body", EnhanceReply::kDripBody, "/enhance", "не удалось прочитать ответ КриптоСервера", true},
      {"slow but whole", EnhanceReply::kNormal, "/enhance", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crypto->service().SetReply(c.reply);
    // Only the accepted row is delayed; the others get an explicit zero so that no delay carries
    // over.
    crypto->service().SetDelay(c.error.empty() ? 300ms : 0ms);
    const enhancementClient& client = c.unreachable ? quick : patient;
    // The task captures the row and the client by reference. If the check below returns early, the
    // future's destructor still waits for the task before those go out of scope.
    auto pending = std::async(std::launch::async, [&] {
      return enhanceWithClient(kEnhanceCtx, client, crypto->URL(c.path), kCode, bes, "");
    });
    // Twice the longer client limit, so reaching it means that the exchange's own limit did not
    // work.
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto r = pending.get();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    // UserText() equals the bare text here: unlike an untrusted certificate, a timeout brings no
    // added advice.
    EXPECT_EQ(errors::UserText(r.error()), c.error);
    EXPECT_EQ(errors::Is(r.error(), ErrEnhancementUnreachable), c.unreachable);
    // An expired limit must not pass for a cancellation by the user.
    EXPECT_FALSE(errors::Is(r.error(), ErrCanceled));
  }
}

TEST_F(EnhanceTest, RefusedInputsSendNothing) {
  const std::string bad = "укажите полный HTTPS-адрес службы усиления без логина, пароля и параметров";
  const std::string badCode = "проверьте код доступа к службе усиления";
  const std::string missing = "укажите адрес и код доступа к службе усиления";
  const std::string base = crypto->URL();
  // In the long address the prefix has 18 characters, so 2049 - 18 letters make 2049 in total, one
  // over the limit. A code of blanks counts as missing, not as malformed. The code "a b" appears
  // with and without a token because it is refused in both modes.
  struct Case {
    std::string url, code, token, error;
  } cases[] = {
      {"http://127.0.0.1/enhance", "c", "", bad},
      {base + "?x=1", "c", "", bad},
      {base + "?", "c", "", bad},
      {"https://u:p@127.0.0.1/", "c", "", bad},
      {"https://u@127.0.0.1/", "c", "", bad},
      {base + "#f", "c", "", bad},
      {"https://127.0.0.1/a b", "c", "", bad},
      {"https://127.0.0.1/" + std::string(2049 - 18, 'a'), "c", "", bad},
      {"", "c", "", missing},
      {base, "  ", "", missing},
      {base, std::string(257, 'c'), "", badCode},
      {base, "a b", "", badCode},
      {base, "a b", std::string(ArchiveServer::kToken), badCode},
      {base, "код", "", badCode},
  };
  for (const auto& c : cases) {
    auto r = enhanceWithClient(kEnhanceCtx, *clientHolder, c.url, c.code, bes, c.token);
    ASSERT_FALSE(r) << c.url << " " << c.code;
    EXPECT_EQ(r.error().Text(), c.error) << c.url << " " << c.code;
  }
  // A token one character short, one of 64 capital letters and an empty one get the same answer.
  // Address and code are valid here, so the token alone causes the refusal.
  for (const auto& token : {std::string(ArchiveServer::kToken).substr(1), std::string(64, 'A'), std::string()}) {
    auto r = EnhanceAtVeltrin(kEnhanceCtx, *clientHolder, base, kCode, token, bes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "подключите архив на этом компьютере к серверу Veltrin");
  }
  // Address and code are valid again, so the refusal comes from reading the signature, which
  // happens before anything is sent.
  auto notCMS = enhanceWithClient(kEnhanceCtx, *clientHolder, base, kCode, "-----BEGIN CMS-----", "");
  ASSERT_FALSE(notCMS);
  EXPECT_EQ(notCMS.error().Text(), "не удалось прочитать отсоединённую подпись CMS");
  // Counted at the HTTP servers, not the services, so a request to another path would show up too.
  EXPECT_EQ(crypto->http().RequestCount(), 0u);
  EXPECT_EQ(lab->http().RequestCount(), 0u);
}

TEST(EnhanceRulesTest, AddressAndCode) {
  auto url = NormalizeEnhanceURL("  HTTPS://crypto.lab:8443/enhance  ");
  ASSERT_TRUE(url);
  // Surrounding blanks are dropped and the scheme is lowercased, while host, port and path stay as
  // given.
  EXPECT_EQ(*url, "https://crypto.lab:8443/enhance");
  // A blank address is a valid, empty setting at this level; enhanceWithClient is what refuses it
  // as missing.
  EXPECT_EQ(NormalizeEnhanceURL(" ").value(), "");
  // The prefix has 10 characters: 10 + 2038 = 2048 is accepted, and one more is refused on the
  // next line.
  EXPECT_TRUE(NormalizeEnhanceURL("https://h/" + std::string(2048 - 10, 'a')));
  EXPECT_FALSE(NormalizeEnhanceURL("https://h/" + std::string(2049 - 10, 'a')));
  // The input has 258 characters but 256 after trimming, so the limit applies to the trimmed code.
  // '~' and '!' are the last and first printable ASCII characters other than the space.
  EXPECT_EQ(NormalizeEnhanceAccessCode(" " + std::string(256, '~') + " ").value(), std::string(256, '~'));
  EXPECT_FALSE(NormalizeEnhanceAccessCode(std::string(257, '!')));
  // The limit is a parameter: 257 characters, too many for the direct service, pass under the
  // relay's larger limit, while 4097 do not.
  EXPECT_TRUE(normalizeAccessCode(std::string(257, '!'), kMaxRelayAccessCode));
  EXPECT_FALSE(normalizeAccessCode(std::string(4097, '!'), kMaxRelayAccessCode));
}

// Signing for the archive with remote enhancement: BES, online check,
// enhancement at the laboratory's relay, then the long check.
TEST_F(EnhanceTest, SigningChainThroughTheRelay) {
  const std::string besPath = (tree.work() / "chain.bes").string();
  ASSERT_TRUE(tree.provider->SignDetached(kEnhanceCtx, data, besPath, thumb));
  auto online = tree.provider->VerifyOnline(kEnhanceCtx, data, besPath);
  ASSERT_TRUE(online);
  // Fatal, because the chain goes on to enhancement only with a signature that passed the online
  // check.
  ASSERT_EQ(online->state, "valid");
  auto enhanced = Relay(Read(besPath));
  ASSERT_TRUE(enhanced) << enhanced.error().Text();
  // The provider verifies files, so the enhanced bytes are written out before the long check.
  const std::string sig = tree.Write("chain.sig", *enhanced);
  auto v = tree.provider->VerifyLong(kEnhanceCtx, data, sig);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->state, "valid");
}

}  // namespace
}  // namespace veltrin::signature
