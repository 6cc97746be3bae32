#include "zip/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/quote.hpp"
#include "zip/zip_format.hpp"

namespace veltrin::zip {

using namespace zipformat;

const Error ErrStreamEndsEarly("сжатые данные записи ZIP кончаются раньше её сжатого размера");

Error zipFormatError(std::string_view what) { return errors::New(fmt::format("некорректный ZIP: {}", what)); }

namespace {

Error errCRC() { return errors::New("контрольная сумма CRC-32 записи ZIP не совпадает"); }
Error errTooLong() { return errors::New("данные записи ZIP длиннее заявленного размера"); }
Error errTooShort() { return errors::New("данные записи ZIP короче заявленного размера"); }
Error errTruncated() { return errors::New("сжатые данные записи ZIP обрываются"); }
Error errCorrupt() { return errors::New("сжатые данные записи ZIP повреждены"); }
Error errTrailing() { return ErrStreamEndsEarly; }

constexpr size_t kBufferSize = 64 * 1024;

// Sequential reading of one region of the file through a buffer.
class RegionReader {
 public:
  RegionReader(const ZipReader& zip, uint64_t offset, uint64_t size) : zip_(zip), next_(offset), left_(size) {}

  // Exactly n bytes, or a format error when the region ends first.
  Status take(void* out, size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (pos_ == buf_.size()) {
        if (left_ == 0) return Fail(zipFormatError("центральный каталог обрывается"));
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(left_, kBufferSize));
        buf_.resize(chunk);
        if (auto s = zip_.readMeta(next_, buf_.data(), chunk); !s) return s;
        next_ += chunk;
        left_ -= chunk;
        pos_ = 0;
      }
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(dst, buf_.data() + pos_, k);
      pos_ += k;
      dst += k;
      n -= k;
    }
    return {};
  }

  Status skip(size_t n) {
    unsigned char scratch[512];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      if (auto s = take(scratch, k); !s) return s;
      n -= k;
    }
    return {};
  }

 private:
  const ZipReader& zip_;
  uint64_t next_;
  uint64_t left_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0;
};

// Applies the ZIP64 extended-information field to the values that are
// saturated in the fixed part of the record.
Status applyZip64(ZipEntry& e, std::string_view extra, bool needU, bool needC, bool needOffset) {
  if (!needU && !needC && !needOffset) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t left = extra.size();
  while (left >= 4) {
    uint16_t id = get16(p);
    uint16_t len = get16(p + 2);
    p += 4;
    left -= 4;
    if (len > left) break;
    if (id == kZip64ExtraID) {
      const unsigned char* q = p;
      size_t have = len;
      auto next = [&](uint64_t& v) {
        if (have < 8) return false;
        v = get64(q);
        q += 8;
        have -= 8;
        return true;
      };
      if ((needU && !next(e.uncompressedSize)) || (needC && !next(e.compressedSize)) ||
          (needOffset && !next(e.headerOffset))) {
        return Fail(zipFormatError("поле ZIP64 записи слишком короткое"));
      }
      return {};
    }
    p += len;
    left -= len;
  }
  return Fail(zipFormatError("нет поля ZIP64 для размеров записи"));
}

// The name an entry is read by (see ZipEntry::name).
std::string readName(std::string_view stored, uint16_t flags, std::string_view extra) {
  if ((flags & kZipFlagUTF8) != 0) return std::string(stored);
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t left = extra.size();
  while (left >= 4) {
    const uint16_t id = get16(p), len = get16(p + 2);
    p += 4;
    left -= 4;
    if (len > left) break;
    if (id == kUnicodePathID) {
      const uint32_t crc = static_cast<uint32_t>(::crc32(
          ::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(stored.data()), static_cast<uInt>(stored.size())));
      if (len >= 5 && p[0] == 1 && get32(p + 1) == crc) {
        return std::string(reinterpret_cast<const char*>(p) + 5, len - 5);
      }
      break;
    }
    p += len;
    left -= len;
  }
  return std::string(stored);
}

// The extra field is a run of whole fields, each an id, a length and that
// many bytes, with nothing left over and no id twice: readers that check the
// lengths refuse anything else, those that do not read the rest as they
// please, and of two fields of one id some take the first, some the last.
bool wholeExtraFields(std::string_view extra) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  size_t left = extra.size();
  std::vector<uint16_t> ids;
  while (left > 0) {
    if (left < 4) return false;
    const uint16_t id = get16(p);
    const size_t len = get16(p + 2);
    if (len > left - 4 || std::find(ids.begin(), ids.end(), id) != ids.end()) return false;
    ids.push_back(id);
    p += 4 + len;
    left -= 4 + len;
  }
  return true;
}

// The flag bits that change how an entry's bytes are read: encryption,
// patched data, strong encryption and masked headers. This reader reads
// none of them. (The deflate level, the data descriptor and UTF-8 it reads;
// the bits left have no meaning for reading.)
constexpr uint16_t kZipFlagsUnread = 0x0001 | 0x0020 | 0x0040 | 0x2000;

// What must hold of one entry's own fields, as its directory record or its
// local header gives them, for this reader to read it at all and one way.
Status checkEntryFields(const ZipEntry& e, uint16_t flags, std::string_view extra) {
  const std::string name = text::Quote(e.name);
  if ((flags & kZipFlagsUnread) != 0) {
    // What the bits mean, for those who make the ZIP: a password, a
    // patch against another file, or hidden headers.
    std::string_view why = "сжата как исправление к другому файлу (patched data)";
    if ((flags & 0x2000) != 0) why = "зашифрована вместе с заголовками";
    if ((flags & 0x0041) != 0) why = "зашифрована (защищена паролем); соберите ZIP без пароля";
    return Fail(zipFormatError(
        fmt::format("запись {} с неподдерживаемыми флагами {:#06x}: запись {}", name, flags & kZipFlagsUnread, why)));
  }
  // Fields that run past the extra field, or two of one id, leave it open
  // which ZIP64 sizes or which Unicode path stand for the entry.
  if (!wholeExtraFields(extra)) {
    return Fail(zipFormatError(fmt::format("дополнительные поля записи {} повреждены", name)));
  }
  return {};
}

// A ZIP record signature: "PK" and one of the record kinds.
bool isRecordSignature(uint32_t v) {
  static constexpr uint32_t kSignatures[] = {kLocalSig,    kDirectorySig,    kEndSig,
                                             kZip64EndSig, kZip64LocatorSig, kDescriptorSig,
                                             0x05054b50,   // digital signature of the directory
                                             0x08064b50};  // archive extra data
  return std::find(std::begin(kSignatures), std::end(kSignatures), v) != std::end(kSignatures);
}

}  // namespace

ZipEntryType zipEntryType(const ZipEntry& entry) {
  switch ((entry.externalAttributes >> 16) & S_IFMT) {
    case S_IFLNK:
    case S_IFBLK:
    case S_IFCHR:
    case S_IFIFO:
    case S_IFSOCK: return ZipEntryType::unsupported;
    default: break;
  }
  if (!entry.name.empty() && entry.name.back() == '/') return ZipEntryType::folder;
  switch (entry.creatorSystem()) {
    case kZipSystemUnix:
    case kZipSystemMacOSX: {
      uint32_t mode = entry.externalAttributes >> 16;
      return (mode & S_IFMT) == S_IFDIR ? ZipEntryType::folder : ZipEntryType::regular;
    }
    case kZipSystemMSDOS:
    case kZipSystemNTFS:
    case kZipSystemVFAT: return (entry.externalAttributes & 0x10) != 0 ? ZipEntryType::folder : ZipEntryType::regular;
    default: return ZipEntryType::regular;
  }
}

// ---------------------------------------------------------------------------
// ZipReader

Result<ZipReader> ZipReader::Open(const std::string& path) {
  // Non-blocking: a FIFO or a device put at `path` is refused by its type
  // instead of holding the caller until someone writes to it.
  files::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), path);
  if (!file.IsOpen()) return Fail(errors::FromErrno("open", path));
  return Adopt(std::move(file), path);
}

Result<ZipReader> ZipReader::OpenDescriptor(int fd, std::string name, const ZipOpenOptions& options) {
  files::File own(::fcntl(fd, F_DUPFD_CLOEXEC, 0), name);
  if (!own.IsOpen()) return Fail(errors::FromErrno("dup", name));
  return Adopt(std::move(own), std::move(name), options);
}

Result<ZipReader> ZipReader::Adopt(files::File file, std::string name, const ZipOpenOptions& options) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return Fail(errors::FromErrno("stat", name));
  if (!S_ISREG(st.st_mode)) return Fail(zipFormatError("это не обычный файл"));
  ZipReader zip(std::move(file), std::move(name), static_cast<uint64_t>(st.st_size));
  zip.metadataLeft_ = options.metadataLimit;
  if (auto s = zip.readEnd(options.endOffset); !s) return Fail(s.error());
  return zip;
}

Status ZipReader::readAt(uint64_t offset, void* buffer, size_t size) const {
  auto* p = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = ::pread(file_.fd(), p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno("read", path_));
    }
    if (n == 0) return Fail(zipFormatError("файл обрывается"));
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status ZipReader::readMeta(uint64_t offset, void* buffer, size_t size) const {
  if (size > metadataLeft_) return Fail(zipFormatError("каталог слишком велик"));
  metadataLeft_ -= size;
  return readAt(offset, buffer, size);
}

Status ZipReader::readEnd(std::optional<uint64_t> givenEnd) {
  if (size_ < kEndLen) return Fail(zipFormatError("не найден конец центрального каталога"));
  std::vector<unsigned char> tail;
  uint64_t endOffset = 0;
  if (givenEnd) {
    // The caller found the record: it must be one, with its comment inside
    // the file.
    if (*givenEnd > size_ - kEndLen) return Fail(zipFormatError("не найден конец центрального каталога"));
    tail.resize(kEndLen);
    if (auto s = readMeta(*givenEnd, tail.data(), kEndLen); !s) return s;
    if (get32(tail.data()) != kEndSig || *givenEnd + kEndLen + get16(&tail[20]) > size_) {
      return Fail(zipFormatError("не найден конец центрального каталога"));
    }
    endOffset = *givenEnd;
  } else {
    size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size_, kEndLen + 0xFFFF));
    uint64_t tailStart = size_ - tailLen;
    std::vector<unsigned char> all(tailLen);
    if (auto s = readMeta(tailStart, all.data(), tailLen); !s) return s;
    // The last signature whose comment fits in the file.
    size_t pos = tailLen;
    for (size_t p = tailLen - kEndLen + 1; p-- > 0;) {
      if (get32(&all[p]) == kEndSig && p + kEndLen + get16(&all[p + 20]) <= tailLen) {
        pos = p;
        break;
      }
    }
    if (pos == tailLen) return Fail(zipFormatError("не найден конец центрального каталога"));
    tail.assign(all.begin() + static_cast<ptrdiff_t>(pos), all.begin() + static_cast<ptrdiff_t>(pos + kEndLen));
    endOffset = tailStart + pos;
  }
  const unsigned char* e = tail.data();
  endOffset_ = endOffset;
  uint16_t disk = get16(e + 4), directoryDisk = get16(e + 6);
  uint64_t onDisk = get16(e + 8), total = get16(e + 10);
  uint64_t dirSize = get32(e + 12), dirOffset = get32(e + 16);
  uint64_t limit = endOffset;  // the directory lies before this offset

  // A ZIP64 locator right before the end record leads to the ZIP64 end record.
  if (endOffset >= kZip64LocatorLen) {
    unsigned char loc[kZip64LocatorLen];
    if (auto s = readMeta(endOffset - kZip64LocatorLen, loc, sizeof loc); !s) return s;
    if (get32(loc) == kZip64LocatorSig) {
      uint64_t recOffset = get64(loc + 8);
      if (get32(loc + 4) != 0 || get32(loc + 16) > 1)
        return Fail(zipFormatError("многотомные архивы не поддерживаются"));
      // The ZIP64 record lies right before its locator, where readers that
      // never follow the locator's offset look for it, and it has no
      // extensible data: anything between the two could be a directory of
      // its own for the readers that take the classic record.
      if (recOffset > endOffset - kZip64LocatorLen || endOffset - kZip64LocatorLen - recOffset != kZip64EndLen) {
        return Fail(zipFormatError("неверное смещение конца каталога ZIP64"));
      }
      unsigned char r[kZip64EndLen];
      if (auto s = readMeta(recOffset, r, sizeof r); !s) return s;
      if (get32(r) != kZip64EndSig || get64(r + 4) != kZip64EndLen - 12) {
        return Fail(zipFormatError("не найден конец каталога ZIP64"));
      }
      const uint64_t disk64 = get32(r + 16), directoryDisk64 = get32(r + 20);
      const uint64_t onDisk64 = get64(r + 24), total64 = get64(r + 32);
      const uint64_t dirSize64 = get64(r + 40), dirOffset64 = get64(r + 48);
      // Every field of the classic record is either saturated or the ZIP64
      // value itself, so the readers that use the classic record where it
      // is not saturated find the same directory.
      auto agrees = [](uint64_t classic, uint64_t saturated, uint64_t wide) {
        return classic == saturated || classic == wide;
      };
      if (!agrees(disk, kMax16, disk64) || !agrees(directoryDisk, kMax16, directoryDisk64) ||
          !agrees(onDisk, kMax16, onDisk64) || !agrees(total, kMax16, total64) || !agrees(dirSize, kMax32, dirSize64) ||
          !agrees(dirOffset, kMax32, dirOffset64)) {
        return Fail(zipFormatError("конец каталога ZIP64 расходится с обычным концом каталога"));
      }
      disk = disk64 == 0 && directoryDisk64 == 0 ? 0 : 1;
      directoryDisk = 0;
      onDisk = onDisk64;
      total = total64;
      dirSize = dirSize64;
      dirOffset = dirOffset64;
      limit = recOffset;
      zip64End_ = recOffset;
    }
  }
  if (disk != 0 || directoryDisk != 0 || onDisk != total)
    return Fail(zipFormatError("многотомные архивы не поддерживаются"));
  if (dirOffset > limit || dirSize > limit - dirOffset)
    return Fail(zipFormatError("центральный каталог за пределами файла"));
  entries_ = total;
  endRecords_ = limit;
  directoryOffset_ = dirOffset;
  directorySize_ = dirSize;
  return {};
}

Result<std::vector<ZipEntry>> ZipReader::readDirectory() const {
  if (entries_ > directorySize_ / kDirectoryLen)
    return Fail(zipFormatError("число записей не соответствует размеру каталога"));
  std::vector<ZipEntry> out;
  out.reserve(static_cast<size_t>(entries_));
  RegionReader in(*this, directoryOffset_, directorySize_);
  std::string extra;
  for (uint64_t i = 0; i < entries_; ++i) {
    unsigned char h[kDirectoryLen];
    if (auto s = in.take(h, sizeof h); !s) return Fail(s.error());
    if (get32(h) != kDirectorySig) return Fail(zipFormatError("повреждена запись центрального каталога"));
    ZipEntry e;
    e.creatorVersion = get16(h + 4);
    e.readerVersion = get16(h + 6);
    e.flags = get16(h + 8);
    e.method = get16(h + 10);
    e.modifiedTime = get16(h + 12);
    e.modifiedDate = get16(h + 14);
    e.crc32 = get32(h + 16);
    e.compressedSize = get32(h + 20);
    e.uncompressedSize = get32(h + 24);
    size_t nameLen = get16(h + 28), extraLen = get16(h + 30), commentLen = get16(h + 32);
    e.externalAttributes = get32(h + 38);
    e.headerOffset = get32(h + 42);
    e.storedName.resize(nameLen);
    extra.resize(extraLen);
    if (auto s = in.take(e.storedName.data(), nameLen); !s) return Fail(s.error());
    e.comment.resize(commentLen);
    if (auto s = in.take(extra.data(), extraLen); !s) return Fail(s.error());
    if (auto s = in.take(e.comment.data(), commentLen); !s) return Fail(s.error());
    if (auto s =
            applyZip64(e, extra, e.uncompressedSize == kMax32, e.compressedSize == kMax32, e.headerOffset == kMax32);
        !s) {
      return Fail(s.error());
    }
    if (e.headerOffset > directoryOffset_ || directoryOffset_ - e.headerOffset < kLocalLen ||
        e.compressedSize > directoryOffset_ - e.headerOffset - kLocalLen) {
      return Fail(zipFormatError("данные записи за пределами файла"));
    }
    e.name = readName(e.storedName, e.flags, extra);
    e.extra = extra;
    out.push_back(std::move(e));
  }

  // Each record claims at least its local header and its compressed data;
  // taken by offset, no claim may reach into the next one. Records sharing
  // data would let a small file stand for any amount of content.
  std::vector<std::pair<uint64_t, uint64_t>> claims;  // [start, end)
  claims.reserve(out.size());
  for (const ZipEntry& e : out) claims.emplace_back(e.headerOffset, e.headerOffset + kLocalLen + e.compressedSize);
  std::sort(claims.begin(), claims.end());
  for (size_t i = 1; i < claims.size(); ++i) {
    if (claims[i].first < claims[i - 1].second) return Fail(zipFormatError("данные записей перекрываются"));
  }
  return out;
}

Result<uint64_t> ZipReader::checkLocal(const ZipEntry& entry, uint64_t next) const {
  const Error mismatch = zipFormatError(
      fmt::format("локальный заголовок не совпадает с каталогом для записи {}", text::Quote(entry.name)));
  if (next - entry.headerOffset < kLocalLen) return Fail(mismatch);
  unsigned char h[kLocalLen];
  if (auto s = readAt(entry.headerOffset, h, sizeof h); !s) return Fail(s.error());
  // The local header's own flags say whether a data descriptor follows the
  // data.
  const uint16_t flags = get16(h + 6);
  const size_t nameLen = get16(h + 26), extraLen = get16(h + 28);
  if (get32(h) != kLocalSig || get16(h + 8) != entry.method || nameLen != entry.storedName.size() ||
      next - entry.headerOffset - kLocalLen < nameLen + extraLen) {
    return Fail(mismatch);
  }
  std::string tail(nameLen + extraLen, '\0');
  if (auto s = readAt(entry.headerOffset + kLocalLen, tail.data(), tail.size()); !s) return Fail(s.error());
  const std::string_view localName = std::string_view(tail).substr(0, nameLen);
  const std::string_view localExtra = std::string_view(tail).substr(nameLen);
  if (auto s = checkEntryFields(entry, flags, localExtra); !s) return Fail(s.error());
  // The same stored bytes, read as the same name.
  if (localName != entry.storedName || readName(localName, flags, localExtra) != entry.name) return Fail(mismatch);

  ZipEntry local;
  local.crc32 = get32(h + 14);
  local.compressedSize = get32(h + 18);
  local.uncompressedSize = get32(h + 22);
  if (auto s = applyZip64(local, std::string_view(tail).substr(nameLen), local.uncompressedSize == kMax32,
                          local.compressedSize == kMax32, false);
      !s) {
    return Fail(s.error());
  }
  const bool descriptor = (flags & kZipFlagDataDescriptor) != 0;
  // Without a descriptor the header carries the values; with one it may
  // leave them zero.
  auto agrees = [&](uint64_t v, uint64_t want) { return v == want || (descriptor && v == 0); };
  if (!agrees(local.crc32, entry.crc32) || !agrees(local.compressedSize, entry.compressedSize) ||
      !agrees(local.uncompressedSize, entry.uncompressedSize)) {
    return Fail(mismatch);
  }
  const uint64_t dataStart = entry.headerOffset + kLocalLen + nameLen + extraLen;
  if (next - dataStart < entry.compressedSize) return Fail(mismatch);
  const uint64_t dataEnd = dataStart + entry.compressedSize;
  if (!descriptor) return dataEnd;

  // The descriptor: an optional signature, the CRC-32 and both sizes in 4 or
  // 8 bytes each, agreeing with the record and ending where the next entry
  // begins. (The data's length is the record's; the descriptor only has to
  // fill the room left.)
  const uint64_t room = next - dataEnd;
  if (room < 12 || room > 24) return Fail(mismatch);
  unsigned char d[24];
  if (auto s = readAt(dataEnd, d, static_cast<size_t>(room)); !s) return Fail(s.error());
  for (size_t sig : {0, 4}) {
    for (size_t width : {4, 8}) {
      if ((sig == 4 && get32(d) != kDescriptorSig) || room != sig + 4 + 2 * width) continue;
      const unsigned char* q = d + sig;
      const uint64_t c = width == 4 ? get32(q + 4) : get64(q + 4);
      const uint64_t u = width == 4 ? get32(q + 4 + width) : get64(q + 4 + width);
      if (get32(q) == entry.crc32 && c == entry.compressedSize && u == entry.uncompressedSize) return next;
    }
  }
  return Fail(mismatch);
}

Status ZipReader::checkSignatures(const std::vector<ZipEntry>& entries) const {
  // Where records stand: each directory record (whose fixed fields after its
  // signature are numbers of its own, passed over), the ZIP64 end record and
  // its locator, and the end record read.
  std::vector<uint64_t> records;
  records.reserve(entries.size());
  uint64_t at = directoryOffset_;
  for (const ZipEntry& e : entries) {
    records.push_back(at);
    at += kDirectoryLen + e.storedName.size() + e.extra.size() + e.comment.size();
  }
  auto expected = [&](uint64_t offset) {
    if (offset == endOffset_) return true;
    if (zip64End_ && (offset == *zip64End_ || offset == endOffset_ - kZip64LocatorLen)) return true;
    auto it = std::upper_bound(records.begin(), records.end(), offset);
    if (it == records.begin()) return false;
    const uint64_t start = *std::prev(it);
    return offset == start || (offset - start >= 1 && offset + 4 <= start + kDirectoryLen);
  };
  std::vector<unsigned char> buf;
  for (uint64_t base = directoryOffset_; base + 3 < size_;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size_ - base, kBufferSize + 3));
    buf.resize(n);
    if (auto s = readAt(base, buf.data(), n); !s) return s;
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (buf[i] != 'P' || buf[i + 1] != 'K' || !isRecordSignature(get32(&buf[i]))) continue;
      if (!expected(base + i)) {
        return Fail(zipFormatError("в центральном каталоге или за ним есть лишняя запись ZIP"));
      }
    }
    base += n - 3;
  }
  return {};
}

Status ZipReader::checkLayout(const std::vector<ZipEntry>& entries) const {
  if (auto s = checkSignatures(entries); !s) return s;
  std::vector<const ZipEntry*> byOffset;
  byOffset.reserve(entries.size());
  for (const ZipEntry& e : entries) byOffset.push_back(&e);
  std::sort(byOffset.begin(), byOffset.end(),
            [](const ZipEntry* a, const ZipEntry* b) { return a->headerOffset < b->headerOffset; });
  uint64_t at = 0;
  for (size_t i = 0; i < byOffset.size(); ++i) {
    const ZipEntry& e = *byOffset[i];
    if (e.headerOffset != at) return Fail(zipFormatError("в ZIP есть данные вне записей"));
    if (auto s = checkEntryFields(e, e.flags, e.extra); !s) return s;
    const uint64_t next = i + 1 < byOffset.size() ? byOffset[i + 1]->headerOffset : directoryOffset_;
    if (next < e.headerOffset) return Fail(zipFormatError("данные записей перекрываются"));
    auto end = checkLocal(e, next);
    if (!end) return Fail(end.error());
    at = *end;
  }
  if (at != directoryOffset_) return Fail(zipFormatError("в ZIP есть данные вне записей"));
  return {};
}

Result<uint64_t> ZipReader::dataOffset(const ZipEntry& entry) const {
  if (entry.flags & kZipFlagEncrypted) return Fail(errors::New("зашифрованные записи ZIP не поддерживаются"));
  if (entry.method != kZipStored && entry.method != kZipDeflated) {
    return Fail(errors::New(
        fmt::format("неподдерживаемый метод сжатия ZIP {}: читаются только записи без сжатия и сжатые методом deflate",
                    entry.method)));
  }
  unsigned char h[kLocalLen];
  if (entry.headerOffset > size_ || size_ - entry.headerOffset < kLocalLen)
    return Fail(zipFormatError("локальный заголовок за пределами файла"));
  if (auto s = readAt(entry.headerOffset, h, sizeof h); !s) return Fail(s.error());
  if (get32(h) != kLocalSig) return Fail(zipFormatError("повреждён локальный заголовок записи"));
  uint64_t start = entry.headerOffset + kLocalLen + get16(h + 26) + get16(h + 28);
  if (start > directoryOffset_ || entry.compressedSize > directoryOffset_ - start) {
    return Fail(zipFormatError("данные записи за пределами файла"));
  }
  return start;
}

Result<ZipEntryStream> ZipReader::open(const ZipEntry& entry) const {
  auto start = dataOffset(entry);
  if (!start) return Fail(start.error());
  return ZipEntryStream(*this, entry, *start, false);
}

Result<ZipEntry> ZipReader::streamBounded(const ZipEntry& entry) const {
  if (entry.method != kZipDeflated) return entry;
  auto start = dataOffset(entry);
  if (!start) return Fail(start.error());
  ZipEntryStream in(*this, entry, *start, false);
  in.trailingAllowed_ = true;
  std::vector<char> buf(kBufferSize);
  for (;;) {
    auto n = in.read(buf.data(), buf.size());
    if (!n) return Fail(n.error());
    if (*n == 0) break;
  }
  ZipEntry bounded = entry;
  bounded.compressedSize = in.streamLength_;
  return bounded;
}

Result<ZipEntryStream> ZipReader::openRaw(const ZipEntry& entry) const {
  auto start = dataOffset(entry);
  if (!start) return Fail(start.error());
  return ZipEntryStream(*this, entry, *start, true);
}

// ---------------------------------------------------------------------------
// ZipEntryStream

ZipEntryStream::ZipEntryStream(const ZipReader& reader, ZipEntry entry, uint64_t dataOffset, bool raw)
    : reader_(&reader), entry_(std::move(entry)), offset_(dataOffset), remaining_(entry_.compressedSize), raw_(raw) {
  crc_ = static_cast<uint32_t>(::crc32(0L, Z_NULL, 0));
  if (!raw_ && entry_.method == kZipDeflated) {
    zs_ = std::make_unique<z_stream>();
    std::memset(zs_.get(), 0, sizeof(z_stream));
    inflating_ = inflateInit2(zs_.get(), -MAX_WBITS) == Z_OK;
  }
}

ZipEntryStream::ZipEntryStream(ZipEntryStream&& o) noexcept
    : reader_(o.reader_),
      entry_(std::move(o.entry_)),
      offset_(o.offset_),
      remaining_(o.remaining_),
      raw_(o.raw_),
      inflating_(std::exchange(o.inflating_, false)),
      finished_(o.finished_),
      trailingAllowed_(o.trailingAllowed_),
      produced_(o.produced_),
      streamLength_(o.streamLength_),
      crc_(o.crc_),
      zs_(std::move(o.zs_)),
      in_(std::move(o.in_)) {}

ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&& o) noexcept {
  if (this != &o) {
    if (inflating_) inflateEnd(zs_.get());
    reader_ = o.reader_;
    entry_ = std::move(o.entry_);
    offset_ = o.offset_;
    remaining_ = o.remaining_;
    raw_ = o.raw_;
    inflating_ = std::exchange(o.inflating_, false);
    finished_ = o.finished_;
    trailingAllowed_ = o.trailingAllowed_;
    produced_ = o.produced_;
    streamLength_ = o.streamLength_;
    crc_ = o.crc_;
    zs_ = std::move(o.zs_);
    in_ = std::move(o.in_);
  }
  return *this;
}

ZipEntryStream::~ZipEntryStream() {
  if (inflating_) inflateEnd(zs_.get());
}

Result<size_t> ZipEntryStream::fill() {
  size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining_, kBufferSize));
  in_.resize(chunk);
  if (auto s = reader_->readAt(offset_, in_.data(), chunk); !s) return Fail(s.error());
  offset_ += chunk;
  remaining_ -= chunk;
  return chunk;
}

Result<size_t> ZipEntryStream::read(char* buffer, size_t size) {
  if (size == 0) return 0;
  if (raw_) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(size, remaining_));
    if (k == 0) return 0;
    if (auto s = reader_->readAt(offset_, buffer, k); !s) return Fail(s.error());
    offset_ += k;
    remaining_ -= k;
    return k;
  }

  size_t got = 0;
  if (entry_.method == kZipStored) {
    got = static_cast<size_t>(std::min<uint64_t>(size, remaining_));
    if (got > 0) {
      if (auto s = reader_->readAt(offset_, buffer, got); !s) return Fail(s.error());
      offset_ += got;
      remaining_ -= got;
    } else {
      finished_ = true;
    }
  } else {
    if (!inflating_ && !finished_) return Fail(errors::New("не удалось начать распаковку записи ZIP"));
    while (got == 0 && !finished_) {
      if (zs_->avail_in == 0 && remaining_ > 0) {
        auto n = fill();
        if (!n) return Fail(n.error());
        zs_->next_in = in_.data();
        zs_->avail_in = static_cast<uInt>(*n);
      }
      zs_->next_out = reinterpret_cast<Bytef*>(buffer);
      zs_->avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
      uInt before = zs_->avail_out;
      int rc = inflate(zs_.get(), Z_NO_FLUSH);
      got = before - zs_->avail_out;
      if (rc == Z_STREAM_END) {
        finished_ = true;
        inflateEnd(zs_.get());
        inflating_ = false;
        // The stream ends exactly at the compressed size: bytes left after
        // it are what a reader that goes by the stream's own end (through
        // the local headers) takes for the next entry.
        streamLength_ = entry_.compressedSize - remaining_ - zs_->avail_in;
        if ((zs_->avail_in != 0 || remaining_ != 0) && !trailingAllowed_) return Fail(errTrailing());
      } else if (rc == Z_BUF_ERROR || (rc == Z_OK && got == 0)) {
        if (zs_->avail_in == 0 && remaining_ == 0) return Fail(errTruncated());
      } else if (rc != Z_OK) {
        return Fail(errCorrupt());
      }
    }
  }

  if (got > 0) {
    produced_ += got;
    if (produced_ > entry_.uncompressedSize) return Fail(errTooLong());
    crc_ = static_cast<uint32_t>(::crc32(crc_, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got)));
    return got;
  }
  // End of data: it is reported only when it is exactly what the directory says.
  if (produced_ < entry_.uncompressedSize) return Fail(errTooShort());
  if (crc_ != entry_.crc32) return Fail(errCRC());
  return 0;
}

}  // namespace veltrin::zip
