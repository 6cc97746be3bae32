/*
 * Passes a progress callback along in a context and checks what the server announced about its
 * database dump. The callback is stored under the address of a file-local constant; direct reports
 * and wrapped sources look it up there and stay silent without it. The dump check stands apart and
 * yields either the paths the list must name or a refusal.
 */
#include "backup/progress.hpp"

#include <memory>

#include "backup/local_path.hpp"

namespace veltrin::backup {

namespace {

// The key under which a context carries the callback.
const char kProgressKey = 0;

std::shared_ptr<ProgressFunc> callbackOf(const Context& ctx) { return ctx.ValueAs<ProgressFunc>(&kProgressKey); }

}  // namespace

Result<std::set<std::string>> requiredPaths(const std::optional<DatabaseBackup>& dump, bool freshDemanded) {
  if (freshDemanded && (!dump || dump->status != "fresh")) return Fail("сервер не подтвердил создание свежей копии БД");
  std::set<std::string> required;
  if (!dump) return required;
  const char* refusal =
      freshDemanded ? "сервер не подтвердил дату и состав свежей копии БД" : "сервер не подтвердил состав копии БД";
  // An absent list and an empty one count alike: "missing" with `paths` = [] passes.
  const bool noPaths = !dump->paths || dump->paths->empty();
  if (dump->status == "missing") {
    if (dump->createdAt || !noPaths) return Fail(refusal);
    return required;
  }
  if (dump->status != "fresh" && dump->status != "stale" && dump->status != "reused") return Fail(refusal);
  if (!dump->createdAt || *dump->createdAt <= 0 || noPaths) return Fail(refusal);
  for (const std::string& p : *dump->paths) {
    // A repeated path makes `second` false, so a duplicate refuses the whole announcement.
    if (!p.starts_with("BD/") || !localPath(p) || !required.insert(p).second) return Fail(refusal);
  }
  return required;
}

Context WithProgress(const Context& parent, ProgressFunc fn) {
  return WithValue(parent, &kProgressKey, std::make_shared<ProgressFunc>(std::move(fn)));
}

void ReportProgress(const Context& ctx, const Progress& p) {
  if (auto fn = callbackOf(ctx); fn && *fn) (*fn)(p);
}

ByteSource Progress::reader(const Context& ctx, ByteSource src) const {
  auto fn = callbackOf(ctx);
  if (!fn || !*fn) return src;
  // Copies of the returned closure share this count: from 0, reads of 100 and 50 bytes report 0,
  // 100, 150.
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
