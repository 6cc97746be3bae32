// Sending laboratory protocols to FGIS as drafts: checking the prepared
// packages, and the rules that reconcile a draft left behind by an
// interrupted send.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "exchange/protocol_frame.hpp"
#include "exchange/protocol_replies.hpp"
#include "quillon/receipts.hpp"
#include "quillon/records.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::quillon {

inline constexpr std::string_view errPreparedMissing =
    "Veltrin не вернул протокол в ответе на подготовку. Проверьте статус протокола и наличие связи с ФГИС в Veltrin";
inline constexpr std::string_view errPreparedUnexplained = "Veltrin отклонил подготовку протокола без пояснения";
inline constexpr std::string_view errPreparedNoNumber = "В подготовленном пакете Veltrin отсутствует номер протокола";
inline constexpr std::string_view errPreparedNoLaboratory =
    "В подготовленном пакете Veltrin отсутствуют сведения об аккредитованной лаборатории";

// One value of the laboratory server's prepared packages, accepted (err
// empty) or refused. A refused object comes back too, so that its number
// can still be reported.
struct preparedPackage {
  Message package;
  std::optional<Error> err;
};
preparedPackage preparedProtocol(const json::Value* value);

// The protocol number of a package: its "requisites" "protocolNumber" text.
std::string packageNumber(const Message& package);

// A date as YYYY-MM-DD from "YYYY-MM-DD" or "DD.MM.YYYY" (a time after a "T"
// or a blank at the 11th character is dropped); "" when it is neither.
std::string protocolDate(const json::Value* value);

// True when an FGIS draft card is the draft a "pending" send entry points
// at: the card's id is `candidate`, and its number, date and scan id are the
// entry's exactly, and it carries no publish date.
bool protocolDraftMatches(const Message& card, int64_t candidate, const syncReceipt& entry);

class Session;

inline constexpr size_t protocolScanProbeLimit = 65536;
inline constexpr std::string_view errScanInsteadOfSkip = "Получен скан вместо подтверждения пропуска";

// Takes the laboratory server's answer to "may this protocol go without a
// scan?", refusing anything past protocolScanProbeLimit bytes.
struct protocolScanProbe {
  std::string buffer;
  Status Write(std::string_view bytes);
};

// One protocol's scan in the batch's archive.
struct protocolScanEntry {
  const zip::ZipReader* reader = nullptr;
  zip::ZipEntry entry;
};

// The batch's scan archive (opaque outside the batch).
struct protocolScans;

// The preparation of a "sendProt" batch: packages for the ids without a
// journal entry, numbers of refused ones, and the scan archive. Never fails:
// failures become the outcomes of the ids. The release drops the archive.
protocolBatch prepareProtocolBatch(Session& session, const Context& ctx, const std::vector<int64_t>& ids,
                                   syncReceipts& journal, const protocolProgress& progress);
Result<Message> prepareFreshProtocols(Session& session, const Context& ctx, const std::vector<int64_t>& ids);
std::map<int64_t, std::string> readProtocolNumbers(Session& session, const Context& ctx,
                                                   const std::vector<int64_t>& ids);
// The scans filed under the decimal id. The archive is created 0600 in the
// temporary folder and unlinked at once; it is read through its descriptor.
Result<std::shared_ptr<protocolScans>> downloadProtocolScans(Session& session, const Context& ctx,
                                                             const std::vector<int64_t>& ids);
bool protocolScanMaySkip(Session& session, const Context& ctx, int64_t id);

// Creating one draft and linking it; reconciling an entry left behind.
protocolOutcome sendProtocolDraft(Session& session, const Context& ctx, int64_t id, Message package,
                                  const protocolScanEntry* scan, syncReceipts& journal);
protocolOutcome saveProtocolLink(Session& session, const Context& ctx, int64_t id, int64_t fid, syncReceipts& journal);
// What the laboratory server answers about one protocol's link.
struct protocolLinkState {
  bool answered = false;  // the request succeeded and the reply is not a failure
  bool hasRes = false;    // the reply carries a "res" object
  int64_t status = 0;     // "res" "status"; 0 when not a positive integer
  int64_t id = 0;         // "res" "id"
  int64_t fid = 0;        // "res" "fgisid"
};
protocolLinkState readProtocolLinkState(Session& session, const Context& ctx, int64_t id);
// (status, linked)
std::pair<int64_t, bool> readProtocolLink(Session& session, const Context& ctx, int64_t id, int64_t fid);
// For a protocol without a receipt, before anything is prepared for it: an
// outcome when it must not be created now, either because the laboratory
// links it to a live FGIS draft (success naming that draft) or because its
// link cannot be read (an ordinary failure); nullopt when it may be sent.
std::optional<protocolOutcome> settledBeforeCreate(Session& session, const Context& ctx, int64_t id);
protocolOutcome reconcileProtocolDraft(Session& session, const Context& ctx, int64_t id, const syncReceipt& entry,
                                       syncReceipts& journal);
Result<int64_t> findProtocolDraft(Session& session, const Context& ctx, const syncReceipt& entry);

}  // namespace veltrin::quillon
