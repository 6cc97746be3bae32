#include "backup/progress.hpp"

#include <memory>

namespace veltrin::backup {

namespace {

// The key under which a context carries the callback.
const char kProgressKey = 0;

std::shared_ptr<ProgressFunc> callbackOf(const Context& ctx) { return ctx.ValueAs<ProgressFunc>(&kProgressKey); }

}  // namespace

Context WithProgress(const Context& parent, ProgressFunc fn) {
  return WithValue(parent, &kProgressKey, std::make_shared<ProgressFunc>(std::move(fn)));
}

void ReportProgress(const Context& ctx, const Progress& p) {
  if (auto fn = callbackOf(ctx); fn && *fn) (*fn)(p);
}

ByteSource Progress::reader(const Context& ctx, ByteSource src) const {
  auto fn = callbackOf(ctx);
  if (!fn || !*fn) return src;
  auto copy = std::make_shared<Progress>(*this);
  (*fn)(*copy);
  return [fn, copy, src = std::move(src)](std::span<char> out) -> Result<size_t> {
    auto n = src(out);
    if (n && *n > 0) {
      copy->bytes += static_cast<int64_t>(*n);
      (*fn)(*copy);
    }
    return n;
  };
}

}  // namespace veltrin::backup
