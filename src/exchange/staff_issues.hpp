// The laboratory server's refusal to prepare a protocol because staff members
// lack FGIS roles: one fixed multi-line message, recognised exactly and read
// into one record per person and missing role.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json.hpp"

namespace veltrin::quillon {

// One staff member lacking one FGIS role.
struct StaffIssue {
  std::string Name;  // "name": as the server wrote it, trimmed; may be "" or "--"
  std::string Role;  // "role": "Стажер", "Испытатель", "Руководитель или Заместитель руководителя"
  std::string Action;  // "action": what the role is needed for

  bool operator==(const StaffIssue&) const = default;
};

// The issues of the recognised message in line order (repeats kept); an
// empty list for any other text, so ordinary error texts pass untouched.
std::vector<StaffIssue> parseStaffIssues(std::string_view text);

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::StaffIssue> {
  using T = veltrin::quillon::StaffIssue;
  static constexpr auto fields = std::tuple{
      Field{"name", &T::Name},
      Field{"role", &T::Role},
      Field{"action", &T::Action},
  };
};
