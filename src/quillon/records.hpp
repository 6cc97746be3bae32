// Records shared by the session, the transport, the capture, the bridge and
// the jobs: the open JSON object every message and reply is held in, and the
// two records of a captured FGIS exchange.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "core/json.hpp"

namespace veltrin::quillon {

// A JSON object whose numbers keep the decimal text they arrived in.
using Message = json::Object;

// What identifies one FGIS request and its reply; every member is left out of
// JSON when empty or 0.
struct RequestTechnical {
  std::string Method;       // "method"
  std::string Path;         // "path"
  int Status = 0;           // "status"
  std::string RequestID;    // "requestId"
  std::string TraceID;      // "traceId"
  std::string ContentType;  // "contentType"

  bool operator==(const RequestTechnical&) const = default;
};

// One captured FGIS exchange: the technical members at the top level, then
// the bodies.
struct FGISExchange {
  RequestTechnical Technical;
  std::string RequestBody;    // "requestBody", left out when empty
  std::string SealedRequest;  // "sealedRequest", left out when empty
  std::string ResponseBody;   // "responseBody", always written
  int Omitted = 0;            // "omitted", left out when 0

  bool operator==(const FGISExchange&) const = default;
};

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::RequestTechnical> {
  using T = veltrin::quillon::RequestTechnical;
  static constexpr auto fields = std::tuple{
      Field{"method", &T::Method, OmitEmpty},   Field{"path", &T::Path, OmitEmpty},
      Field{"status", &T::Status, OmitEmpty},   Field{"requestId", &T::RequestID, OmitEmpty},
      Field{"traceId", &T::TraceID, OmitEmpty}, Field{"contentType", &T::ContentType, OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::quillon::FGISExchange> {
  using T = veltrin::quillon::FGISExchange;
  static constexpr auto fields = std::tuple{
      Embed{&T::Technical},
      Field{"requestBody", &T::RequestBody, OmitEmpty},
      Field{"sealedRequest", &T::SealedRequest, OmitEmpty},
      Field{"responseBody", &T::ResponseBody},
      Field{"omitted", &T::Omitted, OmitEmpty},
  };
};
