/*
 * Scans the archive in three passes: journal events, destruction records, then the retention files
 * in package folders. The passes share four collectors, whose values() form the result. The second
 * must precede the third, which uses its map of IDs to skip sets already covered. A cancelled
 * context or a source that cannot be listed fails the whole call.
 */
#include "archive/archive_suggestions.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "archive/archive_destroy.hpp"
#include "archive/archive_event.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_policy.hpp"
#include "core/context.hpp"

namespace veltrin::archive {

void addRetention(recentFormValues& values, const Retention& retention, const std::vector<formSuggestion>& earlier) {
  if (retention.Actor != kPolicyActor) values.add(retention.Basis, retention.UpdatedAt, kMaxBasisLength);
  for (const formSuggestion& s : earlier) values.add(s.Value, s.At, kMaxBasisLength);
}

Result<archive::FormSuggestions> Store::FormSuggestions(const Context& ctx) const {
  if (auto s = ctx.Check(); !s) return Fail(s.error());
  auto r = root();
  if (!r) return Fail(r.error());

  recentFormValues recipients, issueBases, retentionBases, destructionBases;
  auto events = readJournalEvents(ctx, *r + "/" + std::string(kEventsDir));
  if (!events) return Fail(events.error());
  for (const Event& e : *events) {
    // Sets written off as lost: their act's reason is a destruction's.
    if (e.Kind == kEventDestroyed) destructionBases.add(e.Basis, e.At, kMaxBasisLength);
    if (e.Kind != kEventIssuePrepared && e.Kind != kEventIssueDelivered && e.Kind != kEventExport) continue;
    recipients.add(e.Recipient, e.At, kMaxRecipientLength);
    issueBases.add(e.Basis, e.At, kMaxBasisLength);
  }

  auto destructions = listDestructionsContext(ctx, *r);
  if (!destructions) return Fail(destructions.error());
  for (const auto& [id, d] : *destructions) {
    // A destruction still pending gives no destruction basis, yet its retention bases are
    // collected below.
    if (d.Event.Kind == kEventDestroyed) destructionBases.add(d.Event.Basis, d.Event.At, kMaxBasisLength);
    addRetention(retentionBases, d.Retention, d.PreviousRetentionBases);
  }

  const std::string packages = *r + "/" + std::string(kPackagesDir);
  auto entries = folderEntries(packages);
  if (!entries) return Fail(entries.error());
  for (const auto& entry : *entries) {
    if (auto s = ctx.Check(); !s) return Fail(s.error());
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is skipped, as is an entry whose
    // status cannot be read.
    if (entry.symlink_status(ec).type() != std::filesystem::file_type::directory || !isHex(name, 64) ||
        destructions->contains(name)) {
      continue;
    }
    // A set whose retention cannot be read adds nothing and does not stop the scan.
    if (auto doc = readRetention(*r, name)) addRetention(retentionBases, doc->Retention, doc->PreviousBases.Items);
  }

  if (auto s = ctx.Check(); !s) return Fail(s.error());
  // Filled by position: the order must match the fields of FormSuggestions, since all four share
  // one type and a swap would still compile.
  archive::FormSuggestions out{recipients.values(), issueBases.values(), retentionBases.values(),
                               destructionBases.values()};
  return out;
}

}  // namespace veltrin::archive
