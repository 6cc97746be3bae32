#include "quillon/fgis_watch.hpp"

namespace veltrin::quillon {

std::unique_ptr<fgisRequestWatch> startFGISWatch(const Context&, const Session&, std::string_view, std::string_view,
                                                 const exchangeRequestContent&) {
  // Nothing watches FGIS requests yet: connect and the status check never
  // are, and jobs come with their recorders.
  return nullptr;
}

}  // namespace veltrin::quillon
