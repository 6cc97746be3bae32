/*
 * Passes the events of one FGIS request to a technical record, an exchange capture, or both.
 * startFGISWatch creates the watch only when the context asks for one of them, and each method
 * skips the part that is absent. The credentials are gathered once and kept, because the reply,
 * its decoded body and the finish all need them.
 */
#include "quillon/fgis_watch.hpp"

#include "quillon/exchange_capture.hpp"
#include "quillon/request_technical.hpp"

namespace veltrin::quillon {
namespace {

// The technical record of a protocol job and the capture of a bridge job,
// each present only when the request's context asks for it.
class fgisWatch final : public fgisRequestWatch {
 public:
  fgisWatch(std::vector<std::string> credentials, std::string method, std::shared_ptr<protocolTechnical> technical,
            std::unique_ptr<exchangeCapture> capture)
      : credentials_(std::move(credentials)),
        method_(std::move(method)),
        technical_(std::move(technical)),
        capture_(std::move(capture)) {}

  void noResponse(const Error& failure) override {
    if (capture_) capture_->noResponse(failure);
  }
  void response(const net::Response& head) override {
    if (technical_) technical_->response(credentials_, head);
    if (capture_) capture_->readResponse(credentials_, method_, head);
  }
  void responseBody(std::string_view chunk) override {
    if (capture_) capture_->responseData(chunk);
  }
  void responseEnd(bool complete) override {
    // Kept for errorBody, which therefore has to be called after responseEnd; until then the body
    // counts as incomplete.
    complete_ = complete;
    if (capture_) capture_->responseEnd(complete);
  }
  // The outer nullopt means the watch has no say. An engaged result holding an empty optional is a
  // decision that the error has no Body.
  std::optional<std::optional<Message>> errorBody(std::string_view body) override {
    if (!technical_) return std::nullopt;
    return protocolErrorBody(body, complete_, technical_->last.ContentType);
  }
  void decoded(const json::Value& body) override {
    if (technical_) technical_->jsonIDs(credentials_, body);
  }
  void finish() override {
    if (capture_) capture_->finish(credentials_);
  }

 private:
  std::vector<std::string> credentials_;
  std::string method_;
  std::shared_ptr<protocolTechnical> technical_;
  std::unique_ptr<exchangeCapture> capture_;
  bool complete_ = false;
};

}  // namespace

std::unique_ptr<fgisRequestWatch> startFGISWatch(const Context& ctx, const Session& session, std::string_view method,
                                                 std::string_view route, const exchangeRequestContent& content) {
  auto technical = startProtocolTechnical(ctx, method, route);
  // Leaves before the credentials are collected, so an unwatched request does not pay for them.
  if (!technical && !exchangeRecorderOf(ctx)) return nullptr;
  auto credentials = protocolCredentials(session);
  // The capture must start before the next statement, which moves the credentials into the watch.
  auto capture = startExchangeCapture(ctx, credentials, method, route, content);
  return std::make_unique<fgisWatch>(std::move(credentials), std::string(method), std::move(technical),
                                     std::move(capture));
}

}  // namespace veltrin::quillon
