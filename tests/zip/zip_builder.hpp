// Test-only ZIP builder at byte level: it writes whatever the test asks for
// (wrong CRCs, wrong sizes, symbolic-link attributes, inflated entry counts),
// which the real writer would never produce.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip/zip_format.hpp"
#include "zip/zip_reader.hpp"

extern char** environ;

namespace veltrin::zip::testing {

using namespace zipformat;

// Writes `content` to the file at `path`, replacing what is there.
inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline uint32_t crcOf(const std::string& s) {
  return static_cast<uint32_t>(
      ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline std::string deflateRaw(const std::string& s) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(s.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  zs.avail_in = static_cast<uInt>(s.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Unix modes for the external attributes of entries "made on Unix".
inline constexpr uint32_t kUnixFile = 0100644u << 16;
inline constexpr uint32_t kUnixDir = 0040755u << 16;
inline constexpr uint32_t kUnixLink = 0120777u << 16;

struct BuiltEntry {
  std::string name;
  std::string stored;  // bytes as they lie in the ZIP
  uint16_t method = kZipStored;
  uint32_t crc = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint16_t creatorVersion = 20;  // MS-DOS, 2.0
  uint32_t externalAttributes = 0;
  uint16_t modifiedTime = 0;
  uint16_t modifiedDate = 0;
  bool zip64 = false;  // sizes and offset through the ZIP64 extra field
  // Layout faults: an entry that is only a local header and data (not
  // listed), or only a directory record (pointing at `headerOffset`); a
  // local header that says something else than the record; a data
  // descriptor (with its signature) after the data.
  bool listed = true;
  bool local = true;
  std::optional<uint64_t> headerOffset;
  std::optional<std::string> localName;
  std::optional<uint16_t> localMethod;
  std::optional<uint32_t> localCrc;
  bool descriptor = false;
  bool wideDescriptor = false;  // the descriptor's sizes in 8 bytes each
  bool utf8 = false;            // the name is flagged as UTF-8
  // Further flag bits in both headers, the local header's flags in place of
  // those, and the version needed to extract in place of the builder's.
  uint16_t moreFlags = 0;
  std::optional<uint16_t> localFlags;
  std::optional<uint16_t> readerVersion;
  // Further extra fields (after the ZIP64 one) and the entry's comment.
  std::string localExtra;
  std::string centralExtra;
  std::string comment;
};

class ZipBuilder {
 public:
  // A correct entry; tests then change the fields they need wrong.
  BuiltEntry& add(std::string name, const std::string& content, uint16_t method = kZipStored) {
    BuiltEntry e;
    e.name = std::move(name);
    e.method = method;
    e.stored = method == kZipDeflated ? deflateRaw(content) : content;
    e.crc = crcOf(content);
    e.compressedSize = e.stored.size();
    e.uncompressedSize = content.size();
    entries.push_back(std::move(e));
    return entries.back();
  }
  BuiltEntry& folder(std::string name) { return add(std::move(name), ""); }

  std::string build() const {
    std::string out = prefix, dir;
    for (const auto& e : entries) {
      const uint16_t flags = (e.descriptor ? kZipFlagDataDescriptor : 0) | (e.utf8 ? kZipFlagUTF8 : 0) | e.moreFlags;
      const uint16_t version = e.readerVersion.value_or(e.zip64 ? kVersion45 : kVersion20);
      uint64_t offset = e.headerOffset.value_or(out.size());
      if (e.local) {
        const std::string& localName = e.localName.value_or(e.name);
        put32(out, kLocalSig);
        put16(out, version);
        put16(out, e.localFlags.value_or(flags));
        put16(out, e.localMethod.value_or(e.method));
        put16(out, e.modifiedTime);
        put16(out, e.modifiedDate);
        put32(out, e.descriptor ? 0 : e.localCrc.value_or(e.crc));
        put32(out, e.descriptor ? 0 : e.zip64 ? kMax32 : e.compressedSize);
        put32(out, e.descriptor ? 0 : e.zip64 ? kMax32 : e.uncompressedSize);
        put16(out, localName.size());
        put16(out, (e.zip64 ? 20 : 0) + e.localExtra.size());
        out += localName;
        if (e.zip64) {
          put16(out, kZip64ExtraID);
          put16(out, 16);
          put64(out, e.uncompressedSize);
          put64(out, e.compressedSize);
        }
        out += e.localExtra;
        out += e.stored;
        if (e.descriptor) {
          put32(out, kDescriptorSig);
          put32(out, e.localCrc.value_or(e.crc));
          if (e.wideDescriptor) {
            put64(out, e.compressedSize);
            put64(out, e.uncompressedSize);
          } else {
            put32(out, e.compressedSize);
            put32(out, e.uncompressedSize);
          }
        }
      }
      if (!e.listed) continue;

      std::string extra;
      if (e.zip64) {
        put16(extra, kZip64ExtraID);
        put16(extra, 24);
        put64(extra, e.uncompressedSize);
        put64(extra, e.compressedSize);
        put64(extra, offset);
      }
      extra += e.centralExtra;
      put32(dir, kDirectorySig);
      put16(dir, e.creatorVersion);
      put16(dir, version);
      put16(dir, flags);
      put16(dir, e.method);
      put16(dir, e.modifiedTime);
      put16(dir, e.modifiedDate);
      put32(dir, e.crc);
      put32(dir, e.zip64 ? kMax32 : e.compressedSize);
      put32(dir, e.zip64 ? kMax32 : e.uncompressedSize);
      put16(dir, e.name.size());
      put16(dir, extra.size());
      put16(dir, e.comment.size());
      put16(dir, 0);
      put16(dir, 0);
      put32(dir, e.externalAttributes);
      put32(dir, e.zip64 ? kMax32 : offset);
      dir += e.name;
      dir += extra;
      dir += e.comment;
    }
    uint64_t dirOffset = out.size();
    out += dir;
    out += afterDirectory;
    uint64_t listedCount = 0;
    for (const auto& e : entries) listedCount += e.listed ? 1 : 0;
    uint64_t count = declaredCount.value_or(listedCount);
    if (declaredCount || count >= kMax16) {
      uint64_t rec = out.size();
      put32(out, kZip64EndSig);
      put64(out, kZip64EndLen - 12);
      put16(out, kVersion45);
      put16(out, kVersion45);
      put32(out, 0);
      put32(out, 0);
      put64(out, count);
      put64(out, count);
      put64(out, dir.size() + afterDirectory.size());
      put64(out, dirOffset);
      put32(out, kZip64LocatorSig);
      put32(out, 0);
      put64(out, rec);
      put32(out, 1);
      count = kMax16;
    }
    put32(out, kEndSig);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, dir.size() + afterDirectory.size());
    put32(out, dirOffset);
    put16(out, comment.size());
    return out + comment + trailing;
  }

  void writeTo(const std::string& path) const { std::ofstream(path, std::ios::binary | std::ios::trunc) << build(); }

  std::vector<BuiltEntry> entries;
  std::optional<uint64_t> declaredCount;  // an end record that lies about the count
  std::string prefix;                     // bytes before the first entry
  std::string afterDirectory;             // bytes inside the directory after its records
  std::string comment;                    // the archive comment
  std::string trailing;                   // bytes after the comment (padding of a pipe)
};

// An Info-ZIP Unicode path (0x7075) or comment (0x6375) extra field that
// carries `text` for the stored `original`.
inline std::string unicodeField(uint16_t id, const std::string& original, const std::string& text) {
  std::string out;
  put16(out, id);
  put16(out, 5 + text.size());
  out.push_back(1);
  put32(out, crcOf(original));
  out += text;
  return out;
}

// Exit status of the tool run with `argv` (-1 when it cannot be started or
// does not exit), its standard output written to `output`, its errors
// dropped, and `LC_ALL=C.UTF-8` in its environment.
inline int runTool(const std::vector<std::string>& argv, const std::string& output = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string locale = "LC_ALL=C.UTF-8";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("LC_ALL=")) continue;
    env.push_back(*e);
  }
  env.push_back(locale.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit status of `unzip -tqq path` (0 when every entry tests good).
inline int unzipTest(const std::string& path) { return runTool({"unzip", "-tqq", path}); }

}  // namespace veltrin::zip::testing
