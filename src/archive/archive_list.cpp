#include "archive/archive_list.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "archive/archive_issued.hpp"
#include "archive/archive_retention.hpp"
#include "archive/package_inspect.hpp"
#include "core/files.hpp"
#include "core/saved_mode.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

Result<std::vector<std::filesystem::directory_entry>> folderEntries(const std::string& dir) {
  std::vector<std::filesystem::directory_entry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(errors::FromErrno(ec.value(), "open", dir));
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(*it);
  if (ec) return Fail(errors::FromErrno(ec.value(), "readdir", dir));
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  return out;
}

namespace {

// A listing reads every set's files (its record, retention and local
// signatures): tens of thousands of small reads, shared among up to
// kListThreads threads of the processors this process may run on, each
// taking kListChunk sets at a time.
constexpr size_t kListThreads = 8;
constexpr size_t kListChunk = 128;

size_t listThreads(size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  const size_t cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
  return std::clamp<size_t>(std::min(cpus, (n + kListChunk - 1) / kListChunk), 1, kListThreads);
}

// fn(i) for every i in [0, n), on the calling thread and helpers; the calls
// must be independent of each other.
void forEachSet(size_t n, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t from; (from = next.fetch_add(kListChunk)) < n;) {
      for (size_t i = from; i < std::min(n, from + kListChunk); ++i) fn(i);
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < listThreads(n); ++t) helpers.emplace_back(work);
  work();
}

bool isFolder(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == std::filesystem::file_type::directory;
}

bool isRegular(const std::filesystem::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == std::filesystem::file_type::regular;
}

// A set as it is listed: with the user's retention period in place of the
// one in its record, and its local signatures after its own documents.
Result<Entry> listed(const Store& store, const std::string& root, Entry entry) {
  auto retained = withRetention(root, std::move(entry));
  if (!retained) return Fail(retained.error());
  return store.withLocalSignatures(std::move(*retained));
}

}  // namespace

namespace {

// A set whose files cannot be taken as they are (a record missing, damaged
// or too large, a retention period or a local signature damaged) fails the
// listing with its folder named and what to do; a failure of the disk or of
// access says its own path and remedy already.
constexpr std::string_view kDamagedListRemedy =
    "Восстановите эту папку из резервной копии архива: пока комплект повреждён, журнал протоколов не открывается.";
// A damaged record, as the work that passes over it says it.
constexpr std::string_view kDamagedRecordRemedy =
    "Восстановите эту папку из резервной копии архива: пока комплект повреждён, синхронизация пропускает его, а "
    "журнал протоколов не открывается.";

Error damagedSet(const std::string& folder, const Error& err, std::string_view remedy = kDamagedListRemedy) {
  switch (errors::ErrnoOf(err)) {
    case 0:
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EINVAL: break;
    default: return err;
  }
  return errors::WithUserText(
      err,
      fmt::format("комплект в папке {} повреждён: {}", text::Quote(errors::ShownPath(folder)), errors::UserText(err)),
      std::string(remedy));
}

// One live set, turned into T as soon as it was read, with what orders the
// list.
template <typename T>
struct liveSet {
  Moment importedAt;
  std::string id;
  T value;
};

// The records of the live sets under `root` (those without a destruction
// record), each turned by `make` (Result<T>(record&&), called on several
// threads at once) into T as soon as it is read, so that only what `make`
// keeps of tens of thousands of records is held at once: newest import
// first, equal times by id. A set moved away meanwhile is left out; else the
// first failure in the order of the folders' names is returned. With
// `damaged`, a set that fails is left out and put there instead.
template <typename T, typename Make>
Result<std::vector<T>> readLive(const std::string& root, const std::map<std::string, destruction>& destructions,
                                Make make, std::vector<DamagedSet>* damaged = nullptr) {
  const std::string packages = root + "/" + std::string(kPackagesDir);
  auto names = folderEntries(packages);
  if (!names) return Fail(names.error());
  std::vector<const std::filesystem::directory_entry*> sets;
  for (const auto& e : *names) {
    const std::string name = e.path().filename().string();
    if (!isFolder(e) || !isHex(name, 64) || destructions.contains(name)) continue;
    sets.push_back(&e);
  }
  std::vector<std::optional<Result<liveSet<T>>>> read(sets.size());
  forEachSet(sets.size(), [&](size_t i) {
    auto rec = readRecord(packages, sets[i]->path().filename().string());
    if (!rec) {
      read[i].emplace(Fail(rec.error()));
      return;
    }
    Moment at = rec->Entry.ImportedAt;
    std::string id = rec->Entry.ID;
    auto value = make(std::move(*rec));
    if (!value) {
      read[i].emplace(Fail(value.error()));
      return;
    }
    read[i].emplace(liveSet<T>{std::move(at), std::move(id), std::move(*value)});
  });
  std::vector<liveSet<T>> live;
  live.reserve(sets.size());
  for (size_t i = 0; i < sets.size(); ++i) {
    auto& got = *read[i];
    if (!got) {
      struct stat st {};
      if (errors::Is(got.error(), errors::ErrNotExist) && ::lstat(sets[i]->path().c_str(), &st) != 0 &&
          errno == ENOENT) {
        continue;  // moved away meanwhile
      }
      // An empty folder under a set's name holds no set (the store never
      // makes one: a set is published whole, and destroyed aside).
      std::error_code empty;
      if (errors::Is(got.error(), errors::ErrNotExist) && std::filesystem::is_empty(sets[i]->path(), empty) && !empty) {
        continue;
      }
      if (damaged == nullptr) return Fail(damagedSet(sets[i]->path().string(), got.error()));
      damaged->push_back(DamagedSet{sets[i]->path().filename().string(), sets[i]->path().string(),
                                    damagedSet(sets[i]->path().string(), got.error(), kDamagedRecordRemedy)});
      continue;
    }
    live.push_back(std::move(*got));
  }
  std::sort(live.begin(), live.end(), [](const liveSet<T>& a, const liveSet<T>& b) {
    if (a.importedAt != b.importedAt) return a.importedAt > b.importedAt;
    return a.id < b.id;
  });
  std::vector<T> out;
  out.reserve(live.size());
  for (auto& set : live) out.push_back(std::move(set.value));
  return out;
}

}  // namespace

Result<std::vector<record>> activeRecords(const std::string& root,
                                          const std::map<std::string, destruction>& destructions) {
  return readLive<record>(root, destructions, [](record&& rec) -> Result<record> { return std::move(rec); });
}

Result<std::vector<Event>> readJournalEvents(const Context& ctx, const std::string& folder) {
  auto names = folderEntries(folder);
  if (!names) return Fail(names.error());
  std::vector<Event> out;
  for (const auto& e : *names) {
    if (auto s = ctx.Check(); !s) return Fail(s.error());
    const std::string name = e.path().filename().string();
    if (!isRegular(e) || !name.starts_with("event-") || !name.ends_with(".json")) continue;
    Event event;
    if (auto s = readJSON(e.path().string(), event); !s) return Fail(s.error());
    if (!validEvent(name, event)) return Fail(fmt::format("некорректная запись журнала {}", text::Quote(name)));
    out.push_back(std::move(event));
  }
  return out;
}

namespace {

// The root and the destruction records, which every listing starts from.
struct listRoot {
  std::string root;
  std::map<std::string, destruction> destructions;
};

Result<listRoot> readListRoot(const Store& store) {
  auto r = store.root();
  if (!r) return Fail(r.error());
  auto destructions = listDestructionsContext(Context::Background(), *r);
  if (!destructions) return Fail(destructions.error());
  return listRoot{std::move(*r), std::move(*destructions)};
}

// What every listing starts from: the root, the destruction records and the
// live sets they leave.
struct liveView {
  std::string root;
  std::map<std::string, destruction> destructions;
  std::vector<record> records;
};

Result<liveView> readLiveView(const Store& store) {
  auto at = readListRoot(store);
  if (!at) return Fail(at.error());
  auto records = activeRecords(at->root, at->destructions);
  if (!records) return Fail(records.error());
  return liveView{std::move(at->root), std::move(at->destructions), std::move(*records)};
}

}  // namespace

Result<std::vector<Entry>> Store::List() const {
  auto at = readListRoot(*this);
  if (!at) return Fail(at.error());
  return readLive<Entry>(at->root, at->destructions,
                         [&](record&& rec) { return listed(*this, at->root, std::move(rec.Entry)); });
}

Result<std::string> Store::ListJSON() const {
  auto at = readListRoot(*this);
  if (!at) return Fail(at.error());
  auto texts = readLive<std::string>(at->root, at->destructions, [&](record&& rec) -> Result<std::string> {
    auto e = listed(*this, at->root, std::move(rec.Entry));
    if (!e) return Fail(e.error());
    return json::Marshal(*e);
  });
  if (!texts) return Fail(texts.error());
  // Room too for the few bytes of a call's reply envelope around it.
  size_t size = texts->size() + 16;
  for (const std::string& t : *texts) size += t.size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < texts->size(); ++i) {
    if (i > 0) out.push_back(',');
    out += (*texts)[i];
  }
  out.push_back(']');
  return out;
}

namespace {

// The revisions of the destruction records, then of the live records.
std::vector<Revision> revisionsOf(const liveView& view) {
  std::vector<Revision> out;
  for (const auto& [id, d] : view.destructions) {
    Revision rev = d.revision();
    rev.Destroyed = true;
    out.push_back(std::move(rev));
  }
  for (const record& rec : view.records) {
    const Entry& e = rec.Entry;
    Revision rev{e.SourceID, e.Version, e.Number};
    const std::string package =
        view.root + "/" + std::string(kPackagesDir) + "/" + e.ID + "/" + std::string(kPackageFile);
    struct stat st {};
    rev.PackageUnavailable = ::lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 ||
                             static_cast<uint64_t>(st.st_size) > kMaxPackageSize;
    out.push_back(std::move(rev));
  }
  return out;
}

}  // namespace

Result<std::vector<Revision>> Store::KnownRevisions() const {
  auto view = readLiveView(*this);
  if (!view) return Fail(view.error());
  return revisionsOf(*view);
}

Result<RevisionsReport> Store::KnownRevisionsBesideDamage() const {
  auto at = readListRoot(*this);
  if (!at) return Fail(at.error());
  std::vector<DamagedSet> damaged;
  auto records = readLive<record>(
      at->root, at->destructions, [](record&& rec) -> Result<record> { return std::move(rec); }, &damaged);
  if (!records) return Fail(records.error());
  liveView view{std::move(at->root), std::move(at->destructions), std::move(*records)};
  return RevisionsReport{revisionsOf(view), std::move(damaged)};
}

Result<std::optional<Error>> damagedSetNow(const Store& store, std::string_view id) {
  auto r = store.root();
  if (!r) return Fail(r.error());
  const std::string packages = *r + "/" + std::string(kPackagesDir);
  const std::string folder = packages + "/" + std::string(id);
  auto rec = readRecord(packages, id);
  if (rec) return std::optional<Error>();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Error>();
    return std::optional<Error>(damagedSet(folder, errors::FromErrno("lstat", folder), kDamagedRecordRemedy));
  }
  if (!S_ISDIR(st.st_mode)) return std::optional<Error>();
  return std::optional<Error>(damagedSet(folder, rec.error(), kDamagedRecordRemedy));
}

Result<std::vector<Event>> Store::Events() const {
  auto view = readLiveView(*this);
  if (!view) return Fail(view.error());
  auto events = readJournalEvents(Context::Background(), view->root + "/" + std::string(kEventsDir));
  if (!events) return Fail(events.error());
  std::vector<Event> out = std::move(*events);
  for (const record& rec : view->records) out.push_back(rec.ImportEvent);
  for (const auto& [id, d] : view->destructions) {
    out.push_back(d.Receipt);
    out.push_back(d.Event);
  }
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.At > b.At; });
  return out;
}

Result<Entry> Store::Get(std::string_view id) const {
  auto r = root();
  if (!r) return Fail(r.error());
  auto rec = liveRecord(*r, id);
  if (!rec) return Fail(rec.error());
  return listed(*this, *r, std::move(rec->Entry));
}

Result<std::string> exportPath(const std::string& boundary, const std::string& destination) {
  if (text::TrimSpace(destination).empty()) return Fail("не указан путь сохранения комплекта");
  const std::filesystem::path absolute = cleanAbsolute(destination);
  const std::string parent = absolute.parent_path().string();
  // A folder held open by the caller ("/proc/self/fd/<n>", root's save into
  // a folder it judged) stays named through its handle: resolved to a path
  // again it could be another folder by the time it is written. The folders
  // above it are reached through the handle too.
  if (parent.starts_with("/proc/self/fd/") && parent.find('/', 14) == std::string::npos) {
    struct stat target {};
    if (::stat(boundary.c_str(), &target) != 0) return Fail(errors::FromErrno("stat", boundary));
    std::string up = parent;
    struct stat previous {};
    for (int depth = 0; depth < 4096; ++depth, up += "/..") {
      struct stat st {};
      if (::stat(up.c_str(), &st) != 0) return Fail(errors::FromErrno("stat", up));
      if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
        return Fail("файл выдачи должен находиться вне каталога архива");
      }
      if (depth > 0 && st.st_dev == previous.st_dev && st.st_ino == previous.st_ino) break;  // "/"
      previous = st;
    }
    return parent + "/" + absolute.filename().string();
  }
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) return Fail(errors::FromErrno("realpath", parent));
  struct stat target {};
  if (::stat(boundary.c_str(), &target) != 0) return Fail(errors::FromErrno("stat", boundary));
  std::filesystem::path folder(resolved);
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return Fail(errors::FromErrno("stat", folder.string()));
    if (st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      return Fail("файл выдачи должен находиться вне каталога архива");
    }
    if (folder == folder.root_path() || folder.parent_path() == folder) break;
    folder = folder.parent_path();
  }
  std::string out(resolved);
  if (out != "/") out.push_back('/');
  return out + absolute.filename().string();
}

Result<stagedExport> Store::stageExport(std::string_view id, const std::string& destination,
                                        const std::optional<std::vector<std::string>>& kinds) const {
  auto r = root();
  if (!r) return Fail(r.error());
  auto rec = liveRecord(*r, id);
  if (!rec) return Fail(rec.error());
  const std::string boundary = ExportBoundary.empty() ? *r : cleanAbsolute(ExportBoundary);
  auto dest = exportPath(boundary, destination);
  if (!dest) return Fail(dest.error());
  const std::string folder = std::filesystem::path(*dest).parent_path().string();
  // What hand-outs of killed processes left beside their destinations.
  removeLeftovers(folder, kExportPrefix, transientKind::file);
  removeLeftovers(folder, kIssueProjectionPrefix, transientKind::file);
  auto staged = createHeldFile(folder, kExportPrefix);
  if (!staged) return Fail(staged.error());
  const std::string source = staged->file.path();
  // The copy handed out takes the mode of any file the user saves, so
  // colleagues can read it where the umask allows.
  auto written = ::fchmod(staged->file.fd(), files::SavedFileMode()) == 0
                     ? identityOf(staged->file)
                     : Result<fileIdentity>(Fail(errors::FromErrno("chmod", source)));
  if (!written) {
    (void)staged->file.Close();
    (void)files::Remove(source);
    return Fail(written.error());
  }
  const std::string setFolder = *r + "/" + std::string(kPackagesDir) + "/" + rec->Entry.ID;
  auto issued = stageIssuedPackage(*rec, setFolder, staged->file, kinds);
  if (!issued) {
    (void)staged->file.Close();
    (void)files::Remove(source);
    // A failure on the staged file itself is a failed write, not a read.
    const auto* sys = errors::As<errors::SysError>(issued.error());
    const bool writing = sys != nullptr && sys->path == source;
    if (writing) return Fail(errors::Wrap(issued.error(), "запись выдаваемого комплекта"));
    return Fail(errors::WithRemedy(
        errors::Wrap(issued.error(), "чтение архивного комплекта"),
        fmt::format("Восстановите папку комплекта {} из резервной копии папки архива.", text::Quote(setFolder))));
  }
  return stagedExport{rec->Entry,
                      *r + "/" + std::string(kEventsDir),
                      source,
                      *written,
                      *dest,
                      std::move(*issued),
                      std::move(staged->hold)};
}

Result<fileIdentity> identityOf(const files::File& file) {
  auto st = file.Stat();
  if (!st) return Fail(st.error());
  return fileIdentity{st->st_dev, st->st_ino};
}

Status checkIdentity(const std::string& path, const fileIdentity& written) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::FromErrno("lstat", path));
  if (!S_ISREG(st.st_mode) || fileIdentity{st.st_dev, st.st_ino} != written) {
    return Fail(fmt::format("файл {} заменён во время записи", text::Quote(path)));
  }
  return {};
}

publishSeams& exportSeams() {
  static publishSeams seams;
  return seams;
}

std::pair<bool, Status> publishExport(const std::string& source, const std::string& destination,
                                      std::optional<fileIdentity> written) {
  const publishSeams& seams = exportSeams();
  auto linked = seams.link ? seams.link(source, destination) : files::Link(source, destination);
  if (linked) {
    // The link was made by name: the new name must stand for the file that
    // was written, not for whatever took the staged name meanwhile. Such a
    // name is left where it is (it may not be ours to remove), and the
    // caller learns that a file may be there.
    if (written) {
      if (auto s = checkIdentity(destination, *written); !s) return {true, s};
    }
    return {true, {}};
  }
  if (errors::Is(linked.error(), errors::ErrExist)) {
    return {false, Fail(errors::FromErrno(EEXIST, "link", destination))};
  }

  auto in = files::OpenRead(source, {.follow = false});
  if (!in) return {false, Fail(in.error())};
  if (written) {
    auto opened = identityOf(*in);
    if (!opened) return {false, Fail(opened.error())};
    if (*opened != *written) return {false, Fail(fmt::format("файл {} заменён во время записи", text::Quote(source)))};
  }
  auto out = files::CreateExclusive(destination, files::SavedFileMode());
  if (!out) return {false, Fail(out.error())};

  auto copiedBytes = files::CopyFile(*in, *out);
  Status copied = copiedBytes ? Status() : Status(Fail(copiedBytes.error()));
  if (copied) copied = out->Sync();
  Status closed = out->Close();
  if (copied && closed) return {true, {}};
  Error failure =
      !copied && !closed ? errors::Join({copied.error(), closed.error()}) : (!copied ? copied.error() : closed.error());
  Status removed = seams.remove ? seams.remove(destination) : files::Remove(destination);
  if (!removed && !errors::Is(removed.error(), errors::ErrNotExist)) {
    return {true, Fail(errors::Join({failure, removed.error()}))};
  }
  return {false, Fail(failure)};
}

}  // namespace veltrin::archive
