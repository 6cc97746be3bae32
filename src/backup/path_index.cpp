#include "backup/path_index.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace veltrin::backup {

const Error errDuplicate("в списке Harbrix Sync есть пути, которые совпадают без учёта регистра или формы Unicode");

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kWriteBuffer = 64 * 1024;
constexpr size_t kRunBuffer = 4 * 1024;

// utf8proc_map with the given options; false when the text is not valid UTF-8.
bool mapText(std::string_view in, int options, std::string& out) {
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()), static_cast<utf8proc_ssize_t>(in.size()),
                   &mapped, static_cast<utf8proc_option_t>(options));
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

// Text made only of ASCII and the basic Cyrillic block (U+0400-U+045F), the
// bulk of the names here, is its own NFC: none of these characters takes a
// combining mark or composes with a neighbour. Its full folding maps A-Z and
// U+0400-U+042F within the same set, so the folded text is NFC too. Other
// text goes through utf8proc.
bool foldSimple(std::string_view path, std::string& out) {
  out.resize(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x80) {
      out[i] = text::ToLowerASCII(static_cast<char>(c));
      continue;
    }
    // Two-byte forms of U+0400-U+045F: D0 80-BF, D1 80-9F.
    if (i + 1 >= path.size()) return false;
    const auto d = static_cast<unsigned char>(path[i + 1]);
    if (!((c == 0xD0 && d >= 0x80 && d <= 0xBF) || (c == 0xD1 && d >= 0x80 && d <= 0x9F))) return false;
    char32_t r = (static_cast<char32_t>(c & 0x1F) << 6) | (d & 0x3F);
    if (r <= 0x040F) {
      r += 0x50;  // Ѐ-Џ -> ѐ-џ
    } else if (r <= 0x042F) {
      r += 0x20;  // А-Я -> а-я
    }
    out[i] = static_cast<char>(0xC0 | (r >> 6));
    out[i + 1] = static_cast<char>(0x80 | (r & 0x3F));
    ++i;
  }
  return true;
}

void foldInto(std::string_view path, std::string& out) {
  if (foldSimple(path, out)) return;
  std::string nfc;
  if (!mapText(path, UTF8PROC_STABLE | UTF8PROC_COMPOSE, nfc)) {
    out.assign(path);
  } else if (!mapText(nfc, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD, out)) {
    out = std::move(nfc);
  }
}

// Key order: bytes in ascending order, compared as four big-endian words.
struct keyLess {
  bool operator()(const pathIndex::Key& a, const pathIndex::Key& b) const {
    for (size_t i = 0; i < kKeySize; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
    }
    return false;
  }
};

}  // namespace

std::string foldPath(std::string_view path) {
  std::string out;
  foldInto(path, out);
  return out;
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

pathIndex::pathIndex(files::File file) : file_(std::move(file)), hasher_(std::make_unique<sha256::Hasher>()) {}
pathIndex::~pathIndex() = default;
pathIndex::pathIndex(pathIndex&&) noexcept = default;
pathIndex& pathIndex::operator=(pathIndex&&) noexcept = default;

Status pathIndex::add(std::string_view serverPath) {
  foldInto(serverPath, folded_);
  hasher_->Update(folded_);
  keys_.push_back(hasher_->Finish());
  if (keys_.size() >= kMaxKeys) return flush();
  return {};
}

Status pathIndex::flush() {
  if (keys_.empty()) return {};
  std::sort(keys_.begin(), keys_.end(), keyLess{});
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
  const auto greater = [](const pathRun* a, const pathRun* b) { return keyLess{}(b->key, a->key); };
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
