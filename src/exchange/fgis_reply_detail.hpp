// Readable details of FGIS replies and failed FGIS requests, and the two
// readers of an FGIS protocol card shared by the protocol flows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "quillon/records.hpp"

namespace veltrin::quillon {

// The readable detail of an FGIS reply, possibly empty: opened by the
// "caption" of its "data", else by its "message" and "description" when both
// are given and differ, else by the first of "message", "description",
// "caption", "mess", "title", "error"; then fgisErrorText of the reply.
std::string fgisReplyDetail(const Message& reply);

// The readable detail of a failed FGIS request, possibly empty: "HTTP <status>"
// with the detail of the error's body when `err` holds an HTTPError (`reply`
// is not read then), else the reply's detail, else the error's own text.
// Pass an empty Message when there is no reply.
std::string fgisRequestDetail(const Message& reply, const std::optional<Error>& err);

// `text` alone when `detail` is empty, else `text`, ". " and `detail`.
std::string withFGISDetail(std::string_view text, std::string_view detail);

// The card's publish date, empty while it is a draft: the top-level
// "sendDate" as stored when it holds more than white space, else the trimmed
// "sendDate" of "requisites".
std::string protocolPublishDate(const Message& card);

// The card's protocol number as a user text: that of "requisites", else the
// top-level one.
std::string protocolDraftNumber(const Message& card);

}  // namespace veltrin::quillon
