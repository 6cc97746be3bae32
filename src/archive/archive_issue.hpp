// Issues of sets: a copy of one archived set handed to a recipient on a
// recorded basis. Preparing writes the copy outside the archive folder and
// records it in events/event-issue-<issueId>.json; closing records the
// delivery or the cancellation in events/event-delivery-<issueId>.json.
//
// An issue moves none -> issue_pending -> issue_prepared -> issue_delivered,
// or to issue_cancelled from either of the first two. A preparation cut
// short may leave issue_pending (with or without the issued file) and a
// stale ".veltrin-export-" file beside the destination; such an issue can be
// cancelled but not confirmed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive_event.hpp"
#include "archive/archive_folder.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace veltrin::archive {

// The page's input for an issue.
struct IssueRequest {
  std::string Recipient;
  std::string Basis;
  std::optional<std::vector<std::string>> Documents;  // absent: the whole set

  // Trimmed texts checked, kinds in their canonical form.
  Result<IssueRequest> Normalize() const;
};

struct IssueResult {
  std::string Path;  // the issued file, its folder resolved through links
  std::string IssueID;
};

// Removes the file at `path`; a missing file counts as removed.
Status removeIfExists(const std::string& path);

// Closes, as cancelled, every issue of the set that the destruction event
// `act` names and that is still open (pending or prepared): once the set is
// destroyed (or written off as lost) nobody can confirm or cancel it any
// more. The reason names the
// act; the actor is the act's. Issues already closed, and records that
// cannot be read (the journal's own check tells of those), stay as they are.
Status cancelIssuesOfDestroyedSet(const std::string& root, const Event& act);

// events/event-issue-<id>.json and events/event-delivery-<id>.json.
std::string issueEventName(std::string_view issueId);
std::string deliveryEventName(std::string_view issueId);

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::IssueRequest> {
  using T = veltrin::archive::IssueRequest;
  static constexpr auto fields = std::tuple{
      json::Field{"recipient", &T::Recipient},
      json::Field{"basis", &T::Basis},
      json::Field{"documents", &T::Documents, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::archive::IssueResult> {
  using T = veltrin::archive::IssueResult;
  static constexpr auto fields = std::tuple{
      json::Field{"path", &T::Path},
      json::Field{"issueId", &T::IssueID},
  };
};
