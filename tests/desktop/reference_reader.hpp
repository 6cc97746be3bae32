// The reference reader of the journal's files (journal_reference.py, written
// from the files' format alone): which entries a folder's files still give,
// and which files a start must keep aside.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"

namespace veltrin::quillon::testing {

// What the reference reader says of a folder.
struct referenceRead {
  std::vector<std::string> shown;
  std::vector<std::string> keep;
};

}  // namespace veltrin::quillon::testing

template <>
struct veltrin::json::Record<veltrin::quillon::testing::referenceRead> {
  using T = veltrin::quillon::testing::referenceRead;
  static constexpr auto fields = std::tuple{Field{"shown", &T::shown}, Field{"keep", &T::keep}};
};

namespace veltrin::quillon::testing {

// What the reference reader says of each folder, in order.
inline std::vector<referenceRead> readReference(const std::vector<std::string>& folders) {
  std::string command = fmt::format("python3 '{}'", JOURNAL_REFERENCE);
  for (const auto& f : folders) command += " '" + f + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "the reference reader cannot be started";
    return {};
  }
  std::string out;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  std::vector<referenceRead> reads;
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find('\n', at), out.size());
    referenceRead read;
    if (!json::Unmarshal(std::string_view(out).substr(at, end - at), read, json::kLenient)) break;
    reads.push_back(std::move(read));
    at = end + 1;
  }
  if (status != 0 || reads.size() != folders.size()) {
    ADD_FAILURE() << "the reference reader failed (" << status << "): " << out.substr(0, 2000);
    return {};
  }
  return reads;
}

}  // namespace veltrin::quillon::testing
