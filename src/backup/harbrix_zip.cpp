// ZIP replies of Harbrix Sync: the download into a temporary file, the entry
// count read from the end records, and the exchange of one pack.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "backup/harbrix_client.hpp"
#include "core/files.hpp"
#include "core/files_fault.hpp"
#include "backup/plan_file.hpp"
#include "core/hex.hpp"
#include "core/quote.hpp"
#include "core/random.hpp"
#include "zip/zip_format.hpp"

namespace veltrin::backup {

namespace {

using namespace zip::zipformat;

const Error errZIPTooLarge("ZIP превышает ожидаемый размер");
const Error errZIPDamaged("сервер вернул повреждённый или недопустимый ZIP");

// The end record is 22 bytes and its trailing comment at most 65535, 65557 bytes together, so this
// window from the end of the file covers the record at any permitted comment length.
constexpr uint64_t kEndSearch = 66560;

struct zipEnd {
  uint64_t offset = 0;  // of the end-of-central-directory record
  uint64_t entries = 0;
};

// Finds the end record by scanning the last bytes of the file backwards, then lets a ZIP64 end
// record override its 16-bit entry count. The count is checked before anything parses the
// directory, so a huge declared count costs no more than these small reads.
Result<zipEnd> readZIPEnd(int fd, uint64_t size) {
  if (size < kEndLen) return Fail(zip::zipFormatError("файл короче записи конца каталога"));
  const uint64_t n = std::min(size, kEndSearch);
  const uint64_t start = size - n;
  std::string tail(static_cast<size_t>(n), '\0');
  if (auto s = files::ReadAt(fd, tail.data(), tail.size(), start, "ZIP"); !s) return Fail(s.error());
  const auto* b = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<uint64_t> found;
  // Starts at the last offset where a whole record fits; a file of exactly kEndLen bytes gets one
  // try, at 0. The record nearest the end wins.
  for (uint64_t p = n - kEndLen + 1; p-- > 0;) {
    // The signature bytes can also occur by chance inside data or a comment, so a match counts
    // only if the comment length it states stays within the file.
    if (get32(b + p) == kEndSig && p + kEndLen + get16(b + p + 20) <= n) {
      found = p;
      break;
    }
  }
  if (!found) return Fail(zip::zipFormatError("не найден конец центрального каталога"));
  zipEnd end{.offset = start + *found, .entries = get16(b + *found + 10)};
  // A ZIP64 locator sits directly before the end record. It is followed only when it names disk 0
  // of a single-disk archive; otherwise the 16-bit count stands.
  if (end.offset >= kZip64LocatorLen) {
    unsigned char loc[kZip64LocatorLen];
    if (auto s = files::ReadAt(fd, loc, sizeof loc, end.offset - kZip64LocatorLen, "ZIP"); !s) return Fail(s.error());
    if (get32(loc) == kZip64LocatorSig && get32(loc + 4) == 0 && get32(loc + 16) == 1) {
      unsigned char rec[kZip64EndLen];
      if (auto s = files::ReadAt(fd, rec, sizeof rec, get64(loc + 8), "ZIP"); !s) return Fail(s.error());
      if (get32(rec) != kZip64EndSig) return Fail(zip::zipFormatError("не найден конец каталога ZIP64"));
      end.entries = get64(rec + 32);
    }
  }
  // 500 entries pass, 501 are refused.
  if (end.entries > kMaxZIPEntries) return Fail(zip::zipFormatError("слишком много записей"));
  return end;
}

}  // namespace

Status checkZIPCount(int fd, uint64_t size) {
  auto end = readZIPEnd(fd, size);
  if (!end) return Fail(end.error());
  return {};
}

Result<zip::ZipReader> openBackupZIP(int fd, uint64_t size) {
  auto end = readZIPEnd(fd, size);
  if (!end) return Fail(end.error());
  // Handing over the offset found above makes the reader use the same end record whose count was
  // checked, instead of searching for one of its own.
  auto reader = zip::ZipReader::OpenDescriptor(
      fd, "ZIP", zip::ZipOpenOptions{.endOffset = end->offset, .metadataLimit = kZIPMetadataLimit});
  if (!reader) return Fail(reader.error());
  if (reader->declaredEntries() > kMaxZIPEntries) return Fail(zip::zipFormatError("слишком много записей"));
  return reader;
}

// Streams the reply into `fd` through the sink that onHead returns, then opens the ZIP on the same
// descriptor and runs `consume`. One deadline covers download and consumer, so zctx is cancelled
// only after `consume` returns. The descriptor stays open for the caller on every path.
Status client::zipInto(const Context& ctx, int fd, std::string_view shownPath, std::string_view action, request req,
                       uint64_t limit, const Progress& progress, const zipConsumer& consume) const {
  ReportProgress(ctx, progress);
  auto [zctx, cancel] = WithTimeout(ctx, limits.zip);
  uint64_t received = 0;
  Progress copy = progress;
  // Set only when writing to disk failed, which lets the error branch below tell that from a
  // network failure, as post returns both the same way.
  std::optional<Error> writeError;
  auto onHead = [&](const net::Response& head) -> Result<net::BodySink> {
    uint64_t declared = 0;
    if (auto v = net::HeaderValue(head.headers, "Content-Length")) {
      auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), declared);
      // A missing, malformed or partly numeric length such as "12x" counts as 0, meaning unknown;
      // the limit is then enforced by the sink alone.
      if (ec != std::errc() || p != v->data() + v->size()) declared = 0;
    }
    if (declared > limit) return Fail(errZIPTooLarge);
    copy.totalBytes =
        declared > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(declared);
    ReportProgress(zctx, copy);
    // The sink runs after onHead has returned, so it may refer to variables of zipInto but not to
    // `declared`.
    return net::BodySink([&](std::string_view chunk) -> Status {
      // `received` never exceeds `limit`, so the subtraction cannot wrap. With limit 100 and 90
      // received, a chunk of 10 is written and one of 11 is refused before any of it reaches the
      // file.
      if (chunk.size() > limit - received) return Fail(errZIPTooLarge);
      if (auto s = files::WriteAll(fd, chunk, shownPath); !s) {
        writeError = s.error();
        return s;
      }
      received += chunk.size();
      copy.bytes += static_cast<int64_t>(chunk.size());
      ReportProgress(zctx, copy);
      return {};
    });
  };
  auto resp = post(zctx, action, std::move(req), onHead);
  if (!resp) {
    cancel();
    const Error& err = resp.error();
    if (writeError || errors::Is(err, errBodyBroken)) {
      return Fail(
          errors::WithCause(fmt::format("не удалось получить ZIP и сохранить его временно: {}", err.Text()), err));
    }
    // Takes the caller's `ctx`, not zctx: that is how an expired zip limit is told from the
    // caller's own cancellation.
    return Fail(ownLimit(err, ctx, action, limits.zip));
  }
  // `received` serves as the file size, which holds only because the file was empty at the start.
  auto zip = openBackupZIP(fd, received);
  if (!zip) {
    cancel();
    return Fail(errors::WithCause(errZIPDamaged.Text(), zip.error()));
  }
  Status s = consume(zctx, *zip);
  cancel();
  return s;
}

Status client::withZIPFile(const Context& ctx, int scratchFd, std::string_view scratchPath, std::string_view action,
                           request req, uint64_t limit, const Progress& progress, const zipConsumer& consume) const {
  return zipInto(ctx, scratchFd, scratchPath, action, std::move(req), limit, progress, consume);
}

Status client::withZIP(const Context& ctx, const platform::RootedDir& root, std::string_view action, request req,
                       uint64_t limit, const Progress& progress, const zipConsumer& consume) const {
  const std::string name = ".veltrin-backup-" + random::Base32ID() + ".zip";
  const std::string path = root.path() + "/" + name;
  // Opened relative to the held folder descriptor; `path` serves only for messages. O_EXCL refuses
  // a name that already exists, and mode 0600 keeps the file to its owner.
  int fd = ::openat(root.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = errors::FromErrno("open", path);
    if (errors::ErrnoOf(err) == ENOENT) {
      // Only the folder itself can be missing here: it was removed or
      // renamed while the run held it.
      return Fail(
          errors::WithUserText(err,
                               fmt::format("папка резервной копии {} удалена или переименована во время копирования",
                                           text::Quote(root.path())),
                               "Проверьте папку в настройках и повторите копирование."));
    }
    return Fail(errors::WithCause(fmt::format("не удалось создать временный ZIP: {}", err.Text()), err));
  }
  // The reader works on `fd`, so closing and unlinking wait until the consumer is done.
  Status s = zipInto(ctx, fd, path, action, std::move(req), limit, progress, consume);
  ::close(fd);
  ::unlinkat(root.fd(), name.c_str(), 0);
  return s;
}

Status client::transfer(const Context& ctx, const platform::RootedDir& root, Progress progress,
                        const std::vector<fileItem>& items, const packInstaller& install) const {
  progress.stage = "preparingPack";
  ReportProgress(ctx, progress);
  request prep;
  prep.pack = progress.pack;
  prep.items = items;
  packReceipt reply;
  if (auto s = json(ctx, "preparePack", reply, std::move(prep)); !s) return s;
  // Computed here from the received list and compared with the server's hash; getFiles and ack
  // then both send this value, tying all three exchanges to one manifest.
  const std::string digest = protocolDigest(reply.files);
  // A missing `ok` is refused like false. The equal file counts are what make indexing reply.files
  // by the positions of `items` valid below.
  if (!(reply.base.ok && *reply.base.ok && reply.base.syncV == 2 && reply.base.sid == session()) ||
      reply.pack != progress.pack || reply.files.size() != items.size() || reply.manifestHash != digest) {
    return Fail("сервер вернул неверный перечень файлов пакета");
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The download cap is 1 MiB, plus 16 KiB per file, plus the file sizes: two files of 1000 and
  // 2000 bytes give 1048576 + 32768 + 3000 = 1084344.
  int64_t limit = 1048576 + 16384 * static_cast<int64_t>(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& f = reply.files[i];
    // Compared position by position, so the same files in another order are refused too.
    if (f.path != items[i].path || f.size != items[i].size || f.mtime != items[i].mtime ||
        !hex::IsLower(f.sha256, 64)) {
      return Fail("перечень файлов пакета отличается от плана");
    }
    // Tested by subtraction because the sum itself could overflow a signed integer.
    if (f.size >= kMax - limit) return Fail("размер пакета превышает поддерживаемый предел");
    limit += f.size;
  }

  // Not reported here, since zipInto reports the progress it is given before sending.
  progress.stage = "downloadingPack";
  request get;
  get.pack = progress.pack;
  get.manifestHash = digest;
  const std::vector<manifestFile>& manifest = reply.files;
  Status got =
      withZIP(ctx, root, "getFiles", std::move(get), static_cast<uint64_t>(limit), progress,
              [&](const Context& zctx, const zip::ZipReader& zip) { return install(zctx, zip, manifest, progress); });
  if (!got) return got;

  // Reached only after `install` succeeded, so a pack that failed to download or install is never
  // acknowledged.
  progress.stage = "confirmingPack";
  ReportProgress(ctx, progress);
  files::fault::Mark("ack");
  request ack;
  ack.pack = progress.pack;
  ack.manifestHash = digest;
  packReceipt confirmed;
  if (auto s = json(ctx, "ack", confirmed, std::move(ack)); !s) return s;
  if (!(confirmed.base.ok && *confirmed.base.ok && confirmed.base.syncV == 2 && confirmed.base.sid == session()) ||
      confirmed.pack != progress.pack || confirmed.manifestHash != digest) {
    return Fail("сервер не подтвердил запись пакета");
  }
  return {};
}

Status client::getList(const Context& ctx, const platform::KnownFolders& folders, const entryCallback& fn) const {
  auto scratch = newPlanFile("list", folders);
  if (!scratch) return Fail(scratch.error());
  // The request can be empty because post fills in the action and the session.
  return withZIPFile(ctx, scratch->fd(), scratch->path(), "getListFile", request{}, kListZIPLimit,
                     Progress{.stage = "downloadingList"},
                     [&](const Context& zctx, const zip::ZipReader& zip) -> Status {
                       auto dir = zip.readDirectory();
                       if (!dir) return Fail(errors::WithCause(errZIPDamaged.Text(), dir.error()));
                       if (dir->size() != 1 || (*dir)[0].name != "backup.json" ||
                           zip::zipEntryType((*dir)[0]) != zip::ZipEntryType::regular) {
                         return Fail(errList);
                       }
                       if ((*dir)[0].uncompressedSize > kListLimit)
                         return Fail("список файлов Harbrix Sync превышает 16 ГиБ");
                       auto in = zip.open((*dir)[0]);
                       if (!in) return Fail(in.error());
                       ReportProgress(zctx, Progress{.stage = "readingList"});
                       // Decompresses piece by piece as readList asks for data, so the list is
                       // never held whole in memory here; the reading counts against the ZIP time
                       // limit.
                       ByteSource src = [&](std::span<char> out) { return in->read(out.data(), out.size()); };
                       return readList(zctx, src, fn);
                     });
}

}  // namespace veltrin::backup
