// Recent values for the issue, retention and destruction forms, computed on
// demand from the journal, the lifecycle records and the manual retention
// files; nothing is stored for them.
#pragma once

#include <string>
#include <vector>

#include "archive/archive_folder.hpp"
#include "archive/archive_retention.hpp"
#include "core/json.hpp"

namespace veltrin::archive {

struct FormSuggestions {
  std::vector<std::string> IssueRecipient;
  std::vector<std::string> IssueBasis;
  std::vector<std::string> RetentionBasis;
  std::vector<std::string> DestructionBasis;
};

// Adds the basis of `retention` (unless the policy set it) with its time,
// then each earlier basis with its own time.
void addRetention(recentFormValues& values, const Retention& retention, const std::vector<formSuggestion>& earlier);

}  // namespace veltrin::archive

template <>
struct veltrin::json::Record<veltrin::archive::FormSuggestions> {
  using T = veltrin::archive::FormSuggestions;
  static constexpr auto fields = std::tuple{
      json::Field{"issueRecipient", &T::IssueRecipient},
      json::Field{"issueBasis", &T::IssueBasis},
      json::Field{"retentionBasis", &T::RetentionBasis},
      json::Field{"destructionBasis", &T::DestructionBasis},
  };
};
