/*
 * Builds a ZIP as a forward-only stream of bytes and keeps a record of each entry, from which the
 * central directory is made at the end. Bytes leave through one output callback that also advances
 * the running offset, so header offsets come from counting and not from asking the file. An entry
 * is added whole, streamed in pieces or copied still compressed from another ZIP; starting the
 * next entry or closing finishes one being streamed. The first failure sticks and is returned by
 * later calls. The functions that build headers and the directory also serve to test whether an
 * existing file has exactly this layout.
 */
#include "zip/zip_writer.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>

#include "core/files.hpp"
#include "core/files_fault.hpp"
#include "zip/zip_format.hpp"

namespace veltrin::zip {

using namespace zipformat;

namespace {

constexpr size_t kChunk = 64 * 1024;

// Continues a running CRC-32, where 0 starts a new one. The slices of at most 1 GiB keep each
// length within zlib's 32-bit uInt.
uint32_t crcOf(uint32_t crc, std::string_view data) {
  while (!data.empty()) {
    size_t k = std::min<size_t>(data.size(), 1u << 30);
    crc = static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(k)));
    data.remove_prefix(k);
  }
  return crc;
}

// A value equal to kMax32 saturates too, because that number in the field means that the real
// value stands in a ZIP64 field. The ZIP64 conditions elsewhere therefore test with >= and must
// stay in step with this.
uint32_t sat32(uint64_t v) { return v >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v); }

// An MS-DOS time and date that name a real moment, or no time at all
// (zero): readers turn fields out of range into times of their own.
bool validDOSTime(uint16_t time, uint16_t date) {
  if (time == 0 && date == 0) return true;
  const unsigned month = (date >> 5) & 0xF, day = date & 0x1F;
  // Seconds are stored in units of two: a field of 29 gives 58 and passes, 30 gives 60 and is
  // refused.
  const unsigned hour = time >> 11, minute = (time >> 5) & 0x3F, seconds = (time & 0x1F) * 2;
  return month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 && seconds < 60;
}

}  // namespace

// The callback holds only the descriptor's number and never closes it, so the caller must keep it
// open while the writer is in use.
ZipOutput fileOutput(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view bytes) -> Status { return files::WriteAll(fd, bytes, name); };
}

// Overwrites bytes already written, using pwrite so that the descriptor's own position stays at
// the end, where the next output goes. The descriptor must not be in O_APPEND mode, since Linux
// then appends whatever the offset says.
ZipPatch filePatch(int fd, std::string name) {
  return [fd, name = std::move(name)](uint64_t offset, std::string_view bytes) -> Status {
    // A nonzero result is reported as a failed write before any byte has been changed.
    if (int err = files::fault::Point(files::fault::Step::kWrite, name)) {
      return Fail(errors::FromErrno(err, "write", name));
    }
    while (!bytes.empty()) {
      // A write may be cut short, so both the view and the offset move on by what was taken, and
      // the loop writes the rest.
      const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(errors::FromErrno("write", name));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return {};
  };
}

ZipWriter::ZipWriter(ZipOutput out, ZipPatch patch, ZipWriterOptions options)
    : out_(std::move(out)), patch_(std::move(patch)), options_(options) {}

// Frees zlib's state when the writer is dropped in the middle of a deflated entry; finishEntry
// clears the flag after freeing it, so it is not freed twice.
ZipWriter::~ZipWriter() {
  if (deflating_) deflateEnd(zs_.get());
}

// Keeps the first error and returns that one, even when called with a later error, so callers see
// the cause and not its consequences.
Status ZipWriter::fail(Error err) {
  if (!failed_) failed_ = err;
  return Fail(*failed_);
}

// Everything but the header patches goes out here. The offset advances only after the output took
// the bytes, which keeps it equal to the position of the next header.
Status ZipWriter::emit(std::string_view bytes) {
  if (failed_) return Fail(*failed_);
  if (bytes.empty()) return {};
  if (auto s = out_(bytes); !s) return fail(s.error());
  offset_ += bytes.size();
  return {};
}

// Has to run before a new record is built: besides checking the name it finishes the entry still
// being streamed, which may emit a descriptor and so move offset_. The length limit is that of the
// 16-bit name field.
Status ZipWriter::checkName(std::string_view name) {
  if (failed_) return Fail(*failed_);
  if (closed_) return fail(errors::New("запись в закрытый ZIP"));
  if (name.empty() || name.size() > kMax16) {
    return fail(errors::New(fmt::format("недопустимое имя записи ZIP длиной {} байт", name.size())));
  }
  return finishEntry();
}

Status ZipWriter::writeLocalHeader(const Record& r) { return emit(localHeader(r)); }

// Emits nothing and depends on the record alone, so IsOwnLayout can rebuild the same bytes for
// comparison.
std::string ZipWriter::localHeader(const Record& r) {
  bool zip64 = r.compressedSize >= kMax32 || r.uncompressedSize >= kMax32;
  std::string h;
  h.reserve(kLocalLen + r.name.size() + 20);
  put32(h, kLocalSig);
  put16(h, zip64 ? kVersion45 : r.readerVersion);
  put16(h, r.flags);
  put16(h, r.method);
  put16(h, r.modifiedTime);
  put16(h, r.modifiedDate);
  bool descriptor = (r.flags & kZipFlagDataDescriptor) != 0;
  // With a descriptor the values are not known yet, so the header carries zeros and the real ones
  // follow the data.
  put32(h, descriptor ? 0 : r.crc32);
  put32(h, descriptor ? 0 : (zip64 ? kMax32 : r.compressedSize));
  put32(h, descriptor ? 0 : (zip64 ? kMax32 : r.uncompressedSize));
  put16(h, r.name.size());
  // The ZIP64 field takes 20 bytes: a 2-byte ID, a 2-byte length and two 8-byte sizes. It holds
  // both sizes even if only one is too large, the uncompressed one first, the reverse of the
  // header's order.
  put16(h, zip64 ? 20 : 0);
  h += r.name;
  if (zip64) {  // only a raw copy of an entry above 4 GiB needs this
    put16(h, kZip64ExtraID);
    put16(h, 16);
    put64(h, r.uncompressedSize);
    put64(h, r.compressedSize);
  }
  return h;
}

// Compresses the whole content in memory before the header goes out, so the header already carries
// the final CRC-32 and sizes and needs neither a patch nor a descriptor.
Status ZipWriter::add(std::string_view name, uint16_t method, std::string_view content) {
  if (auto s = checkName(name); !s) return s;
  if (method != kZipStored && method != kZipDeflated)
    return fail(errors::New(fmt::format("неподдерживаемый метод сжатия ZIP {}", method)));
  std::string packed;
  if (method == kZipDeflated) {
    if (content.size() > (1u << 30)) return fail(errors::New("запись ZIP слишком велика для сжатия целиком"));
    z_stream zs{};
    // A window no larger than the content needs (any reader's 32 KiB window
    // reads it): small entries then cost no large tables.
    int windowBits = 9;
    while (windowBits < MAX_WBITS && (size_t{1} << windowBits) < content.size()) ++windowBits;
    // The negative window bits select raw deflate, without zlib's header and trailer, as ZIP
    // requires. The memory level shrinks with the window: 1000 bytes of content give 10 bits and
    // level 3, while the full 15 bits give level 8.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -windowBits, std::min(8, windowBits - 7),
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail(errors::New("не удалось начать сжатие записи ZIP"));
    }
    // deflateBound gives room for the worst case, so a single call with Z_FINISH can complete the
    // stream; any result but Z_STREAM_END is a failure.
    packed.resize(deflateBound(&zs, static_cast<uLong>(content.size())));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    zs.avail_in = static_cast<uInt>(content.size());
    zs.next_out = reinterpret_cast<Bytef*>(packed.data());
    zs.avail_out = static_cast<uInt>(packed.size());
    int rc = deflate(&zs, Z_FINISH);
    packed.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail(errors::New("не удалось сжать запись ZIP"));
  }
  std::string_view data = method == kZipDeflated ? std::string_view(packed) : content;
  Record r{std::string(name),
           options_.unixFiles ? kZipUnixCreator : kVersion20,
           kVersion20,
           static_cast<uint16_t>(hasNonASCII(name) ? kZipFlagUTF8 : 0),
           method,
           0,
           0,
           crcOf(0, content),
           data.size(),
           content.size(),
           options_.unixFiles ? kZipUnixRegularFile : 0,
           offset_};
  if (auto s = writeLocalHeader(r); !s) return s;
  if (auto s = emit(data); !s) return s;
  // The record is kept only once header and data are out, so the directory never lists an entry
  // that was not written.
  records_.push_back(std::move(r));
  return {};
}

// Starts an entry whose data comes through write. Its CRC-32 and sizes begin at zero and grow with
// the data; finishEntry then puts them into the header if there is a patch callback, or else into
// a descriptor, which the flag chosen here announces.
Status ZipWriter::create(std::string_view name, uint16_t method) {
  if (auto s = checkName(name); !s) return s;
  if (method != kZipStored && method != kZipDeflated)
    return fail(errors::New(fmt::format("неподдерживаемый метод сжатия ZIP {}", method)));
  Record r{std::string(name),
           options_.unixFiles ? kZipUnixCreator : kVersion20,
           kVersion20,
           static_cast<uint16_t>((patch_ ? 0 : kZipFlagDataDescriptor) | (hasNonASCII(name) ? kZipFlagUTF8 : 0)),
           method,
           0,
           0,
           static_cast<uint32_t>(::crc32(0L, Z_NULL, 0)),
           0,
           0,
           options_.unixFiles ? kZipUnixRegularFile : 0,
           offset_};
  if (auto s = writeLocalHeader(r); !s) return s;
  // Stored before any data arrives, because write, deflateChunk and finishEntry all update
  // records_.back().
  records_.push_back(std::move(r));
  if (method == kZipDeflated) {
    if (!zs_) zs_ = std::make_unique<z_stream>();
    // The zeroed allocator fields make zlib use its default ones. Clearing a reused stream loses
    // nothing, as checkName has already ended the previous entry's deflate state.
    std::memset(zs_.get(), 0, sizeof(z_stream));
    if (deflateInit2(zs_.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail(errors::New("не удалось начать сжатие записи ZIP"));
    }
    // Set only after deflateInit2 succeeded, so that the destructor does not end a stream that was
    // never started.
    deflating_ = true;
  }
  streaming_ = true;
  return {};
}

Status ZipWriter::deflateChunk(std::string_view data, int flush) {
  unsigned char out[kChunk];
  zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs_->avail_in = static_cast<uInt>(data.size());
  for (;;) {
    zs_->next_out = out;
    zs_->avail_out = sizeof out;
    int rc = deflate(zs_.get(), flush);
    if (rc == Z_STREAM_ERROR) return fail(errors::New("не удалось сжать запись ZIP"));
    size_t n = sizeof out - zs_->avail_out;
    if (auto s = emit(std::string_view(reinterpret_cast<char*>(out), n)); !s) return s;
    records_.back().compressedSize += n;
    // Without a flush, the input must be used up and the output buffer not full, since a full one
    // may mean that more output is waiting. When finishing, only Z_STREAM_END counts. An extra
    // round with nothing left to produce emits zero bytes and does no harm.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_->avail_in == 0 && zs_->avail_out != 0)) return {};
  }
}

// Valid only between create and the call that finishes the entry. The CRC-32 and the uncompressed
// size cover the data as given, while the compressed size counts what is emitted.
Status ZipWriter::write(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (!streaming_) return fail(errors::New("запись ZIP не начата"));
  Record& r = records_.back();
  r.crc32 = crcOf(r.crc32, data);
  r.uncompressedSize += data.size();
  if (r.method == kZipStored) {
    r.compressedSize += data.size();
    return emit(data);
  }
  while (!data.empty()) {
    size_t k = std::min<size_t>(data.size(), kChunk);
    if (auto s = deflateChunk(data.substr(0, k), Z_NO_FLUSH); !s) return s;
    data.remove_prefix(k);
  }
  return {};
}

Status ZipWriter::finishEntry() {
  if (!streaming_) return {};
  // Cleared first, so a failure below cannot lead to the same entry being finished a second time.
  streaming_ = false;
  Record& r = records_.back();
  if (r.method == kZipDeflated) {
    Status s = deflateChunk({}, Z_FINISH);
    // Runs whether or not the last chunk succeeded, so the deflate state is released on both
    // paths.
    deflateEnd(zs_.get());
    deflating_ = false;
    if (!s) return s;
  }
  if (patch_) {
    // The local header was written with zeros: its CRC-32 and sizes now.
    if (r.compressedSize >= kMax32 || r.uncompressedSize >= kMax32) {
      // The header was written without a ZIP64 field and there is no room to insert one, so sizes
      // that need it are refused.
      return fail(errors::New("запись ZIP слишком велика"));
    }
    std::string values;
    put32(values, r.crc32);
    put32(values, r.compressedSize);
    put32(values, r.uncompressedSize);
    if (failed_) return Fail(*failed_);
    // The CRC-32 stands 14 bytes into the header, after the 4-byte signature and five 2-byte
    // fields, and the two sizes follow it directly. The patch replaces bytes in place, so offset_
    // does not change.
    if (auto s = patch_(r.headerOffset + 14, values); !s) return fail(s.error());
    return {};
  }
  std::string d;
  put32(d, kDescriptorSig);
  put32(d, r.crc32);
  // If either size reaches the limit, both take 8 bytes, by the same test that gives the directory
  // record its ZIP64 field.
  if (r.compressedSize >= kMax32 || r.uncompressedSize >= kMax32) {
    put64(d, r.compressedSize);
    put64(d, r.uncompressedSize);
  } else {
    put32(d, r.compressedSize);
    put32(d, r.uncompressedSize);
  }
  return emit(d);
}

// Copies the compressed bytes without inflating them. The header goes out before the source is
// read, so a source that fails afterwards leaves a partial entry in the output and the writer in
// its failed state.
Status ZipWriter::copyRaw(const ZipReader& source, const ZipEntry& entry) {
  if (auto s = checkName(entry.name); !s) return s;
  if (entry.method != kZipStored && entry.method != kZipDeflated) {
    return fail(errors::New(fmt::format("неподдерживаемый метод сжатия ZIP {}", entry.method)));
  }
  Record r = copied(entry, offset_);
  if (auto s = writeLocalHeader(r); !s) return s;
  return copyData(source, entry, std::move(r));
}

// Carries over the name, method, CRC-32, sizes and a valid time, and replaces the rest with fixed
// values. The source's flags are dropped, descriptor bit included, so the header states the sizes
// itself. IsOwnLayout relies on this mapping, so a change here changes which files it accepts.
ZipWriter::Record ZipWriter::copied(const ZipEntry& entry, uint64_t offset) {
  const bool time = validDOSTime(entry.modifiedTime, entry.modifiedDate);
  return Record{entry.name,
                kZipUnixCreator,
                kVersion20,
                static_cast<uint16_t>(hasNonASCII(entry.name) ? kZipFlagUTF8 : 0),
                entry.method,
                static_cast<uint16_t>(time ? entry.modifiedTime : 0),
                static_cast<uint16_t>(time ? entry.modifiedDate : 0),
                entry.crc32,
                entry.compressedSize,
                entry.uncompressedSize,
                kZipUnixRegularFile,
                offset};
}

Status ZipWriter::copyData(const ZipReader& source, const ZipEntry& entry, Record r) {
  auto in = source.openRaw(entry);
  if (!in) return fail(in.error());
  // No larger than the data, and not cleared first: most entries of a set
  // are small, and the buffer is written over before it is read.
  const size_t chunk = static_cast<size_t>(std::clamp<uint64_t>(entry.compressedSize, 1, kChunk));
  std::unique_ptr<char[]> buffer(new char[chunk]);
  char* const buf = buffer.get();
  uint64_t copied = 0;
  for (;;) {
    auto n = in->read(buf, chunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    copied += *n;
    if (auto s = emit(std::string_view(buf, *n)); !s) return s;
  }
  // The header has already promised this size, so a shortfall would put every later offset out of
  // place. Raw reading does not check the CRC-32, and neither does this copy.
  if (copied != entry.compressedSize) return fail(zipFormatError("данные записи обрываются"));
  records_.push_back(std::move(r));
  return {};
}

// Calling it again after success does nothing, and after a failure it returns the first error. The
// last entry must be finished first, since that completes its record and may move offset_, which
// is where the directory starts.
Status ZipWriter::close() {
  if (failed_) return Fail(*failed_);
  if (closed_) return {};
  if (auto s = finishEntry(); !s) return s;
  closed_ = true;
  return emit(directory(records_, offset_));
}

std::string ZipWriter::directory(const std::vector<Record>& records, uint64_t directoryOffset) {
  std::string out;
  for (const Record& r : records) {
    bool bigU = r.uncompressedSize >= kMax32, bigC = r.compressedSize >= kMax32, bigO = r.headerOffset >= kMax32;
    std::string extra;
    // Only the values that overflow go into the field, in this fixed order. An entry of 100 bytes
    // at offset 5 GiB gets just the offset: 8 bytes of values, 12 with ID and length.
    if (bigU || bigC || bigO) {
      std::string values;
      if (bigU) put64(values, r.uncompressedSize);
      if (bigC) put64(values, r.compressedSize);
      if (bigO) put64(values, r.headerOffset);
      put16(extra, kZip64ExtraID);
      put16(extra, values.size());
      extra += values;
    }
    uint16_t reader = extra.empty() ? r.readerVersion : std::max<uint16_t>(r.readerVersion, kVersion45);
    // Raises only the low byte, the version; the high byte keeps the creator system.
    uint16_t creator = extra.empty() ? r.creatorVersion
                                     : static_cast<uint16_t>((r.creatorVersion & 0xFF00) |
                                                             std::max<uint16_t>(r.creatorVersion & 0xFF, kVersion45));
    std::string h;
    h.reserve(kDirectoryLen + r.name.size() + extra.size());
    put32(h, kDirectorySig);
    put16(h, creator);
    put16(h, reader);
    put16(h, r.flags);
    put16(h, r.method);
    put16(h, r.modifiedTime);
    put16(h, r.modifiedDate);
    put32(h, r.crc32);
    put32(h, sat32(r.compressedSize));
    put32(h, sat32(r.uncompressedSize));
    put16(h, r.name.size());
    put16(h, extra.size());
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, r.externalAttributes);
    put32(h, sat32(r.headerOffset));
    h += r.name;
    h += extra;
    out += h;
  }
  // Taken before the end records are appended to the same string, which must not count towards the
  // directory's size.
  const uint64_t directorySize = out.size();
  const uint64_t count = records.size();
  std::string& end = out;
  if (count >= kMax16 || directorySize >= kMax32 || directoryOffset >= kMax32) {
    const uint64_t recordOffset = directoryOffset + directorySize;
    put32(end, kZip64EndSig);
    // The size field leaves out the signature and itself, 4 + 8 = 12 bytes.
    put64(end, kZip64EndLen - 12);
    put16(end, kVersion45);
    put16(end, kVersion45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count);
    put64(end, count);
    put64(end, directorySize);
    put64(end, directoryOffset);
    put32(end, kZip64LocatorSig);
    put32(end, 0);
    // The locator gives the offset of the ZIP64 end record, which lies right behind the directory.
    put64(end, recordOffset);
    put32(end, 1);
  }
  put32(end, kEndSig);
  put16(end, 0);
  put16(end, 0);
  put16(end, std::min(count, kMax16));
  put16(end, std::min(count, kMax16));
  put32(end, sat32(directorySize));
  put32(end, sat32(directoryOffset));
  put16(end, 0);
  return out;
}

// Tells whether the file is byte for byte what copyRaw and close would write for these entries,
// apart from the entries' data, which is not compared. The entries must come in file order and
// leave no gaps: with a 5-byte name and 100 bytes of data, the first header takes 30 + 5 bytes and
// the second must start at 135.
bool ZipWriter::IsOwnLayout(const ZipReader& zip, const std::vector<ZipEntry>& entries) {
  // What copyRaw makes of each entry, header by header: the data between
  // the headers is the entries' own, at the offsets they were read from.
  constexpr uint64_t kMaxDirectory = 64ull << 20;
  std::vector<Record> records;
  records.reserve(entries.size());
  std::string have;
  uint64_t at = 0;
  for (const ZipEntry& e : entries) {
    if (e.headerOffset != at || (e.method != kZipStored && e.method != kZipDeflated)) return false;
    Record r = copied(e, at);
    const std::string want = localHeader(r);
    // The first test keeps the subtraction from wrapping. Passing the second also means that at
    // stays within the file after each step, which the subtraction behind the loop relies on.
    if (at > zip.size() || zip.size() - at < want.size() + e.compressedSize) return false;
    have.resize(want.size());
    if (!zip.readAt(at, have.data(), have.size()) || have != want) return false;
    at += want.size() + e.compressedSize;
    records.push_back(std::move(r));
  }
  const std::string want = directory(records, at);
  // The rest of the file must be exactly the directory and end records, so trailing bytes fail
  // here. The cap is tested before the buffer grows to that size.
  if (zip.size() - at != want.size() || want.size() > kMaxDirectory) return false;
  have.resize(want.size());
  return zip.readAt(at, have.data(), have.size()) && have == want;
}

}  // namespace veltrin::zip
