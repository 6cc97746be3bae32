// The two peers of the exchange on loopback TLS: a laboratory server with its
// API under a path, and FGIS, with the routes that connecting a session and
// the compatibility handshake use. Every route answers from a reply the test
// can replace; the defaults describe one consistent laboratory:
//
//   fakes::TestCA ca;
//   fakes::LabServer lab(ca);                 // https://127.0.0.1:<port>/lims/api/
//   fakes::FGISServer fgis(ca);               // https://127.0.0.1:<port>/
//   lab.SetSync(fakes::Reply::Json(200, R"({"ok":true,"version":"9.0.1033","deltaV":3})"));
//   std::string code = fakes::ConnectCode(fakes::FGISServer::DefaultCode());
//
// Requests are logged by each server's HttpServer (http()).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "fakes/http_server.hpp"
#include "fakes/test_ca.hpp"

namespace veltrin::fakes {

// Standard Base64 of `json`: what the web application hands over as the
// FGIS connection code.
std::string ConnectCode(std::string_view json);

class LabServer {
 public:
  static constexpr std::string_view kVersion = "10.0.0040";

  explicit LabServer(const TestCA& ca, std::string apiPath = "/lims/api/");

  HttpServer& http() { return server_; }
  // The API address: "https://127.0.0.1:<port>" followed by the API path.
  std::string API() const;

  // "system/sync" (default: ok, kVersion, deltaV 3, no requirement).
  void SetSync(Reply reply);
  // Any other route under the API path.
  void Route(std::string method, std::string route, Handler handler);

 private:
  std::string apiPath_;
  HttpServer server_;
  mutable std::mutex mu_;  // guards sync_
  Reply sync_;
};

class FGISServer {
 public:
  // The laboratory the defaults describe.
  static constexpr std::string_view kToken = "fgis-access-token-0001";
  static constexpr std::string_view kAccountID = "7001";
  static constexpr std::string_view kOrgID = "5001";
  static constexpr std::string_view kOrgName = "ООО «Испытательная лаборатория»";
  static constexpr std::string_view kRegNumber = "RA.RU.21AB01";
  static constexpr std::string_view kShowcaseID = "17";

  // The connection code's JSON for the default laboratory.
  static std::string DefaultCode();

  explicit FGISServer(const TestCA& ca);

  HttpServer& http() { return server_; }
  // "https://127.0.0.1:<port>/"
  std::string Base() const;

  // GET "lk/api/account" (default: ok with the default organisation).
  void SetAccount(Reply reply);
  // HEAD "lk/api/account": this status and no body (default 401, as for a
  // request without the FGIS token).
  void SetAccountHead(int status);
  // POST "api/v1/ral/common/showcases/get" (default: one row, kShowcaseID).
  void SetShowcases(Reply reply);
  // GET "api/v1/ral/common/companies/<id>" (default: the card of kShowcaseID;
  // other ids 404).
  void SetCompany(Reply reply);
  void Route(std::string method, std::string route, Handler handler);

 private:
  HttpServer server_;
  mutable std::mutex mu_;  // guards the replies below
  Reply account_;
  int accountHead_ = 401;
  Reply showcases_;
  std::optional<Reply> company_;
};

}  // namespace veltrin::fakes
