// The exchange jobs: each runs the commands of one family of the laboratory
// web application over a connected session. The bridge's job runner calls
// them on the job's own thread with the job scope, the command and the
// runner's Emit; a failure they return is the job's error message.
#pragma once

#include <functional>

#include "core/context.hpp"
#include "core/error.hpp"
#include "exchange/item_ids.hpp"
#include "quillon/bridge_config.hpp"
#include "quillon/message.hpp"

namespace veltrin::quillon {

class Session;

// Takes the outcome of one instrument import as the job reports it.
using recordImportFunc = std::function<void(const equipmentImportResult&)>;

// "getStaff", "getEquipments", "importEquipments" (lists), "importSI" and
// "updateAddress"; `recordImport` takes each instrument import's outcome.
Status directories(Session& session, const Context& ctx, const Message& cmd, const Emit& emit,
                   const recordImportFunc& recordImport);
// One FGIS list as one reply message; never fails the job.
Status loadDirectory(Session& session, const Context& ctx, const Message& cmd, const Emit& emit);
// "importSI": the instruments one by one; never fails the job.
Status importEquipment(Session& session, const Context& ctx, const Message& cmd, const Emit& emit,
                       const recordImportFunc& recordImport);
// "updateAddress": the laboratory's addresses matched with FIAS and saved.
Status updateAddresses(Session& session, const Context& ctx, const Message& cmd, const Emit& emit);

// "sendProt", "publicPro", "removeProt" and "getDrafts".
Status protocols(Session& session, const Context& ctx, const Message& cmd, const Emit& emit);
// "getDrafts": the FGIS drafts completed by the laboratory server.
Status protocolDraftList(Session& session, const Context& ctx, const Message& cmd, const Emit& emit);

// "sendOtherData": verification and absence records written into FGIS.
Status otherData(Session& session, const Context& ctx, const Message& cmd, const Emit& emit);

}  // namespace veltrin::quillon
