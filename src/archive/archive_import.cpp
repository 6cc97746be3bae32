#include "archive/archive_import.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_event.hpp"
#include "archive/archive_retention.hpp"
#include "archive/archive_transient.hpp"
#include "archive/package_inspect.hpp"
#include "zip/zip_reader.hpp"
#include "core/files_fault.hpp"
#include "core/quote.hpp"
#include "core/sha256.hpp"

namespace veltrin::archive {

namespace {

const char* const kTooLarge = "размер ZIP превышает 1 ГиБ";

// The received package inside an import's private folder, while the
// package kept is written from it.
constexpr std::string_view kReceivedFile = ".received.zip";

// The private folder of one import, removed with everything in it when the
// import ends unless it became the set's folder; held while it lives, so
// that no other import takes it for the leftover of a killed one.
struct privateFolder {
  std::string path;
  transientHold hold;
  ~privateFolder() {
    if (!path.empty()) (void)files::RemoveAll(path);
  }
};

}  // namespace

Result<std::string> readPackageHash(const std::string& source, const packageSink& sink) {
  // One open that neither follows a link nor blocks on a FIFO, judged by its
  // own descriptor, so nothing can be swapped in between the check and the
  // read.
  auto in = files::OpenRead(source, {.follow = false});
  if (!in) {
    if (errors::Is(in.error(), files::ErrNotRegular)) return Fail("комплект должен быть обычным файлом");
    return Fail(in.error());
  }
  return readPackageHash(*in, sink);
}

namespace {

// Reads the package open as `in` once, from its start, into `hasher` (when
// given) and `sink` (when given).
Status readPackage(const files::File& in, const packageSink& sink, sha256::Hasher* hasher) {
  auto st = in.Stat();
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) return Fail("комплект должен быть обычным файлом");
  if (static_cast<uint64_t>(st->st_size) > kMaxPackageSize) return Fail(kTooLarge);
  if (::lseek(in.fd(), 0, SEEK_SET) < 0) return Fail(errors::FromErrno("seek", in.path()));

  auto read = files::ReadChunks(
      in,
      [&](std::string_view chunk) -> Status {
        if (hasher) hasher->Update(chunk);
        if (sink) return sink(chunk);
        return {};
      },
      kMaxPackageSize);
  if (!read) {
    // The file grew past the limit while it was read.
    if (errors::Is(read.error(), files::ErrTooLarge)) return Fail(kTooLarge);
    return Fail(read.error());
  }
  return {};
}

}  // namespace

Result<std::string> readPackageHash(const files::File& in, const packageSink& sink) {
  sha256::Hasher hasher;
  if (auto s = readPackage(in, sink, &hasher); !s) return Fail(s.error());
  return sha256::ToHex(hasher.Finish());
}

namespace {

Result<std::string> finishCopy(Result<std::string> digest, files::File& target) {
  Status synced = digest ? target.Sync() : Status(Fail(digest.error()));
  Status closed = target.Close();
  if (!synced && !closed) return Fail(errors::Join({synced.error(), closed.error()}));
  if (!synced) return Fail(synced.error());
  if (!closed) return Fail(closed.error());
  return digest;
}

}  // namespace

Result<std::string> copyPackage(const std::string& source, files::File& target) {
  return finishCopy(readPackageHash(source, [&](std::string_view chunk) { return target.Write(chunk); }), target);
}

Result<std::string> copyPackage(const files::File& source, files::File& target) {
  return finishCopy(readPackageHash(source, [&](std::string_view chunk) { return target.Write(chunk); }), target);
}

namespace {

// The private copy of the received package, read from here on in place of
// the source. It is neither hashed nor flushed: the archive keeps only the
// package that it writes from it, which replaces it.
Status copyReceived(const files::File& source, files::File& target) {
  auto copy = [&]() -> Status {
    auto st = source.Stat();
    if (!st) return Fail(st.error());
    if (!S_ISREG(st->st_mode)) return Fail("комплект должен быть обычным файлом");
    if (static_cast<uint64_t>(st->st_size) > kMaxPackageSize) return Fail(kTooLarge);
    if (int err = files::fault::Point(files::fault::Step::kWrite, target.path())) {
      return Fail(errors::FromErrno(err, "write", target.path()));
    }
    // Copied by the kernel where it can; through a buffer elsewhere.
    loff_t at = 0;
    uint64_t total = 0;
    for (;;) {
      const ssize_t n = ::copy_file_range(source.fd(), &at, target.fd(), nullptr,
                                          static_cast<size_t>(kMaxPackageSize + 1 - total), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (total == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
          return readPackage(
              source, [&](std::string_view chunk) { return target.Write(chunk); }, nullptr);
        }
        return Fail(errors::FromErrno("copy", target.path()));
      }
      if (n == 0) return {};
      total += static_cast<uint64_t>(n);
      // The file grew past the limit while it was copied.
      if (total > kMaxPackageSize) return Fail(kTooLarge);
    }
  };
  Status copied = copy();
  Status closed = target.Close();
  if (!copied && !closed) return Fail(errors::Join({copied.error(), closed.error()}));
  if (!copied) return copied;
  return closed;
}

Status copyReceived(const std::string& source, files::File& target) {
  auto in = files::OpenRead(source, {.follow = false});
  if (!in) {
    Status closed = target.Close();
    (void)closed;
    if (errors::Is(in.error(), files::ErrNotRegular)) return Fail("комплект должен быть обычным файлом");
    return Fail(in.error());
  }
  return copyReceived(*in, target);
}

// `bytes` as people read a size: КиБ, МиБ, or ГиБ with one decimal;
// rounded up (`up`, for room needed) or down (for room there is).
std::string shownSize(uint64_t bytes, bool up) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  auto in = [&](uint64_t unit) { return (bytes + (up ? unit - 1 : 0)) / unit; };
  if (bytes < kMiB) return fmt::format("{} КиБ", in(kKiB));
  if (bytes < kGiB) return fmt::format("{} МиБ", in(kMiB));
  const uint64_t tenths = in(kGiB / 10);
  return fmt::format("{},{} ГиБ", tenths / 10, tenths % 10);
}

// The import keeps the received package and the package it writes from it
// side by side in `folder` for a while: both must fit, with their records,
// before a byte is written. Said for the archive folder, the one people
// chose, as the pull says a full disk.
Status checkRoom(const std::string& folder, const std::string& archiveFolder, uint64_t size) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return {};  // judged by the writes themselves
  const uint64_t block = std::max<uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize, 1);
  const uint64_t room = static_cast<uint64_t>(st.f_bavail) * block;
  // Two copies in whole blocks, and the folder, the record and the
  // manifest written anew.
  constexpr uint64_t kRecords = 256 * 1024;
  const uint64_t need = 2 * ((size + block - 1) / block * block) + kRecords;
  if (need <= room) return {};
  const std::string said =
      fmt::format("на диске не хватает места для {}: чтобы принять комплект, нужно {} свободного места, а свободно {}",
                  text::Quote(archiveFolder), shownSize(need, true), shownSize(room, false));
  return Fail(errors::WithUserText(errors::New(said), "", "Освободите место на диске или выберите другую папку."));
}

// `m`'s digest with every name in the form `form` gives.
Result<std::string> digestWithNames(manifest m, std::string (*form)(std::string_view)) {
  for (Document& f : m.Files) {
    f.Path = form(f.Path);
    if (!f.Signs.empty()) f.Signs = form(f.Signs);
  }
  std::sort(m.Files.begin(), m.Files.end(), [](const Document& a, const Document& b) { return a.Path < b.Path; });
  return manifestDigest(m);
}

// Whether the set `kept` holds is the one `offered` (whose received manifest
// is `received`) brings, whatever the Unicode form of the names on either
// side: the same manifest as received, or the same once the names of both
// are composed. A record an earlier version wrote without a source digest
// lists the received manifest itself, names as they came; a record with one
// keeps the received digest and the composed digest of what it kept.
Result<bool> sameContent(const record& kept, const record& offered, const manifest& received) {
  if (kept.originalManifestHash() == offered.originalManifestHash()) return true;
  auto composed = digestWithNames(received, [](std::string_view p) { return composedPath(p); });
  if (!composed) return Fail(composed.error());
  if (kept.ManifestHash == *composed) return true;
  if (kept.SourceManifestHash.empty()) {
    const Entry& k = kept.Entry;
    manifest m{k.Number, k.Title, k.Version, k.Documents, k.ProtocolFields, std::nullopt, k.ActPresent};
    if (k.SourceID > 0) m.SourceID = k.SourceID;
    auto keptComposed = digestWithNames(std::move(m), [](std::string_view p) { return composedPath(p); });
    if (!keptComposed) return Fail(keptComposed.error());
    return *keptComposed == *composed;
  }
  // Received in one form and kept with fewer files: the received digest
  // meets the offer's names in that form.
  auto decomposed = digestWithNames(received, [](std::string_view p) { return decomposedPath(p); });
  if (!decomposed) return Fail(decomposed.error());
  return kept.SourceManifestHash == *composed || kept.SourceManifestHash == *decomposed;
}

// The import, with the step that copies the received package into the
// private folder's package.zip given by the caller, and the size of that
// package when it is known.
Result<Entry> importWith(const Store& store, const std::function<Status(files::File&)>& copy,
                         std::optional<uint64_t> size, const Policy* policy) {
  auto root = store.root();
  if (!root) return Fail(root.error());
  const std::string packages = *root + "/" + std::string(kPackagesDir);
  if (auto s = makeDirs(packages); !s) return Fail(s.error());

  // What imports of killed processes left behind is removed once per pull
  // (removeImportLeftovers): listing the folder of all sets here would make
  // each import cost more as the archive grows.
  if (size && *size <= kMaxPackageSize) {
    const std::string archiveFolder = std::filesystem::path(*root).parent_path().string();
    if (auto s = checkRoom(packages, archiveFolder, *size); !s) return Fail(s.error());
  }
  auto made = makeHeldFolder(packages, kImportPrefix);
  if (!made) return Fail(made.error());
  privateFolder folder{std::move(made->path), std::move(made->hold)};

  // The received package, read from here on in place of the source, and
  // removed once the package kept is written from it.
  const std::string receivedCopy = folder.path + "/" + std::string(kReceivedFile);
  auto target = files::CreateExclusive(receivedCopy, kFileMode);
  if (!target) return Fail(errors::Wrap(target.error(), "копирование комплекта"));
  if (auto s = copy(*target); !s) return Fail(errors::Wrap(s.error(), "копирование комплекта"));

  auto opened = files::OpenRead(receivedCopy, {.follow = false});
  if (!opened) return Fail(errors::Wrap(opened.error(), "открытие ZIP"));
  auto receivedZip = zip::ZipReader::OpenDescriptor(opened->fd(), receivedCopy);
  if (!receivedZip) return Fail(errors::Wrap(receivedZip.error(), "открытие ZIP"));
  auto inspected = inspectPackage(*receivedZip);
  if (!inspected) return Fail(inspected.error());
  const manifest& received = inspected->Manifest;

  // What is kept is a package the archive writes itself from what it read
  // (the kept entries copied raw, a manifest.json of its own), whether the
  // policy keeps every file or fewer: no one is ever handed the received
  // bytes, whose layout other readers may take otherwise than this one.
  std::string manifestHash = inspected->ManifestDigest;
  std::string sourceManifestHash;
  manifest projected = received;
  if (policy) projected.Files = policy->selectedFiles(received.Files);
  const bool fewer = projected.Files.size() != received.Files.size();
  // Names are kept and handed out composed, as every reader unpacks them
  // (inspection refused names that differ only in their form). The record
  // keeps the received manifest's digest for the comparison of a set
  // received again, as for a projection.
  bool renamed = false;
  for (Document& f : projected.Files) {
    for (std::string* path : {&f.Path, &f.Signs}) {
      std::string composed = composedPath(*path);
      if (composed == *path) continue;
      *path = std::move(composed);
      renamed = true;
    }
  }
  if (renamed) {
    std::sort(projected.Files.begin(), projected.Files.end(),
              [](const Document& a, const Document& b) { return a.Path < b.Path; });
  }
  const char* const failure = fewer ? "применение правил архивации" : "копирование комплекта";
  if (fewer || renamed) {
    auto projectedHash = manifestDigest(projected);
    if (!projectedHash) return Fail(errors::Wrap(projectedHash.error(), failure));
    sourceManifestHash = inspected->ManifestDigest;
    manifestHash = *projectedHash;
  }
  const std::string package = folder.path + "/" + std::string(kPackageFile);
  auto packageHash = writeProjectedPackage(*receivedZip, package, projected);
  if (!packageHash) return Fail(errors::Wrap(packageHash.error(), failure));
  if (auto s = files::Remove(receivedCopy); !s) return Fail(s.error());
  const std::vector<Document>& kept = projected.Files;

  record rec;
  Entry& e = rec.Entry;
  e.Number = received.Number;
  e.Title = received.Title;
  e.Version = received.Version;
  e.SourceID = received.SourceID.value_or(0);
  e.ActPresent = received.ActPresent;
  e.ImportedAt = Moment::Now();
  e.FileCount = static_cast<int64_t>(kept.size());
  e.ProtocolFields = received.ProtocolFields;
  e.Documents = kept;
  if (policy) e.Retention = policy->retention(e);
  e.ID = archiveID(e.Number, e.Version, e.SourceID);
  rec.ManifestHash = manifestHash;
  rec.SourceManifestHash = sourceManifestHash;
  rec.PackageHash = *packageHash;
  rec.ImportEvent.Kind = std::string(kEventImport);
  rec.ImportEvent.Detail = eventDetail(e.Number, e.Version);
  rec.ImportEvent.At = e.ImportedAt;
  if (auto s = writeRecord(folder.path, rec); !s) return Fail(s.error());

  const Revision revision{e.SourceID, e.Version, e.Number};
  auto lock = lockRevision(Context::Background(), *root, revision);
  if (!lock) return Fail(lock.error());
  if (auto d = readDestruction(*root, revision.key()); d) {
    return Fail(ErrDestroyed);
  } else if (!errors::Is(d.error(), errors::ErrNotExist)) {
    return Fail(d.error());
  }

  if (store.BeforePublish) {
    if (auto s = store.BeforePublish(*root, folder.path, &revision); !s) return Fail(s.error());
  }
  const std::string published = packages + "/" + e.ID;
  auto moved = files::MoveNoReplace(folder.path, published);
  if (moved) {
    folder.path.clear();
    if (store.AfterPublish) store.AfterPublish(revision);
    return e;
  }

  auto existing = readRecord(packages, e.ID);
  if (!existing) {
    if (errors::Is(existing.error(), errors::ErrNotExist)) {
      // An empty folder under the set's name holds no set (rmdir takes
      // only an empty one): the set is published in its place.
      if (::rmdir(published.c_str()) == 0) {
        if (auto again = files::MoveNoReplace(folder.path, published)) {
          folder.path.clear();
          if (store.AfterPublish) store.AfterPublish(revision);
          return e;
        }
      }
      return Fail(errors::Wrap(moved.error(), "регистрация комплекта"));
    }
    return Fail(existing.error());
  }
  auto same = sameContent(*existing, rec, received);
  if (!same) return Fail(errors::Wrap(same.error(), "проверка принятого комплекта"));
  if (!*same) {
    return Fail(fmt::format("комплект {}, версия {} уже принят с другим содержимым", e.Number, e.Version));
  }
  auto keptHash = readPackageHash(published + "/" + std::string(kPackageFile));
  if (!keptHash) return Fail(errors::Wrap(keptHash.error(), "проверка принятого комплекта"));
  if (*keptHash != existing->PackageHash) return Fail("контрольная сумма принятого комплекта не совпадает");
  return withRetention(*root, existing->Entry);
}

}  // namespace

void removeImportLeftovers(const Store& store) {
  auto root = store.root();
  if (!root) return;
  removeLeftovers(*root + "/" + std::string(kPackagesDir), kImportPrefix, transientKind::folder);
}

Result<Entry> importPackage(const Store& store, const std::string& source, const Policy* policy) {
  // The size is only a first judgement of the room: the copy reads the
  // file through its own descriptor and checks it again.
  struct stat st {};
  std::optional<uint64_t> size;
  if (::lstat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  return importWith(
      store, [&](files::File& target) { return copyReceived(source, target); }, size, policy);
}

Result<Entry> importPackage(const Store& store, const files::File& source, const Policy* policy) {
  std::optional<uint64_t> size;
  if (auto st = source.Stat(); st && S_ISREG(st->st_mode)) size = static_cast<uint64_t>(st->st_size);
  return importWith(
      store, [&](files::File& target) { return copyReceived(source, target); }, size, policy);
}

Result<Entry> Store::Import(const std::string& source) const { return importPackage(*this, source, nullptr); }

Result<Entry> Store::ImportWithPolicy(const std::string& source, const Policy& policy) const {
  if (auto s = policy.Validate(); !s) return Fail(s.error());
  return importPackage(*this, source, &policy);
}

Result<Entry> Store::ImportOpen(const files::File& source, const Policy* policy) const {
  if (policy) {
    if (auto s = policy->Validate(); !s) return Fail(s.error());
  }
  return importPackage(*this, source, policy);
}

}  // namespace veltrin::archive
