// The staff-issue reader and the one-protocol notice over arbitrary text: no
// crash, never more than 200 code points, and valid UTF-8 in gives valid
// UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "exchange/protocol_notices.hpp"
#include "exchange/staff_issues.hpp"

namespace {

void Check(const veltrin::quillon::Message& result, bool valid) {
  const std::string notice = veltrin::quillon::shortProtocolReason(result);
  if (veltrin::text::CountRunes(notice) > veltrin::quillon::protocolNoticeLimit) std::abort();
  if (valid && !veltrin::text::ValidUTF8(notice)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltrin::quillon::Message;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool valid = veltrin::text::ValidUTF8(input);

  for (const auto& issue : veltrin::quillon::parseStaffIssues(input)) {
    if (valid && !(veltrin::text::ValidUTF8(issue.Name) && veltrin::text::ValidUTF8(issue.Role) &&
                   veltrin::text::ValidUTF8(issue.Action))) {
      std::abort();
    }
  }

  Message result;
  result.Set("operation", "sendProt");
  result.Set("id", 15);
  result.Set("message", input);
  Check(result, valid);
  // The same text as the protocol number and the id of a record.
  result.Set("operation", "removeProt");
  result.Set("id", input);
  result.Set("protocolNumber", input);
  Check(result, valid);
  return 0;
}
