/*
 * Keeps file records on disk as lines of JSON and hands them back in packs. add feeds a record to
 * the buffer, the digest and the batch counter together; each reads the lines again and applies
 * the same batch rule, so its packs agree with the number batches() gave. Reading needs a flush or
 * seal first, as records may still sit in the buffer, and seal comes after the last add because it
 * finishes the digest.
 */
#include "backup/file_queue.hpp"

#include <unistd.h>

#include <array>

#include "backup/harbrix_client.hpp"
#include "backup/local_path.hpp"
#include "core/json.hpp"

namespace veltrin::backup {

namespace {

constexpr size_t kBuffer = 65536;
constexpr size_t kMaxLine = 65536;

const Error errQueueShort("временный список Harbrix Sync прочитан не полностью");

}  // namespace

bool batchSize::take(int64_t size, bool started) {
  // Comparing with the room left avoids overflow from adding a huge size. With 299,999,000 bytes
  // held, a file of 1,000 still fits and one of 1,001 opens a new batch. After an oversized opener
  // the room is negative, so even an empty file starts the next batch.
  const bool opens = !started || files >= kBatchFiles || size > kBatchBytes - bytes;
  if (opens) *this = batchSize{};
  files += 1;
  bytes += size;
  return opens;
}

fileQueue newQueue(files::File file) {
  fileQueue q;
  q.file_ = std::move(file);
  q.out_.reserve(kBuffer);
  // The brackets here and in seal, with the commas from add, make the digest that of one JSON
  // array, which never exists in memory; the line feeds in the file aren't part of it.
  q.digest_.Update("[");
  return q;
}

Status fileQueue::add(const fileItem& item) {
  const std::string record = protocolJSON(item);
  if (count_ > 0) digest_.Update(",");
  digest_.Update(record);
  out_ += record;
  out_ += '\n';
  if (out_.size() >= kBuffer) {
    if (auto s = flush(); !s) return s;
  }
  if (size_.take(item.size, count_ > 0)) ++batches_;
  ++count_;
  return {};
}

Status fileQueue::flush() {
  if (out_.empty()) return {};
  if (auto s = files::WriteAll(file_.fd(), out_, file_.path()); !s) return s;
  out_.clear();
  return {};
}

Result<std::string> fileQueue::seal() {
  if (auto s = flush(); !s) return Fail(s.error());
  digest_.Update("]");
  return sha256::ToHex(digest_.Finish());
}

// pread with its own offset leaves the descriptor's write position alone.
Status fileQueue::each(const Context& ctx, const consumer& fn) const {
  std::array<char, kBuffer> buf;
  std::string line;
  uint64_t offset = 0;
  int64_t lines = 0;
  int64_t pack = 0;
  batchSize size;
  std::vector<fileItem> batch;

  auto take = [&](std::string_view text) -> Status {
    fileItem item;
    if (auto s = json::Unmarshal(text, item); !s) return s;
    if (auto local = localPath(item.path); !local) return Fail(local.error());
    ++lines;
    // A pack is handed out only when the next file opens another; the last one goes out after the
    // loop.
    if (size.take(item.size, lines > 1) && !batch.empty()) {
      if (auto s = fn(++pack, batch); !s) return s;
      batch.clear();
    }
    batch.push_back(std::move(item));
    return {};
  };

  while (true) {
    if (auto s = ctx.Check(); !s) return s;
    const ssize_t n = ::pread(file_.fd(), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("read", file_.path()));
    }
    if (n == 0) break;
    offset += static_cast<uint64_t>(n);
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        chunk = {};
      } else {
        line.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        if (auto s = take(line); !s) return s;
        line.clear();
      }
      // Stops a file without line feeds from growing the line without limit.
      if (line.size() > kMaxLine) return Fail(errQueueShort);
    }
  }
  // Catches both a cut-off last line and whole records missing.
  if (!line.empty() || lines != count_) return Fail(errQueueShort);
  if (!batch.empty()) return fn(++pack, batch);
  return ctx.Check();
}

}  // namespace veltrin::backup
