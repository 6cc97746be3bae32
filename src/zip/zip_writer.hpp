// Writing ZIP files as one forward stream of bytes.
//
// The writer never seeks: it hands every byte once, in order, to its output,
// so callers can hash the ZIP while it is written and write it into a file
// they created themselves (exclusively, with their own permissions). Entries
// it makes carry no modification time (the MS-DOS time and date fields are
// zero) and no extra field; ZIP64 records appear only where a size, an offset
// or the entry count needs them (in the central directory and the end
// records, and in the local header of a raw copy above 4 GiB).
// Entries whose content is known up front (`add`) get their CRC-32 and sizes
// in the local header. Streamed entries (`create` + `write`) get them there
// too when the writer has a patch (the output is a file it may write back
// into): the header is written with zeros and completed when the entry ends,
// so no entry needs a data descriptor and readers that go through the local
// headers one by one (which refuse a stored entry with a descriptor) read
// every entry. Without a patch, streamed entries get a data descriptor after
// the data. `copyRaw` moves an entry of another ZIP across without
// decompressing it, keeping its method, CRC-32, sizes and time, and giving
// it the layout of this writer's own files: made on Unix, a regular file of
// mode 0644, no flag but UTF-8 (set exactly when the name is not ASCII),
// sizes in the local header, no descriptor, no extra field (but ZIP64 where
// needed), no comment.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::zip {

// Where the ZIP's bytes go, in order.
using ZipOutput = std::function<Status(std::string_view)>;

// Writes bytes back at an offset of the ZIP already handed to the output.
using ZipPatch = std::function<Status(uint64_t offset, std::string_view bytes)>;

// An output that writes the whole of every chunk to `fd` (not closed here);
// `name` names the file in error texts.
ZipOutput fileOutput(int fd, std::string name);
// The patch of a ZIP that fileOutput writes into `fd` from its first byte:
// positioned writes that leave the file offset where it is.
ZipPatch filePatch(int fd, std::string name);

// How the entries that a writer makes itself (`add`, `create`) are marked.
struct ZipWriterOptions {
  // As regular files of mode 0644 made on Unix, as `copyRaw` marks the
  // entries it copies (readers on Unix then take names flagged UTF-8 as
  // UTF-8 and make plain files), instead of with no attributes at all.
  bool unixFiles = false;
};

// The "version made by" and the external attributes of a regular file of
// mode 0644 made on Unix.
inline constexpr uint16_t kZipUnixCreator = 0x0314;
inline constexpr uint32_t kZipUnixRegularFile = 0100644u << 16;

class ZipWriter {
 public:
  explicit ZipWriter(ZipOutput out, ZipPatch patch = {}, ZipWriterOptions options = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A whole entry (kZipStored or kZipDeflated) whose content is at hand.
  Status add(std::string_view name, uint16_t method, std::string_view content);

  // Starts a streamed entry; its data follows through write(). With a patch
  // the entry must stay below 4 GiB (its local header has no room for ZIP64
  // sizes).
  Status create(std::string_view name, uint16_t method);
  Status write(std::string_view data);

  // Copies `entry` of `source` raw: its stored bytes, method, CRC-32, sizes,
  // name (as the reader read it) and time (unless out of range) as they are,
  // in the layout described above.
  Status copyRaw(const ZipReader& source, const ZipEntry& entry);

  // Ends the open entry and writes the central directory and the end
  // records. The output is not closed or flushed: that is the caller's.
  Status close();

  // Bytes handed to the output so far.
  uint64_t written() const { return offset_; }

  // Whether `zip`, whose directory gave `entries`, is byte for byte what a
  // writer makes of them with copyRaw, in their order (the entries added
  // with no time are those copied with none): every header as it writes
  // it, no byte besides. Only the headers are read.
  static bool IsOwnLayout(const ZipReader& zip, const std::vector<ZipEntry>& entries);

 private:
  struct Record {
    std::string name;
    uint16_t creatorVersion;
    uint16_t readerVersion;
    uint16_t flags;
    uint16_t method;
    uint16_t modifiedTime;
    uint16_t modifiedDate;
    uint32_t crc32;
    uint64_t compressedSize;
    uint64_t uncompressedSize;
    uint32_t externalAttributes;
    uint64_t headerOffset;
  };

  Status emit(std::string_view bytes);
  Status fail(Error err);
  Status checkName(std::string_view name);
  Status finishEntry();
  Status writeLocalHeader(const Record& r);
  static std::string localHeader(const Record& r);
  // The central directory of `records` at `directoryOffset`, and the end
  // records after it.
  static std::string directory(const std::vector<Record>& records, uint64_t directoryOffset);
  // The record that copyRaw writes for `entry` at `offset`.
  static Record copied(const ZipEntry& entry, uint64_t offset);
  Status copyData(const ZipReader& source, const ZipEntry& entry, Record r);
  Status deflateChunk(std::string_view data, int flush);

  ZipOutput out_;
  ZipPatch patch_;
  ZipWriterOptions options_;
  uint64_t offset_ = 0;
  std::vector<Record> records_;
  std::optional<Error> failed_;
  bool closed_ = false;

  // The streamed entry being written, if any.
  bool streaming_ = false;
  std::unique_ptr<z_stream> zs_;
  bool deflating_ = false;
};

}  // namespace veltrin::zip
