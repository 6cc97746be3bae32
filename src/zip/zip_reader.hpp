// Reading ZIP files (stored and deflated entries, ZIP64).
//
// The reader is built for untrusted input. Opening reads only the end of the
// file (the end-of-central-directory record and, where present, its ZIP64
// form), so callers can refuse a file by its entry count before a single
// directory record is parsed; the directory is read afterwards, in a
// streamed pass whose memory is bounded by the directory itself. Entry data is
// read through a stream that checks CRC-32 and the declared sizes. Entry
// names are plain bytes here: nothing in this file ever turns one into a
// file-system path.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::zip {

// Creator systems of the "version made by" field (its high byte).
inline constexpr uint8_t kZipSystemMSDOS = 0;
inline constexpr uint8_t kZipSystemUnix = 3;
inline constexpr uint8_t kZipSystemNTFS = 11;
inline constexpr uint8_t kZipSystemVFAT = 14;
inline constexpr uint8_t kZipSystemMacOSX = 19;

inline constexpr uint16_t kZipStored = 0;
inline constexpr uint16_t kZipDeflated = 8;

// General-purpose flag bits.
inline constexpr uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr uint16_t kZipFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kZipFlagUTF8 = 0x0800;

// One record of the central directory, with ZIP64 values already applied.
struct ZipEntry {
  // As this reader reads it; never a file-system path. Where the UTF-8 flag
  // is not set and an Info-ZIP Unicode path field vouches for the stored
  // name (its CRC-32 is that of the stored bytes), the field's text;
  // otherwise the stored bytes.
  std::string name;
  std::string storedName;  // the name's bytes in the directory record

  uint16_t creatorVersion = 0;  // "version made by": creator system in the high byte
  uint16_t readerVersion = 0;   // "version needed to extract"
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t modifiedTime = 0;  // MS-DOS time and date fields as stored
  uint16_t modifiedDate = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint32_t externalAttributes = 0;
  uint64_t headerOffset = 0;  // offset of the local header
  std::string extra;          // the directory record's extra field, as stored
  std::string comment;        // the entry's comment, as stored

  uint8_t creatorSystem() const { return static_cast<uint8_t>(creatorVersion >> 8); }
};

// What an entry stands for, by the name and by the creator system's reading
// of the external attributes.
enum class ZipEntryType { regular, folder, unsupported };

// An entry whose upper 16 bits of the external attributes hold the Unix type
// of a link, a device, a pipe or a socket is unsupported, whatever system
// made it: readers take those bits as a Unix mode for many creator systems
// (and where the low bits say so), and would make it a link. Otherwise an
// entry whose name ends with "/" is a folder, and the external attributes
// decide: their upper 16 bits are a Unix mode for entries made on Unix or
// macOS (a folder), and their low byte holds MS-DOS attributes for entries
// made on MS-DOS, NTFS or VFAT (0x10 makes a folder). Everything else is a
// regular file.
ZipEntryType zipEntryType(const ZipEntry& entry);

class ZipReader;

// How a ZIP is opened over a descriptor.
struct ZipOpenOptions {
  // Open on the end record at exactly this offset (found by the caller's own
  // search) instead of searching for one.
  std::optional<uint64_t> endOffset;
  // Bytes that reading the end records and the central directory may take
  // in total; reads of entry data do not count.
  uint64_t metadataLimit = UINT64_MAX;
};

// A stream of one entry's data. In checked mode it yields the uncompressed
// bytes and fails when they run past or stop short of the declared size or
// when their CRC-32 differs; the end of data (a read of 0 bytes) is reported
// only after every check has passed. In raw mode it yields the stored
// (compressed) bytes unchecked. The reader it came from must outlive it.
class ZipEntryStream {
 public:
  ZipEntryStream(ZipEntryStream&&) noexcept;
  ZipEntryStream& operator=(ZipEntryStream&&) noexcept;
  ~ZipEntryStream();

  // Up to `size` bytes into `buffer`; 0 at the end of the data.
  Result<size_t> read(char* buffer, size_t size);

  const ZipEntry& entry() const { return entry_; }

 private:
  friend class ZipReader;
  ZipEntryStream(const ZipReader& reader, ZipEntry entry, uint64_t dataOffset, bool raw);
  Result<size_t> fill();  // refills the input buffer from the file

  const ZipReader* reader_ = nullptr;
  ZipEntry entry_;
  uint64_t offset_ = 0;     // next file offset of compressed data
  uint64_t remaining_ = 0;  // compressed bytes not yet taken from the file
  bool raw_ = false;
  bool inflating_ = false;
  bool finished_ = false;
  bool trailingAllowed_ = false;  // bytes after the deflate stream's end are left unread
  uint64_t produced_ = 0;
  uint64_t streamLength_ = 0;  // compressed bytes the deflate stream took, once it ended
  uint32_t crc_ = 0;
  std::unique_ptr<z_stream> zs_;
  std::vector<unsigned char> in_;
};

class ZipReader {
 public:
  ZipReader(ZipReader&&) noexcept = default;
  ZipReader& operator=(ZipReader&&) noexcept = default;

  // Opens the file (without blocking, so anything but a regular file is
  // refused at once) and reads its end record: the entry count is known
  // after this and nothing of the directory has been read yet. A link at the
  // last component is followed; callers that must not follow one open the
  // file themselves and use OpenDescriptor.
  static Result<ZipReader> Open(const std::string& path);
  // The same over a descriptor the caller opened (for example with
  // O_NOFOLLOW, then judged with fstat). The reader reads through its own
  // duplicate of `fd`, so the caller keeps and closes `fd` as before; `name`
  // stands for the file in error texts. Reads are positioned (pread): the
  // descriptor's offset is neither used nor moved.
  static Result<ZipReader> OpenDescriptor(int fd, std::string name, const ZipOpenOptions& options = {});

  // The number of entries that the end record declares.
  uint64_t declaredEntries() const { return entries_; }

  // Parses the central directory: exactly declaredEntries() records, each
  // lying inside the directory, with its local header and data inside the
  // file, and no two of them sharing bytes (each record claims at least a
  // local header and its compressed data, so the entries' data together
  // never exceed the file). Call it after checking declaredEntries() against
  // a limit.
  Result<std::vector<ZipEntry>> readDirectory() const;

  // Checks that this reader's reading of the file is the only one it holds:
  // taken by offset, the entries' local headers, data and data descriptors
  // follow one another from the first byte to the central directory without
  // a gap (no entry that the directory does not list), each local header
  // names the same entry as its record (the same stored name and the same
  // name as read, method, and CRC-32 and sizes where the header or the
  // descriptor carries them), and from the directory's first byte to the
  // end of the file no ZIP record signature stands anywhere (at any offset,
  // across field boundaries included) but at the start of a directory
  // record or of the end records read: no second directory, no second end
  // record. Entries are neither encrypted nor patched, and their extra
  // fields are whole fields, none twice. Shapes that only other readers
  // take otherwise (data descriptors on stored data, names without the
  // UTF-8 flag, bytes after the end record) are left to the callers, which
  // hand out only ZIPs they wrote themselves.
  Status checkLayout(const std::vector<ZipEntry>& entries) const;

  // The entry's data, decompressed and checked.
  Result<ZipEntryStream> open(const ZipEntry& entry) const;
  // The entry's stored bytes as they are, for copying it into another ZIP.
  Result<ZipEntryStream> openRaw(const ZipEntry& entry) const;
  // The entry with its compressed size cut to where its deflate stream ends
  // (some earlier writers left bytes after it, which open() refuses with
  // ErrStreamEndsEarly), after its data is read and checked as open()
  // checks it; a stored entry as it is.
  Result<ZipEntry> streamBounded(const ZipEntry& entry) const;

  const std::string& path() const { return path_; }
  uint64_t size() const { return size_; }

  // Reads exactly `size` bytes at `offset`; a short file is a format error.
  Status readAt(uint64_t offset, void* buffer, size_t size) const;
  // readAt for the end records and the directory: counted against
  // ZipOpenOptions::metadataLimit, past which it is a format error.
  Status readMeta(uint64_t offset, void* buffer, size_t size) const;

 private:
  ZipReader(files::File file, std::string path, uint64_t size)
      : file_(std::move(file)), path_(std::move(path)), size_(size) {}
  static Result<ZipReader> Adopt(files::File file, std::string name, const ZipOpenOptions& options = {});
  Status readEnd(std::optional<uint64_t> endOffset);

  Result<uint64_t> dataOffset(const ZipEntry& entry) const;
  // The end of the entry's local header, data and descriptor at `offset`,
  // after checking them against the entry; `next` is where the following
  // entry (or the directory) begins.
  Result<uint64_t> checkLocal(const ZipEntry& entry, uint64_t next) const;
  // No record signature from the directory on but where records stand.
  Status checkSignatures(const std::vector<ZipEntry>& entries) const;

  files::File file_;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t entries_ = 0;
  uint64_t directoryOffset_ = 0;
  uint64_t directorySize_ = 0;
  uint64_t endRecords_ = 0;           // offset of the first end record (ZIP64 or not)
  uint64_t endOffset_ = 0;            // the end record read
  std::optional<uint64_t> zip64End_;  // the ZIP64 end record, when there is one
  mutable uint64_t metadataLeft_ = UINT64_MAX;
};

// The ZIP layer's own failures (wrapped by its callers with their context).
Error zipFormatError(std::string_view what);
// A deflate stream that ends before the entry's compressed size.
extern const Error ErrStreamEndsEarly;

}  // namespace veltrin::zip
