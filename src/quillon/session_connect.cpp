/*
 * Turns the web application's "connect" message into a checked Session. connectSession runs in two
 * stages. It first works offline on the message alone, passing the version gate, fixing the
 * laboratory address, building both header sets and decoding the connection code. It then builds
 * the Session and uses it for the network checks: handshake, FGIS account, laboratory lookup. The
 * first failure ends the run, so a caller gets a session only after findCompany has stored the
 * showcase id and company under the session's mutex. FGIS object replies pass through
 * validFGISObject before their contents are used.
 */
#include "quillon/session_connect.hpp"

#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <charconv>

#include "core/base64.hpp"
#include "core/sentence.hpp"
#include "core/text.hpp"
#include "core/scope_guard.hpp"
#include "quillon/url_text.hpp"

namespace veltrin::quillon {

namespace {

// Accepts a path whose last segment is "api", with at most one slash after it: "/api" and
// "/lab/v1/api/" match, "/lab/api/v2" and "/api//" do not. The static is compiled on the first
// call and then shared.
const RE2& apiPathPattern() {
  static const RE2 re("^/(?:[A-Za-z0-9_-]+/)*api/?$");
  return re;
}

// One to nineteen digits without a leading zero: "7" matches, "0" and "007" do not. A matching id
// can be appended to a request path as it is, because it holds no slash, dot or escape.
const RE2& positiveIDPattern() {
  static const RE2 re("^[1-9][0-9]{0,18}$");
  return re;
}

bool hasMarkup(std::string_view s) {
  // The explicit length 5 keeps the NUL in the set; built from the bare literal, the view would
  // stop before it.
  return s.find_first_of(std::string_view("<>\r\n\0", 5)) != std::string_view::npos;
}

}  // namespace

// Checks the whole name first, so a name is either fully recased or returned untouched. Recasing
// also lowers capitals inside a word: "TokenID" becomes "Tokenid", "lkId" becomes "Lkid" and "UID"
// becomes "Uid".
std::string canonicalHeaderName(std::string_view name) {
  for (char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper) c = text::ToLowerASCII(c);
    // A hyphen makes the next character start a new word, as in "x-api" to "X-Api".
    upper = c == '-';
  }
  return out;
}

Result<std::string> normalizeVeltrinAPI(std::string_view address, const std::vector<std::string>& extraOrigins) {
  const auto bad = [] { return Fail("некорректный адрес сервера Veltrin"); };
  auto parsed = boost::urls::parse_uri(trimSpace(address));
  // The result is a base that routes are appended to, which a query or fragment would break.
  if (!parsed || !parsed->has_authority() || parsed->has_userinfo() || parsed->has_query() || parsed->has_fragment()) {
    return bad();
  }
  // Escapes in the path would let it read differently from what is checked.
  std::string_view path = parsed->encoded_path();
  if (path.find('%') != std::string_view::npos) return bad();
  if (!RE2::FullMatch(re2::StringPiece(path.data(), path.size()), apiPathPattern())) return bad();
  // Only the scheme is lowered here; host, port and path keep their spelling. The same origin
  // string is checked against the allowed ones and then starts the result, so the address checked
  // is the address used.
  std::string origin = text::ToLowerASCII(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
  if (!allowedOrigin(origin, extraOrigins)) return bad();
  while (path.ends_with('/')) path.remove_suffix(1);
  // The trailing slash is stripped and put back, so "/lab/api" and "/lab/api/" give the same base.
  return origin + std::string(path) + "/";
}

// Decodes base64, then JSON, then picks one entry of lk.orgs. The pointers root, lk and org all
// point into `decoded`, so they are valid only inside this function.
Result<sessionOrg> sessionOrganization(std::string_view code, std::string_view selection) {
  const auto bad = [] { return Fail("некорректный код подключения ФГИС"); };
  std::string_view trimmed = trimSpace(code);
  auto bytes = base64::Decode(trimmed, base64::Encoding::Std, {.skipLineBreaks = true});
  if (!bytes) return bad();
  auto decoded = decodeJSON(*bytes);
  if (!decoded) return bad();
  const Message* root = asObject(&*decoded);
  if (!root) return bad();

  const Message* lk = asObject(memberOf(*root, "lk"));
  const json::Array* orgs = lk ? asArray(memberOf(*lk, "orgs")) : nullptr;
  const Message* org = nullptr;
  if (orgs) {
    // With a selection, exactly one entry must carry that id; a second match is refused even if it
    // is identical. Without one, the first entry is taken.
    if (!selection.empty()) {
      for (const auto& item : *orgs) {
        const Message* candidate = asObject(&item);
        if (!candidate || headerValue(memberOf(*candidate, "id")) != selection) continue;
        if (org) return Fail("организация во ФГИС определена неоднозначно");
        org = candidate;
      }
    } else if (!orgs->empty()) {
      org = asObject(&orgs->front());
    }
  }

  sessionOrg out;
  out.key = headerValue(memberOf(*root, "key"));
  out.accountID = lk ? headerValue(memberOf(*lk, "id")) : "";
  std::string name, number, id;
  if (org) {
    name = sessionText(memberOf(*org, "name"));
    number = sessionText(memberOf(*org, "documentNumber"));
    id = headerValue(memberOf(*org, "id"));
  }
  // An organisation that was not found leaves name, number and id empty, so that case also ends
  // here.
  if (out.key.empty() || out.accountID.empty() || name.empty() || number.empty() || id.empty()) {
    return Fail("в коде подключения отсутствуют данные выбранной лаборатории ФГИС");
  }
  // The limits count bytes, not letters: a Cyrillic name in UTF-8 takes two bytes a letter, so
  // 2048 allows about 1024 letters.
  if (name.size() > 2048 || number.size() > 128 || hasMarkup(name) || hasMarkup(number)) {
    return Fail("в коде подключения повреждены данные выбранной лаборатории");
  }
  // Copied, because `org` points into the decoded tree, which is destroyed on return.
  out.organization = *org;
  return out;
}

bool validFGISObject(const Message* reply) {
  if (!reply || reply->empty()) return false;
  if (asBool(memberOf(*reply, "ok")) == false || asBool(memberOf(*reply, "success")) == false) return false;
  if (const json::Value* error = memberOf(*reply, "error")) {
    // An "error" member that is false, null or an empty text does not count as a failure.
    bool harmless = asBool(error) == false || isNull(error) || (asString(error) && asString(error)->empty());
    if (!harmless) return false;
  }
  std::string status = text::ToLowerASCII(sessionText(memberOf(*reply, "status")));
  if (status == "fail" || status == "error" || status == "failed") return false;
  int64_t code = 0;
  auto [ptr, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
  // The whole status must be a number for this test: "404" is refused, "200" passes, and "404 x"
  // is not treated as a number because parsing stops before the end.
  if (!status.empty() && ec == std::errc() && ptr == status.data() + status.size() && code >= 400) return false;
  // A status too large for a number is an error status all the same.
  if (ec == std::errc::result_out_of_range && !status.starts_with('-')) return false;
  return true;
}

// Searches the showcases by registration number, then confirms the hit by fetching its company
// card. A failure at either step leaves the stored id and company as they were.
Status Session::findCompany(const Context& ctx) {
  std::string regNumber = sessionText(memberOf(Organization, "documentNumber"));
  auto body = objectValue({{"columns", arrayValue({objectValue({{"name", textValue("regNumber")},
                                                                {"search", textValue(regNumber)},
                                                                {"type", intValue(0)}})})}});
  Message reply;
  if (auto s = FGIS(ctx, "POST", "api/v1/ral/common/showcases/get", &body, intoMessage(reply)); !s) {
    return Fail(errors::Wrap(s.error(), "поиск лаборатории во ФГИС"));
  }
  if (!validFGISObject(&reply)) return Fail("ФГИС не подтвердила перечень лабораторий");
  std::string wanted = text::FoldCase(regNumber);
  std::string found;
  if (const json::Array* items = asArray(memberOf(reply, "items"))) {
    for (const auto& item : *items) {
      const Message* row = asObject(&item);
      std::string rowNumber = row ? sessionText(memberOf(*row, "regNumber")) : "";
      // Numbers are compared with case folded. A row without a number is not skipped here and is
      // judged by its id alone; a row that is not an object has an empty id and drops out at the
      // pattern below.
      if (!rowNumber.empty() && text::FoldCase(rowNumber) != wanted) continue;
      std::string id = row ? sessionText(memberOf(*row, "id")) : "";
      if (!RE2::FullMatch(id, positiveIDPattern())) continue;
      if (found.empty()) {
        found = id;
      } else if (found != id) {
        // Repeated rows with the same id are fine; two different ids are ambiguous, and guessing
        // could bind the session to another laboratory.
        return Fail("ФГИС вернула несколько лабораторий с этим реестровым номером");
      }
    }
  }
  if (found.empty()) return Fail("лаборатория не найдена в реестре ФГИС");
  auto company = companyDetailsOf(ctx, found);
  if (!company) return Fail(company.error());
  // Locked only after both requests have finished, so other threads reading the session do not
  // wait on the network. The two fields change under one lock.
  MutexLock lock(stateMu_);
  showcaseID_ = std::move(found);
  company_ = std::move(*company);
  return {};
}

// Relies on findCompany having succeeded, since the showcase id is empty until then.
Result<Message> Session::companyDetails(const Context& ctx) { return companyDetailsOf(ctx, ShowcaseID()); }

// The id is a parameter because findCompany checks a candidate before storing it.
Result<Message> Session::companyDetailsOf(const Context& ctx, const std::string& showcaseID) {
  Message reply;
  if (auto s = FGIS(ctx, "GET", "api/v1/ral/common/companies/" + showcaseID, nullptr, intoMessage(reply)); !s) {
    return Fail(errors::Wrap(s.error(), "проверка карточки лаборатории"));
  }
  // The card must repeat the requested id, so a reply about another laboratory is refused.
  if (!validFGISObject(&reply) || sessionText(memberOf(reply, "id")) != showcaseID) {
    return Fail("ФГИС не подтвердила карточку выбранной лаборатории");
  }
  return reply;
}

Result<std::shared_ptr<Session>> connectSession(const Context& ctx, const Message& msg, const BridgeConfig& config,
                                                std::optional<net::Client> client) {
  // Version gate.
  std::string version = sessionText(memberOf(msg, "version"));
  // The format is checked before the versions are compared. The minimum version itself passes, as
  // the comparison is strict.
  if (!validVersion(version) || sessionVersion(version) < sessionVersion(minimumWebVersion)) {
    return Fail("необходимо обновить клиент Veltrin");
  }

  // Laboratory API address.
  auto api = normalizeVeltrinAPI(sessionText(memberOf(msg, "api")), config.AllowedOrigins);
  if (!api) return Fail(api.error());

  // Laboratory header set.
  const Message* head = asObject(memberOf(msg, "head"));
  auto headText = [&](std::string_view name) { return head ? headerValue(memberOf(*head, name)) : std::string(); };
  std::string auth = headText("auth");
  std::string tokenID = headText("TokenID");
  if (tokenID.empty()) tokenID = headText("tokenid");
  std::string uid = headText("uid");
  std::string token = headText("token");
  headerSet veltrinHeaders;
  if (!auth.empty()) veltrinHeaders.emplace_back(canonicalHeaderName("Auth"), auth);
  // These three headers go together or not at all; with one missing, the session rests on "Auth"
  // alone.
  if (!tokenID.empty() && !uid.empty() && !token.empty()) {
    veltrinHeaders.emplace_back(canonicalHeaderName("TokenID"), tokenID);
    veltrinHeaders.emplace_back(canonicalHeaderName("UID"), uid);
    veltrinHeaders.emplace_back(canonicalHeaderName("Token"), token);
  }
  // Must come before the version header is added, which would make the set non-empty without any
  // credentials.
  if (veltrinHeaders.empty()) return Fail("не подтверждена сессия Veltrin");
  veltrinHeaders.emplace_back(canonicalHeaderName("X-Veltrin-Quillon-Version"), config.AppVersion);

  // FGIS organisation and header set.
  auto org = sessionOrganization(sessionText(memberOf(msg, "code")), sessionText(memberOf(msg, "organizationId")));
  if (!org) return Fail(org.error());
  headerSet fgisHeaders = {
      {canonicalHeaderName("Authorization"), "Bearer " + org->key},
      {canonicalHeaderName("lkId"), org->accountID},
      {canonicalHeaderName("orgId"), headerValue(memberOf(org->organization, "id"))},
  };

  // The session.
  auto session = std::make_shared<Session>(sessionBase{
      .API = *api,
      .FGISBase = bridgeFGISBase(config),
      .Organization = std::move(org->organization),
      .Root = config.Root,
      .Client = std::move(client),
      .fgisHeaders = std::move(fgisHeaders),
      .veltrinHeaders = std::move(veltrinHeaders),
  });

  // The checks share one minute.
  auto [checkCtx, cancel] = WithTimeout(ctx, jsonRequestTimeout);
  ScopeGuard cancelGuard{[&] { cancel(); }};

  // Compatibility handshake.
  if (auto s = session->checkCompatibility(checkCtx, config.AppVersion); !s) {
    // No event is sent once the context has ended, by cancellation or by the time limit; the error
    // is still returned.
    if (config.OnEvent && !checkCtx.Done()) {
      Event ev = newBridgeEvent(*session, "compatibility");
      ev.Lab.clear();
      ev.Level = "danger";
      ev.Text = s.error().Text();
      config.OnEvent(ev);
    }
    return Fail(s.error());
  }

  // The checks' shared minute running out is said in words, as a request's
  // own time limit is.
  const auto inTime = [&ctx](const Error& err) -> Error {
    // Looks at the caller's `ctx`, not checkCtx: if the caller's own context has ended, the error
    // passes unchanged. The text names FGIS, so this wraps only the FGIS steps and not the
    // handshake.
    if (!err.SameAs(ErrDeadlineExceeded) || ctx.Err()) return err;
    return errors::WithCause(fmt::format("ФГИС не ответила за {}", text::WaitedFor(jsonRequestTimeout)), err);
  };

  // FGIS user session.
  Message account;
  if (auto s = session->FGIS(checkCtx, "GET", "lk/api/account", nullptr, intoMessage(account)); !s) {
    return Fail(errors::Wrap(inTime(s.error()), "проверка сессии ФГИС"));
  }
  if (!validFGISObject(&account)) return Fail("ФГИС не подтвердила сессию пользователя");
  // Membership is tested only when the account lists organisations; an empty list fails the test.
  if (const json::Array* orgs = asArray(memberOf(account, "orgs"))) {
    std::string chosen = headerValue(memberOf(session->Organization, "id"));
    bool present = false;
    for (const auto& item : *orgs) {
      const Message* o = asObject(&item);
      if (o && headerValue(memberOf(*o, "id")) == chosen) {
        present = true;
        break;
      }
    }
    if (!present) return Fail("выбранная лаборатория отсутствует в сессии ФГИС");
  }

  // Laboratory lookup.
  if (auto s = session->findCompany(checkCtx); !s) return Fail(inTime(s.error()));
  return session;
}

}  // namespace veltrin::quillon
