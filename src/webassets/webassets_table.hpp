// What the generated files provide to webassets.cpp (not for other modules).
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltrin::webassets::detail {

struct Span {
  const char* data;
  std::uint64_t size;
};

extern const std::size_t kAssetCount;
extern const char* const kAssetPaths[];

}  // namespace veltrin::webassets::detail

// Start and size of each embedded file, in the order of kAssetPaths
// (written by the generated assembly).
extern "C" const veltrin::webassets::detail::Span veltrin_webassets_spans[];
