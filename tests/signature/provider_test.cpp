/*
 * Drives the CryptoPro provider through signing, verification, status and certificate listing,
 * with a CspTree supplying temporary files, certificates and a tool whose answers can be scripted.
 * A test usually issues a certificate, writes a data file, optionally installs a JSON scenario,
 * calls the provider and compares the exact Russian text, the verdict and what is left on disk. A
 * scenario stays in force until the next one replaces it, so the order of Scenario calls matters
 * within a test. The ProviderRulesTest cases need no tool and check the path, thumbprint, time
 * stamp address and publishing rules directly.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include "core/files.hpp"
#include "signature/cms_detached.hpp"
#include "signature/csp_tree.hpp"

namespace veltrin::signature {
namespace {

using testing::CspTree;
namespace fs = std::filesystem;

// Carries no deadline, so calls made with it end only when the provider returns.
// FailedSigningLeavesNothing derives its timed contexts from it.
const Context kProviderCtx = Context::Background();

// Binary mode keeps DER bytes intact. A file that cannot be opened yields an empty string rather
// than an error, so callers see the failure in their next check: der[0] of an empty string reads
// as 0 and does not match 0x30.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// OpenSSL's own check of a detached DER signature against the tree's root.
bool OpenSSLAccepts(const CspTree& tree, const std::string& data, const std::string& der) {
  // This is the same anchor file that ChangedDataAndMissingAnchor removes, so the helper needs a
  // tree whose root is still in place.
  std::string rootPEM = ReadFile((tree.home() / "trusted" / "root.pem").string());
  // The memory BIO reads the string's own buffer without copying it, so rootPEM must outlive rb.
  // The same holds for data and db below.
  BIO* rb = BIO_new_mem_buf(rootPEM.data(), static_cast<int>(rootPEM.size()));
  X509* root = PEM_read_bio_X509(rb, nullptr, nullptr, nullptr);
  X509_STORE* store = X509_STORE_new();
  // The store takes its own reference to the certificate, which is why root is still freed
  // separately at the end.
  X509_STORE_add_cert(store, root);
  // d2i_CMS_ContentInfo moves the pointer it is given past the parsed bytes, so it gets a local
  // copy instead of the string's own pointer.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  BIO* db = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // Unparsable DER gives a null cms and short-circuits to false. No extra certificates are passed,
  // so the signer's must be inside the signature itself. The content comes from db because a
  // detached signature does not carry it, and CMS_BINARY keeps OpenSSL from translating line
  // endings before hashing.
  bool ok = cms && CMS_verify(cms, nullptr, store, db, nullptr, CMS_BINARY) == 1;
  CMS_ContentInfo_free(cms);
  BIO_free(db);
  X509_STORE_free(store);
  X509_free(root);
  BIO_free(rb);
  return ok;
}

// Builds the lower-case colon form of a thumbprint, for example "AB12" becomes "ab:12". It walks
// in steps of two, so the input must have an even number of characters.
std::string Colons(const std::string& thumb) {
  std::string out;
  for (std::size_t i = 0; i < thumb.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::tolower(thumb[i]));
    out += static_cast<char>(std::tolower(thumb[i + 1]));
  }
  return out;
}

// Follows one signature through the ordinary path: sign, inspect the published file, let OpenSSL
// judge it independently, then let the provider verify it both locally and online.
TEST(ProviderTest, SignsDetachedDERThatChecksPass) {
  CspTree tree;
  const std::string thumb = tree.Issue();
  const std::string data = tree.Write("scan.pdf", "%PDF-1.7 scan");
  const std::string sig = (tree.work() / "scan.pdf.sig").string();

  // The thumbprint goes in with colons and lower case, so signing succeeds only if it is
  // normalized before the certificate is looked up.
  auto signed_ = tree.provider->SignDetached(kProviderCtx, data, sig, Colons(thumb));
  ASSERT_TRUE(signed_) << signed_.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(sig.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must allow reading and
  // writing to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string der = ReadFile(sig);
  // DER for CMS begins with a SEQUENCE tag, 0x30. Base64 text of the same bytes would begin with
  // the letter M, 0x4D, so this tells the two encodings apart.
  EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  EXPECT_TRUE(OpenSSLAccepts(tree, "%PDF-1.7 scan", der));
  EXPECT_TRUE(DetachedDER(der));

  auto local = tree.provider->Verify(kProviderCtx, data, sig);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->state, "valid");
  EXPECT_EQ(local->message,
            "КриптоПро подтвердил подпись по локальным источникам доверия. Квалификация сертификата и "
            "исторический статус отдельно не оценивались.");
  auto online = tree.provider->VerifyOnline(kProviderCtx, data, sig);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->state, "valid");
  EXPECT_EQ(online->message,
            "КриптоПро подтвердил подпись. Квалификация сертификата и исторический статус отдельно не оценивались.");
  // Signing and checking may use temporary files, but nothing of them may remain once the calls
  // have returned.
  EXPECT_FALSE(tree.StagingLeft());
  // Pins the field order of the serialized verdict and also that chainError is absent when it is
  // false. ForcedOutcomesOfTheChecks covers the case where it appears.
  EXPECT_EQ(json::Marshal(*online).value(),
            R"({"state":"valid","provider":"КриптоПро CSP","message":")" + online->message + R"("})");
}

TEST(ProviderTest, Base64SignatureIsPublishedAsDER) {
  CspTree tree;
  const std::string thumb = tree.Issue();
  // The rule spells out the signing options in their exact order but not the data and signature
  // paths that come after them. A change to the options the provider passes has to be repeated
  // here and in the other scenarios.
  tree.Scenario(R"({"rules":[{"args":"-sign -detached -cadesbes -der -cert -strict -umy -1 -errchain -thumbprint )" +
                thumb + R"(","base64":true}]})");
  const std::string data = tree.Write("a.txt", "a");
  const std::string sig = (tree.work() / "a.sig").string();
  ASSERT_TRUE(tree.provider->SignDetached(kProviderCtx, data, sig, thumb));
  const std::string der = ReadFile(sig);
  // The tool answered in Base64, yet the published file must hold decoded DER, which OpenSSL then
  // accepts as a signature over "a".
  EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  EXPECT_TRUE(OpenSSLAccepts(tree, "a", der));
}

// The destination is examined before the tool runs: the old content survives and the call log
// shows no signing attempt. The error keeps its ErrExist identity beneath the Russian prefix, so
// callers can test for it without parsing text.
TEST(ProviderTest, ExistingDestinationStopsBeforeTheTool) {
  CspTree tree;
  const std::string thumb = tree.Issue();
  const std::string data = tree.Write("a.txt", "a");
  const std::string sig = tree.Write("a.sig", "keep me");
  auto s = tree.provider->SignDetached(kProviderCtx, data, sig, thumb);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "подготовка файла подписи: file already exists");
  EXPECT_TRUE(errors::Is(s.error(), errors::ErrExist));
  EXPECT_EQ(ReadFile(sig), "keep me");
  EXPECT_EQ(tree.CallLog().find("-sign"), std::string::npos);
  // A dangling link counts as occupied too.
  fs::create_symlink("/nonexistent", tree.work() / "link.sig");
  // A check that follows links would find nothing behind this one and take the name as free, so
  // the refusal depends on looking at the link itself.
  EXPECT_FALSE(tree.provider->SignDetached(kProviderCtx, data, (tree.work() / "link.sig").string(), thumb));
}

// Runs signing into one kind of failure after another and demands the same aftermath from each: an
// error, no signature at the destination and no staging files.
TEST(ProviderTest, FailedSigningLeavesNothing) {
  CspTree tree;
  const std::string thumb = tree.Issue();
  const std::string expired = tree.Issue({.cn = "old", .expired = true});
  const std::string noKey = tree.Issue({.cn = "nokey", .noKey = true});
  const std::string bes = "-sign -detached -cadesbes -der -cert -strict -umy -1 -errchain -thumbprint " + thumb;
  // An empty scenario stands for "{}", which leaves the tool to its own behaviour, so those rows
  // fail because of the thumbprint alone. The error field is only the expected beginning of the
  // text.
  struct Case {
    std::string scenario, thumbprint, error;
  } cases[] = {
      {"", noKey, "КриптоПро не смог подписать файл. Сертификат или связанный с ним ключ не найден. (код 0x2000012D)"},
      {"", expired, "КриптоПро не смог подписать файл (код 0x800B0101)"},
      {R"({"rules":[{"args":")" + bes + R"(","code":"0x20000135"}]})", thumb,
       "КриптоПро не смог подписать файл. КриптоПро не получил доступ к закрытому ключу. (код 0x20000135)"},
      {R"({"rules":[{"args":")" + bes + R"(","code":"0x00000000"}]})", thumb, "КриптоПро не создал файл подписи: "},
      {R"({"rules":[{"args":")" + bes + R"(","noCodeLine":true}]})", thumb,
       "КриптоПро не смог подписать файл (код процесса 0)"},
      // The tool's child keeps the output open far beyond the runner's drain
      // after exit, however late a loaded machine reports that exit.
      {R"({"rules":[{"args":")" + bes + R"(","holdMs":20000}]})", thumb, "запуск утилиты КриптоПро: "},
      {R"({"rules":[{"args":")" + bes + R"(","signatureText":"-----BEGIN CMS-----"}]})", thumb,
       "КриптоПро не создал отсоединённую подпись: не удалось прочитать отсоединённую подпись CMS"},
      {R"({"rules":[{"args":")" + bes + R"(","delayMs":3000}]})", thumb, "context deadline exceeded"},
      {"", "00", "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков"},
  };
  const std::string data = tree.Write("a.txt", "a");
  for (const auto& c : cases) {
    tree.Scenario(c.scenario.empty() ? "{}" : c.scenario);
    // The cases share one destination. A signature left by an earlier case would make the next one
    // stop with "file already exists" instead of its own error.
    const std::string sig = (tree.work() / "a.sig").string();
    const bool slow = c.scenario.find("delayMs") != std::string::npos;
    // The delayed case gets 1500 ms against a tool that waits 3000 ms, so the deadline must win.
    // The others get 60 seconds, well beyond the 20 seconds for which the output is held open, so
    // that case has to fail through the runner and not through this context.
    auto [ctx, cancel] =
        WithTimeout(kProviderCtx, slow ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(60000));
    auto s = tree.provider->SignDetached(ctx, data, sig, c.thumbprint);
    cancel();
    ASSERT_FALSE(s) << c.scenario;
    // A prefix is compared because some messages go on with details that belong to the particular
    // run, as after "КриптоПро не создал файл подписи: ".
    EXPECT_TRUE(s.error().Text().starts_with(c.error)) << s.error().Text();
    EXPECT_FALSE(fs::exists(sig)) << c.error;
    EXPECT_FALSE(tree.StagingLeft()) << c.error;
  }
}

TEST(ProviderTest, RefusedSigningSaysWhatTheCodeMeansAndWhatToDo) {
  // Each code the failure table explains, the missing key container, and
  // the rest: the clerk reads the meaning, what to do and the code to pass
  // on; the error's own text is the tool runner's.
  CspTree tree;
  const std::string thumb = tree.Issue();
  const std::string bes = "-sign -detached -cadesbes -der -cert -strict -umy -1 -errchain -thumbprint " + thumb;
  const std::string head = "КриптоПро не смог подписать файл";
  // The advice sentences are shared between codes with the same meaning: 0x2000012D, 0x200001F7
  // and 0x2000025A, for instance, lead to the same hint. The support sentence closes every message
  // in the table, including those for codes without an explanation.
  const std::string notFound =
      "Выберите сертификат из списка или проверьте отпечаток: сертификат должен быть установлен в личное хранилище "
      "этого пользователя вместе с закрытым ключом. ";
  const std::string noProvider = "Проверьте, что КриптоПро CSP установлен полностью и его лицензия действует. ";
  const std::string noAccess =
      "Подключите носитель ключа и введите верный PIN-код; не отменяйте запрос КриптоПро, пока подпись не создана. ";
  const std::string support = "Если ошибка повторится, сообщите администратору код из этого сообщения.";
  // The expected text is compared in full, not as a prefix. An unexplained code such as 0x80070057
  // gets only the head, the code and the support sentence, while a run without a code line shows
  // the process exit code instead.
  struct Case {
    std::string code;  // "" for a tool that printed no code line
    std::string shown;
  } cases[] = {
      {"0x80090016",
       head +
           ": контейнер закрытого ключа не найден или недоступен (код 0x80090016). Подключите носитель с закрытым "
           "ключом (токен или флеш-накопитель) и проверьте в КриптоПро CSP, что контейнер ключа виден этому "
           "пользователю и сертификат связан с ним. " +
           support},
      {"0x2000012D", head + ". Сертификат или связанный с ним ключ не найден. (код 0x2000012D). " + notFound + support},
      {"0x200001F7", head + ". Сертификат или связанный с ним ключ не найден. (код 0x200001F7). " + notFound + support},
      {"0x2000025A", head + ". Сертификат или связанный с ним ключ не найден. (код 0x2000025A). " + notFound + support},
      {"0x20000133",
       head +
           ". КриптоПро не подтвердил цепочку доверия сертификата. Проверьте доверие к удостоверяющему центру и "
           "доступность его служб. (код 0x20000133). " +
           support},
      {"0x20000134", head + ". Алгоритм или криптопровайдер недоступен. (код 0x20000134). " + noProvider + support},
      {"0x200001F6", head + ". Алгоритм или криптопровайдер недоступен. (код 0x200001F6). " + noProvider + support},
      {"0x20000135", head + ". КриптоПро не получил доступ к закрытому ключу. (код 0x20000135). " + noAccess + support},
      {"0x20000136", head + ". КриптоПро не получил доступ к закрытому ключу. (код 0x20000136). " + noAccess + support},
      {"0x80070057", head + " (код 0x80070057). " + support},
      {"", head + " (код процесса 0). " + support},
  };
  const std::string data = tree.Write("a.txt", "a");
  const std::string sig = (tree.work() / "a.sig").string();
  // Collects the messages as a Markdown table, so the wording can be read in one place in the test
  // output. It takes no part in the checks.
  std::string table = "| code | shown to the clerk |\n|---|---|\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Produces either "noCodeLine":true or a code field after the args, for example
    // {"rules":[{"args":"-sign ...","code":"0x80070057"}]}.
    tree.Scenario(R"({"rules":[{"args":")" + bes + "\"," +
                  (c.code.empty() ? R"("noCodeLine":true)" : R"("code":")" + c.code + "\"") + "}]}");
    auto s = tree.provider->SignDetached(kProviderCtx, data, sig, thumb);
    ASSERT_FALSE(s);
    // UserText is the full wording with advice, whereas Text below is only searched for the code.
    // The two are checked separately because the advice need not appear in Text.
    EXPECT_EQ(errors::UserText(s.error()), c.shown);
    // The code is kept for support, in the text the log gets as well.
    EXPECT_NE(s.error().Text().find(c.code.empty() ? "(код процесса 0)" : "(код " + c.code + ")"), std::string::npos)
        << s.error().Text();
    EXPECT_FALSE(fs::exists(sig));
    table +=
        "| " + (c.code.empty() ? std::string("no code line") : c.code) + " | " + errors::UserText(s.error()) + " |\n";
  }
  std::cout << table;
}

// Covers long signatures from a successful stamp to the refusals: no address, an authority that no
// longer answers, a signature that fails its own confirmation, and a plain signature offered as a
// long one.
TEST(ProviderTest, LongSignatureWithLoopbackAuthority) {
  CspTree tree;
  const std::string thumb = tree.Issue();
  auto tsa = csp::TimeStampAuthority::FromHome(tree.home().string());
  ASSERT_TRUE(tsa);
  // Port 0 lets the system pick a free port, so parallel runs do not collide. The real address is
  // then read through URL().
  auto server = csp::TsaServer::Start(*tsa, "127.0.0.1:0");
  ASSERT_TRUE(server);
  const std::string data = tree.Write("a.txt", "long");
  const std::string sig = (tree.work() / "a.sig").string();

  // The spaces around the address must be trimmed before it reaches the tool.
  auto s = tree.provider->SignLong(kProviderCtx, data, sig, thumb, " " + (*server)->URL() + " ");
  ASSERT_TRUE(s) << s.error().Text();
  // Read before VerifyLong, so the single request belongs to signing.
  EXPECT_EQ((*server)->Requests(), 1u);
  auto v = tree.provider->VerifyLong(kProviderCtx, data, sig);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->state, "valid");
  EXPECT_EQ(v->message,
            "КриптоПро подтвердил подпись CAdES-X Long Type 1. Квалификация сертификата отдельно не оценивалась.");

  // An address made only of spaces normalizes to an empty one, which SignLong refuses with a hint
  // to fill in the setting.
  auto none = tree.provider->SignLong(kProviderCtx, data, (tree.work() / "b.sig").string(), thumb, "  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "укажите адрес службы меток времени в настройках электронного архива");

  // The address is taken while the server is still running and then used after Stop, when nothing
  // answers there.
  const std::string url = (*server)->URL();
  (*server)->Stop();
  auto silent = tree.provider->SignLong(kProviderCtx, data, (tree.work() / "c.sig").string(), thumb, url);
  ASSERT_FALSE(silent);
  // Only the start of the code is compared, since the test does not fix which one the tool reports
  // for an unreachable authority.
  EXPECT_TRUE(silent.error().Text().starts_with("КриптоПро не смог подписать файл (код 0x")) << silent.error().Text();
  EXPECT_FALSE(fs::exists(tree.work() / "c.sig"));
  EXPECT_FALSE(tree.StagingLeft());
  // A long signature the tool cannot confirm is not published.
  tree.Scenario(R"({"rules":[{"args":"-sign -detached -xlongtype1 -cadestsa http://127.0.0.1:9/ -stampchaincheck )"
                R"(-cert -strict -umy -1 -errchain -thumbprint )" +
                thumb +
                R"(","code":"0x00000000",)"
                R"("signatureText":"MAA="},)"
                R"({"args":"-verify -detached -verall -xlongtype1","code":"0x200001F9"},)"
                R"({"args":"-verify -detached -verall -nochain -nocades -nonet","code":"0x00000000"}]})");
  // The address has to equal the one after -cadestsa in the scenario, or the signing rule would
  // not describe this call.
  auto unconfirmed =
      tree.provider->SignLong(kProviderCtx, data, (tree.work() / "e.sig").string(), thumb, "http://127.0.0.1:9/");
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().Text(), "КриптоПро не подтвердил подпись CAdES-X Long Type 1 (код 0x200001F9)");
  EXPECT_FALSE(fs::exists(tree.work() / "e.sig"));
  EXPECT_FALSE(tree.StagingLeft());
  // Clears the forced answers so that the following signature is produced and checked normally.
  tree.Scenario("{}");
  // A BES signature is not a long one.
  ASSERT_TRUE(tree.provider->SignDetached(kProviderCtx, data, (tree.work() / "d.sig").string(), thumb));
  auto bes = tree.provider->VerifyLong(kProviderCtx, data, (tree.work() / "d.sig").string());
  ASSERT_TRUE(bes);
  // The signature itself is intact, so the verdict is "error" for a missing long form rather than
  // "invalid". The third group of ForcedOutcomesOfTheChecks pins the same distinction with
  // scripted codes.
  EXPECT_EQ(bes->state, "error");
  EXPECT_EQ(bes->message, "КриптоПро не подтвердил подпись CAdES-X Long Type 1 (код 0x200001F9)");
}

TEST(ProviderTest, ChangedDataAndMissingAnchor) {
  CspTree tree;
  const std::string thumb = tree.Issue();
  const std::string data = tree.Write("a.txt", "original");
  const std::string sig = (tree.work() / "a.sig").string();
  ASSERT_TRUE(tree.provider->SignDetached(kProviderCtx, data, sig, thumb));

  // Rewrites the file under the same path, so data and sig still name a pair but the bytes no
  // longer match.
  tree.Write("a.txt", "changed");
  auto changed = tree.provider->Verify(kProviderCtx, data, sig);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->state, "invalid");
  EXPECT_EQ(changed->message,
            "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.");

  // The original bytes go back first, leaving the missing root as the only difference from a valid
  // signature.
  tree.Write("a.txt", "original");
  fs::remove(tree.home() / "trusted" / "root.pem");
  auto local = tree.provider->Verify(kProviderCtx, data, sig);
  ASSERT_TRUE(local);
  // Integrity is confirmed without trust. The local and online checks share this state, but their
  // messages differ: one speaks of local data, the other of the certificate chain.
  EXPECT_EQ(local->state, "integrity_only");
  EXPECT_EQ(local->message,
            "Подпись соответствует файлу. КриптоПро не подтвердил доверие к подписи по локальным данным.");
  auto online = tree.provider->VerifyOnline(kProviderCtx, data, sig);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->state, "integrity_only");
  EXPECT_EQ(online->message, "Подпись соответствует файлу. КриптоПро не подтвердил цепочку доверия сертификата.");
}

// Scripts the codes of the checks and pins how they combine into a verdict. The first rule answers
// the main check and a second one, where present, the integrity check that follows a possible
// trust failure. For example, 0x800B010C followed by 0x00000000 gives "integrity_only", but
// followed by 0x12345678 it gives "error" with the first code in the message.
TEST(ProviderTest, ForcedOutcomesOfTheChecks) {
  const std::string online = "-verify -detached -verall -errchain";
  const std::string local = "-verify -detached -verall -errchain -nonet";
  // Leaves out the chain, CAdES and network parts, so its answer concerns only whether the
  // signature matches the file.
  const std::string integrity = "-verify -detached -verall -nochain -nocades -nonet";
  const std::string longArgs = "-verify -detached -verall -xlongtype1";
  auto rule = [](const std::string& args, const std::string& code) {
    return R"({"args":")" + args + R"(","code":")" + code + R"("})";
  };
  enum Method { kVerify, kOnline, kLong };
  // chainError is expected only where the main check failed on trust and the follow-up settled
  // nothing. It stays false for VerifyLong, even with the chain code 0x20000133.
  struct Case {
    Method method;
    std::vector<std::string> rules;
    std::string state, message;
    bool chainError = false;
  } cases[] = {
      {kOnline,
       {rule(online, "0x80091004")},
       "invalid",
       "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла."},
      {kOnline,
       {rule(online, "0x800B010C"), rule(integrity, "0x00000000")},
       "integrity_only",
       "Подпись соответствует файлу. КриптоПро не подтвердил цепочку доверия сертификата."},
      {kOnline,
       {rule(online, "0x800B010C"), rule(integrity, "0x12345678")},
       "error",
       "КриптоПро не смог проверить подпись (код 0x800B010C)",
       true},
      {kVerify,
       {rule(local, "0x20000133"), rule(integrity, "0x80091007")},
       "invalid",
       "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла."},
      {kVerify,
       {rule(local, "0x20000133"), rule(integrity, "0x200001F9")},
       "invalid",
       "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла."},
      {kVerify,
       {rule(local, "0x20000133"), rule(integrity, "0x80092013")},
       "error",
       "КриптоПро не смог проверить подпись. КриптоПро не подтвердил цепочку доверия по локальным данным. (код "
       "0x20000133)",
       true},
      {kVerify,
       {rule(local, "0x20000135")},
       "error",
       "КриптоПро не смог проверить подпись. КриптоПро не получил доступ к закрытому ключу. (код 0x20000135)"},
      {kVerify,
       {R"({"args":")" + local + R"(","noCodeLine":true,"exit":3})"},
       "error",
       "КриптоПро не смог проверить подпись (код процесса 3)"},
      {kLong,
       {rule(longArgs, "0x200001F9"), rule(integrity, "0x200001F9")},
       "invalid",
       "КриптоПро обнаружил некорректный файл, подпись или штамп времени (код 0x200001F9)"},
      {kLong,
       {rule(longArgs, "0x200001F9"), rule(integrity, "0x00000000")},
       "error",
       "КриптоПро не подтвердил подпись CAdES-X Long Type 1 (код 0x200001F9)"},
      {kLong,
       {rule(longArgs, "0x8009310B")},
       "invalid",
       "КриптоПро обнаружил некорректный файл, подпись или штамп времени (код 0x8009310B)"},
      {kLong,
       {rule(longArgs, "0x20000133")},
       "error",
       "КриптоПро не подтвердил подпись CAdES-X Long Type 1. КриптоПро не подтвердил цепочку доверия сертификата. "
       "Проверьте доверие к удостоверяющему центру и доступность его служб. (код 0x20000133)"},
  };
  CspTree tree;
  const std::string data = tree.Write("a.txt", "a");
  // One byte is enough to pass the size check. The content does not matter here because the
  // verdicts come from the scripted codes.
  const std::string sig = tree.Write("a.sig", "0");
  for (const auto& c : cases) {
    std::string rules;
    // Joins the rules with commas and no leading one, so two rules become {...},{...} inside the
    // array.
    for (const auto& r : c.rules) rules += (rules.empty() ? "" : ",") + r;
    tree.Scenario(R"({"rules":[)" + rules + "]}");
    auto v = c.method == kVerify   ? tree.provider->Verify(kProviderCtx, data, sig)
             : c.method == kOnline ? tree.provider->VerifyOnline(kProviderCtx, data, sig)
                                   : tree.provider->VerifyLong(kProviderCtx, data, sig);
    ASSERT_TRUE(v) << rules;
    EXPECT_EQ(v->state, c.state) << rules;
    EXPECT_EQ(v->message, c.message) << rules;
    EXPECT_EQ(v->chainError, c.chainError) << rules;
    if (c.chainError) {
      // When set, chainError is the last field of the JSON.
      EXPECT_TRUE(json::Marshal(*v).value().ends_with(R"(,"chainError":true})"));
    }
  }
  // A run error is passed on unchanged.
  tree.Scenario(R"({"rules":[{"args":")" + local + R"(","outputBytes":300000}]})");
  auto tooLong = tree.provider->Verify(kProviderCtx, data, sig);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(errors::Is(tooLong.error(), ErrToolOutputTooLong));
}

TEST(ProviderTest, CheckedFiles) {
  CspTree tree;
  const std::string data = tree.Write("a.txt", "");
  const std::string empty = tree.Write("empty.sig", "");
  // One byte over the limit. Together with the empty file this marks both ends of the accepted
  // size range.
  const std::string big = tree.Write("big.sig", std::string(kMaxSignatureFile + 1, '0'));
  auto v = tree.provider->Verify(kProviderCtx, data, empty);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "чтение файла подписи: неподдерживаемый размер файла подписи");
  v = tree.provider->VerifyOnline(kProviderCtx, data, big);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Text(), "чтение файла подписи: неподдерживаемый размер файла подписи");
  // Both files are unusable here, and the error names the data, so the data path is examined
  // before the signature.
  v = tree.provider->VerifyLong(kProviderCtx, (tree.work() / "missing").string(), empty);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Text().starts_with("чтение подписанных данных: lstat ")) << v.error().Text();
  EXPECT_TRUE(errors::Is(v.error(), errors::ErrNotExist));
  // An empty data file is checked (here: a garbage signature of exactly 16 MiB).
  fs::resize_file(big, kMaxSignatureFile);
  v = tree.provider->Verify(kProviderCtx, data, big);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->state, "invalid");
}

// Without the tool, checks return a verdict of "unavailable" while signing and certificate listing
// return an error. Both carry the same text as Status.
TEST(ProviderTest, WithoutTheTool) {
  CspTree tree(false);
  auto status = tree.provider->Status();
  EXPECT_FALSE(status.available);
  EXPECT_EQ(json::Marshal(status).value(),
            R"({"available":false,"name":"КриптоПро CSP","message":"Установите КриптоПро CSP с утилитой cryptcp и )"
            R"(КриптоПро ЭЦП Runtime."})");
  const std::string data = tree.Write("a.txt", "a");
  // The signature path does not exist, yet no file error appears: availability is decided before
  // the files are opened.
  for (auto check : {&cryptoPro::Verify, &cryptoPro::VerifyOnline, &cryptoPro::VerifyLong}) {
    auto v = ((*tree.provider).*check)(kProviderCtx, data, "/nonexistent");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->state, "unavailable");
    EXPECT_EQ(v->message, status.message);
  }
  // Forty hex digits form a well-formed thumbprint, so the error cannot come from its format.
  auto s = tree.provider->SignDetached(kProviderCtx, data, (tree.work() / "a.sig").string(), std::string(40, 'A'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), status.message);
  auto certs = tree.provider->Certificates(kProviderCtx);
  ASSERT_FALSE(certs);
  EXPECT_EQ(certs.error().Text(), status.message);

  CspTree installed;
  auto found = installed.provider->Status();
  EXPECT_TRUE(found.available);
  EXPECT_EQ(found.message,
            "Найдена локальная утилита КриптоПро. Для подписания нужен сертификат с доступным закрытым ключом.");
}

// Guards the other tests: if the tool accepted arbitrary arguments, a wrong command line in the
// provider would go unnoticed.
TEST(ProviderTest, StandInRefusesOtherArgumentLists) {
  CspTree tree;
  const std::string tool = (tree.programs() / "Crypto Pro" / "CSP" / "cryptcp.exe").string();
  const std::string data = tree.Write("a.txt", "a");
  // The lists come close to real calls but differ in one respect or more: options missing or in
  // another order, a path too many, or a signing call without -der.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"-sign"},
      {"-verify", "-detached", "-verall", "-nonet", "-errchain", data, data},
      {"-verify", "-detached", "-verall", "-errchain", data, data, data},
      {"-sign", "-detached", "-cadesbes", "-cert", "-strict", "-umy", "-1", "-errchain", "-thumbprint", "00", data,
       data + ".sig"},
  };
  for (const auto& args : lists) {
    auto r = runCryptCP(kProviderCtx, tool, args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exitCode, 1);
    EXPECT_TRUE(r->reportedCode);
    EXPECT_NE(r->code, 0u);
    EXPECT_FALSE(r->invalid());
    EXPECT_FALSE(r->mayBeTrustFailure());
    // The code is printed as eight upper-case hex digits with leading zeros, the form used in the
    // expected messages throughout these tests.
    EXPECT_EQ(failure(*r, "x", true).Text(), fmt::format("x (код 0x{:08X})", r->code));
  }
  EXPECT_FALSE(fs::exists(data + ".sig"));
}

// A limit of 0 turns the size rule off, so an empty file passes. With any other limit the file
// must hold at least one byte and at most that many: "abc" passes with 3 and fails with 2.
TEST(ProviderRulesTest, RegularFile) {
  fakes::TempDir dir;
  const std::string file = dir.WriteFile("f", "abc");
  fs::create_symlink(file, dir.path() / "link");
  ::mkfifo((dir.path() / "fifo").c_str(), 0600);
  struct Case {
    std::string name;
    uint64_t limit;
    std::string error;  // "" when accepted
  } cases[] = {
      {file, 0, ""},
      {file, 3, ""},
      {file, 2, "неподдерживаемый размер файла подписи"},
      {dir.WriteFile("empty", ""), 0, ""},
      {(dir.path() / "empty").string(), 5, "неподдерживаемый размер файла подписи"},
      {" \t", 0, "путь к файлу пуст"},
      {(dir.path() / "link").string(), 0, "ожидается обычный файл"},
      {dir.path().string(), 0, "ожидается обычный файл"},
      {(dir.path() / "fifo").string(), 0, "ожидается обычный файл"},
      {(dir.path() / "none").string(), 0, "lstat " + (dir.path() / "none").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = regularFile(c.name, c.limit);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // The working directory belongs to the whole process, so it is restored before the assertion,
  // which would otherwise leave the test early and strand later ones in a deleted folder.
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // No folder "sub" exists, so the path must be shortened as text before the file is examined. The
  // result is absolute.
  auto rel = regularFile("./sub/../f", 0);
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, file);
}

TEST(ProviderRulesTest, Thumbprint) {
  const std::string digits = "0123456789abcdef0123456789abcdef01234567";
  std::string paired, hyphened;
  // Puts a separator before each pair except the first, giving "01 23 45" and "01-23-45".
  for (std::size_t i = 0; i < 40; i += 2) {
    paired += (i ? " " : "") + digits.substr(i, 2);
    hyphened += (i ? "-" : "") + digits.substr(i, 2);
  }
  // As a certificate's property dialog copies it: a left-to-right mark in
  // front, no-break and narrow no-break spaces between the pairs; other
  // invisible format characters (zero width space, BOM, soft hyphen) too.
  std::string copied = "\u200e";
  // Alternates the two spaces: the pair at 2 follows a no-break space, the pair at 4 a narrow one,
  // and so on.
  for (std::size_t i = 0; i < 40; i += 2) copied += (i ? (i % 4 ? "\u00a0" : "\u202f") : "") + digits.substr(i, 2);
  const std::string invisible =
      "\ufeff" + digits.substr(0, 10) + "\u200b" + digits.substr(10, 10) + "\u00ad" + digits.substr(20) + "\u2069";
  for (const auto& ok :
       {digits, paired, hyphened, " " + Colons("0123456789ABCDEF0123456789ABCDEF01234567") + "\n", copied, invisible}) {
    auto t = NormalizeThumbprint(ok);
    ASSERT_TRUE(t) << ok;
    EXPECT_EQ(*t, "0123456789ABCDEF0123456789ABCDEF01234567");
  }
  // Most of these swap one digit for something else, leaving 39 valid ones. The last shows that an
  // invisible mark is dropped and not counted as the fortieth character.
  for (const auto& bad : {digits.substr(1), digits + "0", digits.substr(1) + "g", std::string(), digits.substr(1) + ".",
                          // Look-alike letters stay letters, not digits.
                          digits.substr(1) + "\u0430", digits.substr(1) + "\uff10", "\u200e" + digits.substr(1)}) {
    auto t = NormalizeThumbprint(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().Text(), "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков");
  }
}

// An empty address is accepted and stays empty, leaving SignLong to refuse it. Outer spaces are
// trimmed but inner ones refused, the scheme is lower-cased, and non-ASCII path characters are
// percent-encoded as UTF-8, so "м" becomes %D0%BC.
TEST(ProviderRulesTest, TimeStampAddress) {
  struct Case {
    std::string in, out;  // out "!" when refused
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {" http://tsa.example/tsp ", "http://tsa.example/tsp"},
      {"HTTPS://tsa.example:8443/x?policy=1", "https://tsa.example:8443/x?policy=1"},
      {"http://tsa.example/метка", "http://tsa.example/%D0%BC%D0%B5%D1%82%D0%BA%D0%B0"},
      {"http://tsa.example/#frag", "!"},
      {"http://user:pw@tsa.example/", "!"},
      {"http://user@tsa.example/", "!"},
      {"ftp://tsa.example/", "!"},
      {"http://tsa example/", "!"},
      {"http://tsa.example/a b", "!"},
      {"http:tsa.example", "!"},
      {"http:///path", "!"},
      {"tsa.example", "!"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeTSAURL(c.in);
    if (c.out == "!") {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), "укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(ProviderRulesTest, PublishedSignatureIsExclusive) {
  fakes::TempDir dir;
  const std::string src = dir.WriteFile("src", "sig");
  const std::string dst = (dir.path() / "dst").string();
  ASSERT_TRUE(publishSignature(src, dst));
  struct stat st {};
  // lstat describes the destination itself, so a link in its place would not pass for the
  // published file.
  ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second attempt must fail on creation instead of overwriting, even though the source is the
  // same.
  auto again = publishSignature(src, dst);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errors::ErrExist));
  EXPECT_TRUE(fs::exists(dst));  // a failed creation removes nothing
  // The link's target does not exist. Creation that followed the link would succeed and leave a
  // file there, which the last check rules out.
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  EXPECT_FALSE(publishSignature(src, (dir.path() / "link").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

}  // namespace
}  // namespace veltrin::signature
