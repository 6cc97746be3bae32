#include "fakes/exchange_peers.hpp"

#include <openssl/evp.h>

namespace veltrin::fakes {

std::string ConnectCode(std::string_view json) {
  std::string out(4 * ((json.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

LabServer::LabServer(const TestCA& ca, std::string apiPath)
    : apiPath_(std::move(apiPath)),
      server_(ServerOptions{.ca = &ca}),
      sync_(Reply::Json(200, "{\"ok\":true,\"version\":\"" + std::string(kVersion) + "\",\"deltaV\":3}")) {
  server_.Route("POST", apiPath_ + "system/sync", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return sync_;
  });
}

std::string LabServer::API() const { return server_.URL(apiPath_); }

void LabServer::SetSync(Reply reply) {
  std::lock_guard lock(mu_);
  sync_ = std::move(reply);
}

void LabServer::Route(std::string method, std::string route, Handler handler) {
  server_.Route(std::move(method), apiPath_ + route, std::move(handler));
}

std::string FGISServer::DefaultCode() {
  return "{\"key\":\"" + std::string(kToken) + "\",\"lk\":{\"id\":\"" + std::string(kAccountID) +
         "\",\"orgs\":[{\"id\":\"" + std::string(kOrgID) + "\",\"name\":\"" + std::string(kOrgName) +
         "\",\"documentNumber\":\"" + std::string(kRegNumber) + "\"}]}}";
}

FGISServer::FGISServer(const TestCA& ca)
    : server_(ServerOptions{.ca = &ca}),
      account_(Reply::Json(200, "{\"ok\":true,\"id\":\"" + std::string(kAccountID) + "\",\"orgs\":[{\"id\":\"" +
                                    std::string(kOrgID) + "\"}]}")),
      showcases_(Reply::Json(200, "{\"items\":[{\"id\":" + std::string(kShowcaseID) + ",\"regNumber\":\"" +
                                      std::string(kRegNumber) + "\"}],\"total\":1}")) {
  server_.Route("GET", "/lk/api/account", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return account_;
  });
  server_.Route("HEAD", "/lk/api/account", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return Reply{.status = accountHead_};
  });
  server_.Route("POST", "/api/v1/ral/common/showcases/get", [this](const RecordedRequest&) {
    std::lock_guard lock(mu_);
    return showcases_;
  });
  server_.Route("GET", "/api/v1/ral/common/companies/*", [this](const RecordedRequest& r) {
    std::lock_guard lock(mu_);
    if (company_) return *company_;
    std::string id = r.path.substr(std::string_view("/api/v1/ral/common/companies/").size());
    if (id != kShowcaseID) return Reply::Json(404, "{\"error\":\"not found\"}");
    return Reply::Json(200, "{\"id\":" + id + ",\"regNumber\":\"" + std::string(kRegNumber) +
                                "\",\"addresses\":[{\"fullAddress\":\"г. Москва\"}]}");
  });
}

std::string FGISServer::Base() const { return server_.URL("/"); }

void FGISServer::SetAccount(Reply reply) {
  std::lock_guard lock(mu_);
  account_ = std::move(reply);
}

void FGISServer::SetAccountHead(int status) {
  std::lock_guard lock(mu_);
  accountHead_ = status;
}

void FGISServer::SetShowcases(Reply reply) {
  std::lock_guard lock(mu_);
  showcases_ = std::move(reply);
}

void FGISServer::SetCompany(Reply reply) {
  std::lock_guard lock(mu_);
  company_ = std::move(reply);
}

void FGISServer::Route(std::string method, std::string route, Handler handler) {
  server_.Route(std::move(method), "/" + route, std::move(handler));
}

}  // namespace veltrin::fakes
