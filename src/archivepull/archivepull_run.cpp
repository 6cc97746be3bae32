/*
 * Carries out one pull of the server's archive into the local store. runConnected announces the
 * computer, starts a second thread that keeps contact, and hands over to pull, which loads what
 * the store already holds and then walks the register page by page. For a set not known here,
 * registerPackage downloads it, compares its manifest with the register row and imports it;
 * pullItem then acknowledges it. The pass functions share one pullState. A fault of one set is
 * counted and the pass goes on, while an ended context or a 401 or 403 stops it. "complete" is
 * sent only when nothing failed.
 */
#include "archivepull/archivepull_run.hpp"

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_import.hpp"
#include "archive/archive_list.hpp"
#include "archive/archive_record.hpp"
#include "core/text.hpp"
#include "platform/known_folders.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::archivepull {
namespace {

// The three manifest keys the identity check reads.
struct manifestIdentity {
  // Optional so that a manifest without the key differs from one that says 0: checkIdentity
  // compares the id only when it is present.
  std::optional<int64_t> sourceId;
  int64_t version = 0;
  std::string number;
};

}  // namespace
}  // namespace veltrin::archivepull

// Specialised outside archivepull because a template of veltrin::json can only be specialised in a
// namespace that encloses it, and before checkIdentity, which unmarshals this type.
template <>
struct veltrin::json::Record<veltrin::archivepull::manifestIdentity> {
  using T = veltrin::archivepull::manifestIdentity;
  static constexpr auto fields = std::tuple{
      json::Field{"sourceId", &T::sourceId},
      json::Field{"version", &T::version},
      json::Field{"number", &T::number},
  };
};

veltrin::json::Value veltrin::json::Codec<veltrin::archivepull::ProgressPhase>::ToValue(
    const veltrin::archivepull::ProgressPhase& p) {
  return Value(veltrin::archivepull::phaseName(p));
}

// Reads back the words phaseName gives, so both directions share one spelling. A phase added to
// the enum must join the list below too, or it would be written but refused on reading. On failure
// `out` keeps its old value.
veltrin::Status veltrin::json::Codec<veltrin::archivepull::ProgressPhase>::FromValue(
    const Value& v, veltrin::archivepull::ProgressPhase& out) {
  using veltrin::archivepull::ProgressPhase;
  const std::string* s = v.AsString();
  for (ProgressPhase p :
       {ProgressPhase::preparing, ProgressPhase::listing, ProgressPhase::processing, ProgressPhase::acknowledging}) {
    if (s && *s == veltrin::archivepull::phaseName(p)) {
      out = p;
      return {};
    }
  }
  return Fail("unknown progress phase");
}

namespace veltrin::archivepull {

namespace {

const char* const kMissingZIP = "локальный ZIP ранее принятого комплекта отсутствует или недоступен";
const char* const kHidden = "[скрыто]";

// 1 MiB (1,048,576 bytes), held against both the size the ZIP directory declares and the bytes
// that really come out.
constexpr uint64_t kMaxManifest = uint64_t{1} << 20;

// Replaces in one pass from left to right into a new string, so inserted text is never searched
// again. An empty `from` has to be turned away: it would match at every position without moving
// `pos`, and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  // Each hit moves `pos` past a non-empty `from`, so 0 here means there was no hit and `s` can
  // stay as it is.
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

// Uses find and not operator[], so asking about a set does not add it to the map.
localPackageState lookup(const knownMap& known, const packageKey& key) {
  auto it = known.find(key);
  return it == known.end() ? localPackageState::unknown : it->second;
}

// These codes turn down the access code or the computer itself, not one set, so callers end the
// whole pass on them instead of noting a problem for one row.
bool refusal(int code) { return code == 401 || code == 403; }

// The damaged set that the key of `sourceID`, `number` and `version` names,
// marked as said; null when that set is not damaged.
damagedNote* damagedAt(pullState& st, int64_t sourceID, std::string_view number, int64_t version) {
  if (st.damaged.empty()) return nullptr;
  auto it = st.damaged.find(archive::archiveID(number, version, sourceID));
  if (it == st.damaged.end()) return nullptr;
  // pull reads this mark after the register is done and adds a problem of its own only for damaged
  // sets that no row led to.
  it->second.reported = true;
  return &it->second;
}

}  // namespace

std::string_view phaseName(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::preparing: return "preparing";
    case ProgressPhase::listing: return "listing";
    case ProgressPhase::processing: return "processing";
    case ProgressPhase::acknowledging: return "acknowledging";
  }
  return "";
}

// Secrets are hidden first, on the whole text: cutting first could leave part of a code at the
// end, where it no longer matches, and blanking control characters first could change a code that
// contains one. With the code "abc", "key abc!" becomes "key [скрыто]!".
std::string diagnosticText(std::string_view input, std::string_view accessCode, std::string_view token) {
  std::string s(input);
  replaceAll(s, accessCode, kHidden);
  replaceAll(s, token, kHidden);

  std::string out;
  out.reserve(s.size());
  std::string_view rest = s;
  size_t runes = 0;
  while (!rest.empty()) {
    // Tested only while text remains, so a text of exactly kMaxDiagnosticRunes characters stays
    // whole and the ellipsis appears only when something was cut.
    if (runes == kMaxDiagnosticRunes) {
      out += "…";
      break;
    }
    const text::Decoded d = text::DecodeRune(rest);
    if (text::IsControl(d.rune)) {
      out += ' ';
    } else {
      out.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
    ++runes;
  }
  return out;
}

void Result::addProblem(const archiveItem& row, std::string_view message, std::string_view accessCode,
                        std::string_view token) {
  // Failed counts past the limit while the list stops at kMaxProblems, so the two can differ.
  // runConnected decides by Failed whether to send "complete".
  ++Failed;
  if (Problems.size() >= kMaxProblems) return;
  Problems.push_back(Problem{.ID = row.id,
                             .Version = row.version,
                             .Number = diagnosticText(row.number, accessCode, token),
                             .Message = diagnosticText(message, accessCode, token)});
}

// A positive source id identifies the set alone and the number is dropped: (7, "A-1", 2) gives {7,
// "", 2}. Without one the number takes over: (0, "A-1", 2) gives {0, "A-1", 2}. The two kinds
// never compare equal, since one has a positive id and the other 0.
packageKey packageKey::of(int64_t sourceID, std::string_view number, int64_t version) {
  if (sourceID > 0) return packageKey{sourceID, "", version};
  return packageKey{0, std::string(number), version};
}

size_t packageKeyHash::operator()(const packageKey& k) const noexcept {
  size_t h = std::hash<int64_t>{}(k.sourceID);
  h ^= std::hash<std::string>{}(k.number) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<int64_t>{}(k.version) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::string_view reasonMessage(std::string_view reason) {
  if (reason == "missing_file") return "на сервере отсутствует один из указанных файлов комплекта";
  if (reason == "not_archived") return "протокол ожидает публикации в серверном архиве";
  if (reason == "missing_protocol") return "на сервере отсутствует файл протокола";
  if (reason == "missing_tech_record") return "на сервере отсутствует техническая запись";
  if (reason == "tech_record_no_data")
    return "техническая запись отсутствует, сохранённых данных для её восстановления нет";
  if (reason == "tech_record_generation_failed")
    return "сервер не смог восстановить техническую запись из сохранённых данных";
  // Also the answer for an empty reason or one this client does not know, so the row still gets a
  // readable message.
  return "на сервере отсутствует полный комплект";
}

// ---------------------------------------------------------------------------
// Progress

void pullProgress::publish(ProgressPhase phase, const Result& result) {
  if (!notify_) return;
  current_.Phase = phase;
  current_.Imported = result.Imported;
  current_.Skipped = result.Skipped;
  current_.Failed = result.Failed;
  const bool rowsPhase = phase == ProgressPhase::processing || phase == ProgressPhase::acknowledging;
  // The rows left on the page stand in for a total that is not known; once there is a total, or
  // outside the two row phases, the field is empty.
  current_.PageRemaining = (!current_.Total && rowsPhase) ? std::optional<int64_t>(remaining_) : std::nullopt;
  notify_(Progress(current_));
}

// Works out the total. The server's figure is taken from the first page only, and dropped when it
// cannot be right: with 100 rows processed and 50 on this page, `through` is 150, and a total of
// 150 contradicts a page that says more follow. The last page needs no figure from the server,
// since `through` is then the exact total.
void pullProgress::startPage(const listPage& page, int64_t after, const Result& result) {
  remaining_ = static_cast<int64_t>((page.items ? page.items->size() : 0) + page.unavailable.size());
  const int64_t through = current_.Processed + remaining_;
  if (page.more.value_or(false)) {
    if (after == 0) current_.Total = page.total.AsInt64();
    if (current_.Total && *current_.Total <= through) current_.Total.reset();
  } else {
    current_.Total = through;
  }
  publish(ProgressPhase::processing, result);
}

// ---------------------------------------------------------------------------
// Keep-contact

void contactChannel::send(std::optional<Error> value) {
  {
    MutexLock lock(valueMu_);
    // The first value sent stays; later ones are ignored.
    if (value_) return;
    value_ = std::move(value);
  }
  sent_.SignalAll();
}

// Blocks until keepContact has sent its outcome. The condition is tested again after each wake-up,
// since a condition variable may wake without a signal.
std::optional<Error> contactChannel::receive() {
  MutexLock lock(valueMu_);
  while (!value_) sent_.Wait(valueMu_);
  return *value_;
}

void keepContact(const remoteArchive& remote, const Context& runCtx, const CancelFunc& cancel,
                 std::chrono::milliseconds interval, contactChannel& channel) {
  // Only 401, 403 and 409 end the run from here; any other failed heartbeat is passed over until
  // the next tick. Each way out of the loop sends to the channel first, because runConnected waits
  // there for an answer.
  auto next = Context::Clock::now() + interval;
  for (;;) {
    if (runCtx.WaitUntil(next)) {
      channel.send(std::nullopt);
      return;
    }
    // A ticker: the next tick keeps its place unless the heartbeat overran it.
    next += interval;
    if (auto hb = remote.heartbeat(runCtx); !hb) {
      const int code = statusOf(hb.error());
      if (refusal(code) || code == 409) {
        // Sent before the cancel, so the reason is already in the channel when the pass stops.
        channel.send(hb.error());
        cancel();
        return;
      }
    }
    // With a 10-second interval, a heartbeat begun at 10 and done at 12 leaves the next at 20; one
    // done at 25 has missed that tick, and the next is at 35 instead of following at once.
    if (next <= Context::Clock::now()) next = Context::Clock::now() + interval;
  }
}

// ---------------------------------------------------------------------------
// The identity of a downloaded set

veltrin::Result<int64_t> checkIdentity(const files::File& file, const archiveItem& row) {
  // Reads through the open descriptor, because the download has no name left by which it could be
  // opened again.
  auto zip = zip::ZipReader::OpenDescriptor(file.fd(), file.path());
  if (!zip) return Fail("сервер вернул повреждённый архивный ZIP");
  auto entries = zip->readDirectory();
  if (!entries) return Fail("сервер вернул повреждённый архивный ZIP");

  const zip::ZipEntry* manifest = nullptr;
  for (const zip::ZipEntry& e : *entries) {
    if (e.name != "manifest.json") continue;
    // The scan goes on after the first match so that a second manifest.json is refused: otherwise
    // the one checked here might not be the one another reader picks.
    if (manifest || zip::zipEntryType(e) != zip::ZipEntryType::regular || e.uncompressedSize > kMaxManifest) {
      return Fail("недопустимый manifest.json в архивном ZIP");
    }
    manifest = &e;
  }
  if (!manifest) return Fail("в архивном ZIP отсутствует manifest.json");

  auto stream = zip->open(*manifest);
  if (!stream) return Fail("не удалось открыть manifest.json");
  std::string content;
  char buf[16384];
  for (;;) {
    auto n = stream->read(buf, sizeof buf);
    if (!n) return Fail("не удалось прочитать manifest.json");
    if (*n == 0) break;
    content.append(buf, *n);
    // The declared size was checked above, but the bytes are counted as well, so a stream longer
    // than declared stops within one buffer of the limit.
    if (content.size() > kMaxManifest) return Fail("не удалось прочитать manifest.json");
  }
  manifestIdentity id;
  if (!json::Unmarshal(content, id, json::kLenient)) return Fail("не удалось прочитать manifest.json");

  if (id.number != row.number || id.version != row.version) {
    return Fail("номер или версия комплекта не совпадают с реестром");
  }
  // For row 7, a manifest with sourceId 7 returns 7, one with 9 is refused, and one without the
  // key returns 0, which makes registerPackage look the set up by its number.
  if (id.sourceId) {
    if (*id.sourceId != row.id) return Fail("идентификатор источника комплекта не совпадает с реестром");
    return *id.sourceId;
  }
  return int64_t{0};
}

// ---------------------------------------------------------------------------
// The pass

veltrin::Result<bool> registerPackage(const Context& runCtx, pullState& st, const archiveItem& row) {
  // The download's own limit ends with it: the import runs under the run
  // context alone.
  auto zip = st.remote.download(runCtx, row.id, row.version, st.tempDir);
  if (!zip) return Fail(zip.error());
  auto sourceId = checkIdentity(*zip, row);
  if (!sourceId) return Fail(sourceId.error());

  // A set held in a folder whose record is damaged: its folder is the
  // person's evidence and is left as it is.
  if (damagedNote* d = damagedAt(st, *sourceId, row.number, row.version)) return Fail(d->message);
  // Looked up again although pullItem already did: that was by the row's id, this is by the
  // manifest's. Row 7 was unknown as {7, "", 2}, yet its manifest without a source id gives {0,
  // "A-1", 2}, which may be held or destroyed.
  const packageKey key = packageKey::of(*sourceId, row.number, row.version);
  const localPackageState state = lookup(st.known, key);
  switch (state) {
    case localPackageState::destroyed: return Fail(archive::ErrDestroyed);
    case localPackageState::missingZIP: return Fail(kMissingZIP);
    case localPackageState::held:
      // A set without a source id is held under its number, which another
      // register row may share with other content. The import answers with
      // the held set only when the content is the same, and refuses other
      // content, so a row is never acknowledged for files kept nowhere.
    case localPackageState::unknown: break;
  }
  // ImportOpen is given no context, so this is the last point at which a cancelled run stops
  // before the set is stored.
  if (auto ended = runCtx.Err()) return Fail(*ended);

  const archive::Policy* policy = st.remote.policy ? &*st.remote.policy : nullptr;
  auto entry = st.store.ImportOpen(*zip, policy);
  if (!entry) return Fail(entry.error());
  // False means the set was here already: pullItem counts it as skipped, not imported, and still
  // goes on to acknowledge it.
  if (state == localPackageState::held) return false;
  st.known[key] = localPackageState::held;
  return true;
}

// A failed Status ends the whole pass. Trouble with this set alone goes into the result through
// `problem`, and the return is a success, so the next row gets its turn.
Status pullItem(const Context& runCtx, pullState& st, const archiveItem& row) {
  const packageKey key = packageKey::of(row.id, row.number, row.version);
  auto problem = [&](std::string_view message) {
    st.result.addProblem(row, message, st.remote.accessCode, st.remote.device.Token);
  };

  // The register names the set by its id: held in a damaged folder, it is
  // neither fetched again nor acknowledged.
  if (damagedNote* d = damagedAt(st, row.id, row.number, row.version)) {
    problem(d->message);
    return {};
  }
  switch (lookup(st.known, key)) {
    // Leaves the switch instead of returning, so a set whose earlier acknowledgement never reached
    // the server is acknowledged now. A destroyed set returns at once and is not acknowledged.
    case localPackageState::held: ++st.result.Skipped; break;
    case localPackageState::destroyed: ++st.result.Skipped; return {};
    case localPackageState::missingZIP: problem(kMissingZIP); return {};
    case localPackageState::unknown: {
      auto imported = registerPackage(runCtx, st, row);
      if (!imported) {
        const Error& err = imported.error();
        if (errors::Is(err, archive::ErrDestroyed)) {
          // Remembered under the row's own key, so the same row met again is skipped without
          // another download.
          st.known[key] = localPackageState::destroyed;
          ++st.result.Skipped;
          return {};
        }
        // Comes before the problem is noted: a download broken off by cancelling is the end of the
        // run, not a fault of this set.
        if (auto ended = runCtx.Err()) return Fail(*ended);
        if (refusal(statusOf(err))) return Fail(err);
        // A full or failing disk is shown for the archive folder, the
        // folder the person chose, not the server's folder inside it.
        problem(
            errors::UserText(errors::DiskFailureIn(err, std::filesystem::path(st.store.Root).parent_path().string())));
        return {};
      }
      if (*imported) {
        ++st.result.Imported;
      } else {
        ++st.result.Skipped;
      }
      break;
    }
  }

  // Version 3 with 2 acknowledged is sent; with 3 acknowledged there is nothing to tell the
  // server.
  if (row.acknowledgedVersion >= row.version) return {};
  st.progress.publish(ProgressPhase::acknowledging, st.result);
  auto ack = st.remote.deviceRequest(runCtx, {.action = "ack", .id = row.id, .version = row.version});
  if (!ack) {
    if (auto ended = runCtx.Err()) return Fail(*ended);
    if (refusal(statusOf(ack.error()))) return Fail(ack.error());
    // The set stays in the archive and in the Imported or Skipped count, and is counted as failed
    // too. A later pass that lists the row finds it held and only repeats the acknowledgement.
    problem("не удалось подтвердить приём: " + errors::UserText(ack.error()));
  }
  return {};
}

namespace {

runOutcome pullRegister(const Context& runCtx, pullState& st, const std::vector<archive::Revision>& revisions);

}  // namespace

runOutcome pull(const Context& runCtx, pullState& st) {
  // Destructions left pending are finished first; one that still fails is
  // retried by the next run or journal view.
  (void)st.store.ResumeDestructions();
  // What a killed run left in the temporary folder; a folder that cannot be
  // read only means nothing is removed.
  (void)removeStaleDownloads(st.tempDir);
  // And what a killed import left in the archive: once here, since each
  // import no longer lists the folder of all sets.
  archive::removeImportLeftovers(st.store);

  // A set whose record is damaged stops only itself: the others are
  // archived, and it is said once, however the pass ends.
  auto report = st.store.KnownRevisionsBesideDamage();
  // Without the list of local sets every row would look unknown, so the pass ends before the
  // register is asked for.
  if (!report) return {Result{}, Fail(errors::Wrap(report.error(), "чтение местного архива"))};
  for (const archive::DamagedSet& d : report->damaged) {
    st.damaged.emplace(d.id, damagedNote{.message = errors::UserText(d.error)});
  }
  auto [result, err] = pullRegister(runCtx, st, report->revisions);
  // A damaged set that no row named has no register data, so its problem carries an empty row: id
  // 0, version 0, no number.
  const archiveItem none{};
  for (const archive::DamagedSet& d : report->damaged) {
    damagedNote& note = st.damaged.at(d.id);
    if (!note.reported) result.addProblem(none, note.message, st.remote.accessCode, st.remote.device.Token);
    result.Damaged.push_back(
        DamagedRecord{d.id, diagnosticText(note.message, st.remote.accessCode, st.remote.device.Token)});
  }
  // pullRegister returned a copy of the counts, so the problems added since are written back to
  // the shared state.
  st.result = result;
  return {std::move(result), std::move(err)};
}

namespace {

runOutcome pullRegister(const Context& runCtx, pullState& st, const std::vector<archive::Revision>& revisions) {
  st.known.reserve(revisions.size());
  for (const archive::Revision& rev : revisions) {
    localPackageState state = localPackageState::held;
    // Tested first, so a destroyed set is skipped and not reported as one whose ZIP is missing.
    if (rev.Destroyed) {
      state = localPackageState::destroyed;
    } else if (rev.PackageUnavailable) {
      state = localPackageState::missingZIP;
    }
    st.known[packageKey::of(rev.SourceID, rev.Number, rev.Version)] = state;
  }

  int64_t cursor = 0;
  for (;;) {
    st.progress.publish(ProgressPhase::listing, st.result);
    auto page = st.remote.list(runCtx, cursor);
    if (!page) return {st.result, Fail(page.error())};
    st.progress.startPage(*page, cursor, st.result);

    // These rows are never downloaded or acknowledged; each is skipped or reported with the reason
    // that fits.
    for (const archiveItem& row : page->unavailable) {
      ++st.result.Seen;
      if (damagedNote* d = damagedAt(st, row.id, row.number, row.version)) {
        st.result.addProblem(row, d->message, st.remote.accessCode, st.remote.device.Token);
        st.progress.rowDone();
        st.progress.publish(ProgressPhase::processing, st.result);
        continue;
      }
      switch (lookup(st.known, packageKey::of(row.id, row.number, row.version))) {
        case localPackageState::destroyed: ++st.result.Skipped; break;
        case localPackageState::missingZIP:
          st.result.addProblem(row, kMissingZIP, st.remote.accessCode, st.remote.device.Token);
          break;
        // Covers held sets as well as unknown ones: a copy here does not silence the report that
        // the server's set is incomplete.
        default:
          st.result.addProblem(row, reasonMessage(row.reason), st.remote.accessCode, st.remote.device.Token);
          break;
      }
      st.progress.rowDone();
      st.progress.publish(ProgressPhase::processing, st.result);
    }

    // Relies on list returning only pages that have `items` and `more`, and `next` whenever `more`
    // is true; none of them is tested again here.
    for (const archiveItem& row : *page->items) {
      if (auto ended = runCtx.Err()) return {st.result, Fail(*ended)};
      ++st.result.Seen;
      if (auto s = pullItem(runCtx, st, row); !s) return {st.result, s};
      st.progress.rowDone();
      st.progress.publish(ProgressPhase::processing, st.result);
    }

    if (!*page->more) {
      // A cancel during the last rows must not pass for a finished register, or runConnected would
      // go on to send "complete".
      if (auto ended = runCtx.Err()) return {st.result, Fail(*ended)};
      return {st.result, Status{}};
    }
    cursor = *page->next;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The run

runOutcome runConnected(const Context& ctx, std::optional<net::Client> transport, const Connection& conn,
                        const archive::Store& store, std::chrono::milliseconds interval, const runSeams& seams) {
  pullProgress progress(conn.Progress);
  progress.publish(ProgressPhase::preparing, Result{});

  auto remote = newRemote(std::move(transport), conn.Server, conn.AccessCode, conn.Device);
  if (!remote) return {Result{}, Fail(remote.error())};
  // Policy and limits are set before the contact thread starts; from then on both threads read
  // `remote` without a lock.
  remote->policy = conn.Policy;
  if (seams.limits) remote->limits = *seams.limits;

  // Here any failure ends the run, unlike the later heartbeats, of which only a refusal does.
  if (auto s = remote->heartbeat(ctx); !s) return {Result{}, s};

  // A context of its own lets the contact thread stop the pass without cancelling the caller's.
  auto [runCtx, cancel] = WithCancel(ctx);
  // Declared before the thread so that it is destroyed after the thread has been joined.
  contactChannel channel;
  std::jthread contact([&remote = *remote, runCtx, cancel, interval, &channel] {
    keepContact(remote, runCtx, cancel, interval, channel);
  });

  pullState st{.remote = *remote,
               .store = store,
               .tempDir = seams.tempDir ? *seams.tempDir : platform::KnownFolders::FromProcess().Temp(),
               .known = {},
               .result = {},
               .progress = std::move(progress)};
  auto [result, err] = pull(runCtx, st);

  // `err` is a Status, so true means the pass succeeded. Contact is still being kept while
  // "complete" is sent.
  if (err && result.Failed == 0) {
    st.progress.publish(ProgressPhase::acknowledging, result);
    if (auto done = remote->deviceRequest(runCtx, {.action = "complete"}); !done) err = Fail(done.error());
  }

  // Without this the contact thread would go on waiting for its next tick and receive would block
  // with it.
  cancel();
  if (std::optional<Error> refused = channel.receive()) {
    // A refusal explains a cancelled pass and overrides a success, but a different failure of the
    // pass itself is kept. err.error() is read only when there is an error.
    if (err || errors::Is(err.error(), ErrCanceled)) err = Fail(*refused);
  }
  return {std::move(result), std::move(err)};
}

runOutcome Run(const Context& ctx, const Connection& conn, const archive::Store& store) {
  return runConnected(ctx, std::nullopt, conn, store, std::chrono::minutes(5));
}

}  // namespace veltrin::archivepull
