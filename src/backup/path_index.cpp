#include "backup/path_index.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/sha256.hpp"

namespace veltrin::backup {

const Error errDuplicate("в списке Harbrix Sync есть пути, которые совпадают без учёта регистра или формы Unicode");

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kRunBuffer = 4 * 1024;

// utf8proc_map with the given options; false when the text is not valid UTF-8.
bool mapText(std::string_view in, int options, std::string& out) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()),
                                          static_cast<utf8proc_ssize_t>(in.size()), &mapped,
                                          static_cast<utf8proc_option_t>(options));
  if (n < 0) return false;
  out.assign(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
  std::free(mapped);
  return true;
}

Status pwriteAll(const files::File& file, const unsigned char* data, size_t size, int64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(file.fd(), data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("write", file.path()));
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

}  // namespace

std::string foldPath(std::string_view path) {
  // ASCII text is its own NFC, and its full folding maps only A-Z.
  if (std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(path);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string nfc, folded;
  if (!mapText(path, UTF8PROC_STABLE | UTF8PROC_COMPOSE, nfc)) return std::string(path);
  if (!mapText(nfc, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD, folded)) return nfc;
  return folded;
}

// One sorted run of keys in the scratch file, read through a small buffer.
struct pathIndex::pathRun {
  int64_t offset = 0;     // next byte of the run not yet in the buffer
  int64_t remaining = 0;  // keys not yet read
  Key key{};              // the current key
  std::unique_ptr<unsigned char[]> buf;
  size_t bufPos = 0;
  size_t bufLen = 0;

  // Reads the next key into `key`; false when the run has none left.
  Result<bool> next(const files::File& file) {
    if (remaining == 0) return false;
    if (bufPos == bufLen) {
      if (!buf) buf = std::make_unique<unsigned char[]>(kRunBuffer);
      const size_t want = static_cast<size_t>(std::min<int64_t>(kRunBuffer, remaining * int64_t{kKeySize}));
      size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(file.fd(), buf.get() + got, want - got, offset + static_cast<int64_t>(got));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(errors::FromErrno("read", file.path()));
        }
        if (n == 0) return Fail(errors::FromErrno(EIO, "read", file.path()));
        got += static_cast<size_t>(n);
      }
      offset += static_cast<int64_t>(want);
      bufPos = 0;
      bufLen = want;
    }
    std::memcpy(key.data(), buf.get() + bufPos, kKeySize);
    bufPos += kKeySize;
    --remaining;
    return true;
  }
};

pathIndex::pathIndex(files::File file) : file_(std::move(file)) {}
pathIndex::~pathIndex() = default;
pathIndex::pathIndex(pathIndex&&) noexcept = default;
pathIndex& pathIndex::operator=(pathIndex&&) noexcept = default;

Status pathIndex::add(std::string_view serverPath) {
  keys_.push_back(sha256::Sum(foldPath(serverPath)));
  if (keys_.size() >= kMaxKeys) return flush();
  return {};
}

Status pathIndex::flush() {
  if (keys_.empty()) return {};
  std::sort(keys_.begin(), keys_.end());
  if (std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end()) return Fail(errDuplicate);

  const int64_t start = end_;
  std::vector<unsigned char> out;
  out.reserve(kWriteBuffer);
  for (const Key& key : keys_) {
    out.insert(out.end(), key.begin(), key.end());
    if (out.size() == kWriteBuffer) {
      if (auto s = pwriteAll(file_, out.data(), out.size(), end_); !s) return s;
      end_ += static_cast<int64_t>(out.size());
      out.clear();
    }
  }
  if (!out.empty()) {
    if (auto s = pwriteAll(file_, out.data(), out.size(), end_); !s) return s;
    end_ += static_cast<int64_t>(out.size());
  }

  auto run = std::make_unique<pathRun>();
  run->offset = start;
  run->remaining = static_cast<int64_t>(keys_.size());
  keys_.clear();
  if (auto first = run->next(file_); !first) return Fail(first.error());
  runs_.push_back(std::move(run));
  return {};
}

Status pathIndex::check(const Context& ctx) {
  if (auto s = flush(); !s) return s;
  if (runs_.size() < 2) return ctx.Check();

  // A min-heap of the runs by their current keys.
  std::vector<pathRun*> heap;
  heap.reserve(runs_.size());
  for (auto& run : runs_) heap.push_back(run.get());
  const auto greater = [](const pathRun* a, const pathRun* b) { return a->key > b->key; };
  std::make_heap(heap.begin(), heap.end(), greater);

  Key previous{};
  bool havePrevious = false;
  while (!heap.empty()) {
    if (auto s = ctx.Check(); !s) return s;
    std::pop_heap(heap.begin(), heap.end(), greater);
    pathRun* run = heap.back();
    if (havePrevious && run->key == previous) return Fail(errDuplicate);
    previous = run->key;
    havePrevious = true;
    auto more = run->next(file_);
    if (!more) return Fail(more.error());
    if (*more) {
      std::push_heap(heap.begin(), heap.end(), greater);
    } else {
      heap.pop_back();
    }
  }
  return {};
}

}  // namespace veltrin::backup
