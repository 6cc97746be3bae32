// Scan signing. Lock order: the signing slot, then archiveDataMu_ shared,
// then settings.lock (only for the device identity of the "veltrin"
// method), then the store's set locks. signingPlanMu is held only for the
// exchange of the ticket.
#include "storage/archive_signing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <shared_mutex>

#include "archive/archive_local_signatures.hpp"
#include "archive/archive_sign.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "core/sha256.hpp"
#include "signature/enhance.hpp"
#include "storage/archive_service.hpp"

namespace veltrin::storage {

// Returned when the confirmed plan no longer holds: the sets cannot be read again, the fingerprint
// differs, or the store asks for a signature on a scan that was planned as already signed.
const Error errArchiveSigningPlanChanged("состав архива или настройки подписи изменились. Подготовьте новый план");

namespace {

const Error errNoSetsChosen("выберите комплекты для подписания");
const Error errNoPendingPlan("подготовьте план массового подписания");
const Error errPlanExpired("срок подтверждения истёк. Подготовьте новый план");

// The two statuses a planned scan can have. kAlreadySigned is also the status of a result row
// whose signature existed before the run.
constexpr std::string_view kReady = "ready";
constexpr std::string_view kAlreadySigned = "alreadySigned";

// What one signing works with.
struct signingWorkspace {
  archive::Store store;
  Settings settings;
  // An empty endpoint means the provider makes the long signature itself; otherwise a BES
  // signature is made and enhanced through this endpoint.
  std::string endpoint;
  std::string code;
};

// The workspace over the enabled archive's settings `s`; `storeOf` gives
// the archive's Store of them.
Result<signingWorkspace> archiveSigningWorkspace(
    Result<Settings> s, const std::function<Result<archive::Store>(const Settings&)>& storeOf) {
  // Takes the settings as a Result, so callers pass enabledArchiveSettings() straight in and its
  // failure comes out here.
  if (!s) return Fail(s.error());
  auto target = enhancementTarget(*s);
  if (!target) return Fail(target.error());
  // The store is built from the settings before the return statement moves them into the
  // workspace.
  auto store = storeOf(*s);
  if (!store) return Fail(store.error());
  return signingWorkspace{std::move(*store), std::move(*s), target->endpoint, target->code};
}

// The signing slot, held until the guard goes away.
class slotHold {
 public:
  // Does not acquire anything: create it after Acquire has succeeded, otherwise the destructor
  // would release a slot that this signing does not hold.
  explicit slotHold(signingSlot& slot) : slot_(&slot) {}
  slotHold(const slotHold&) = delete;
  slotHold& operator=(const slotHold&) = delete;
  ~slotHold() { slot_->Release(); }

 private:
  signingSlot* slot_;
};

// "подписание остановлено": the clerk stopped the signing.
const Error errSigningStopped("подписание остановлено");

// The signing's own context while it holds the slot: CancelArchiveSigning
// ends it. Given back when the guard goes away.
class stoppable {
 public:
  // Create it after the slotHold. Locals are destroyed in reverse order, so the cancel function is
  // then withdrawn while the signing slot is still held. The other way round, the next signing
  // could register its own cancel function and have it erased by this destructor.
  stoppable(const Context& parent, stopSlot& slot) : slot_(slot) {
    std::tie(ctx, cancel_) = WithCancel(parent);
    slot_.set(cancel_);
  }
  stoppable(const stoppable&) = delete;
  stoppable& operator=(const stoppable&) = delete;
  ~stoppable() {
    slot_.set(nullptr);
    cancel_();
  }
  // The failure `err` of the signing as the clerk is told it: stopped by
  // the clerk when its own context ended and the caller's did not.
  Error told(const Context& parent, const Error& err) const {
    // ctx is derived from the parent, so a caller that gives up ends both and gets `err`
    // unchanged. When the clerk stops the signing just ctx has ended, and the stop message is
    // returned with `err` kept as its cause.
    if (ctx.Done() && !parent.Done()) return errors::WithCause(errSigningStopped.Text(), err);
    return err;
  }

  // A placeholder until the constructor assigns the cancellable context.
  Context ctx = Context::Background();

 private:
  stopSlot& slot_;
  CancelFunc cancel_;
};

// The failure of a check that ran: its error, or its message when the
// signature is not valid.
Status verified(const Result<signature::Verification>& v) {
  if (!v) return Fail(v.error());
  // An invalid signature without a message is reported by its state, so the error text is not left
  // blank.
  if (v->state != signature::state::kValid) return Fail(v->message.empty() ? v->state : v->message);
  return {};
}

using enhanceStep = std::function<Result<std::string>(std::string_view bes)>;

// A CAdES-BES signature made locally, confirmed online, enhanced remotely,
// written and checked as CAdES-X Long Type 1. The ".bes" file is gone on
// every path; a rejected long signature is removed.
Status signAndEnhance(const Context& ctx, signature::Provider& provider, const std::string& scan,
                      const std::string& signaturePath, const std::string& thumbprint, const enhanceStep& enhance) {
  const std::string bes = signaturePath + ".bes";
  // Declared before the signing, so a partly written ".bes" file goes too when SignDetached fails.
  // It refers to `bes`, which is declared earlier and therefore outlives it.
  struct removeBes {
    const std::string& path;
    ~removeBes() { (void)files::Remove(path); }
  } cleanup{bes};
  if (auto s = provider.SignDetached(ctx, scan, bes, thumbprint); !s) return s;
  // Checked before the enhancement, so a signature that does not verify is not sent on.
  if (auto s = verified(provider.VerifyOnline(ctx, scan, bes)); !s) return s;
  auto besBytes = files::ReadFile(bes, signature::kMaxEnhanceReply);
  if (!besBytes) return Fail(besBytes.error());
  auto enhanced = enhance(*besBytes);
  if (!enhanced) return Fail(enhanced.error());
  if (auto s = files::WriteFileAtomic(signaturePath, *enhanced, ".signature-*"); !s) return s;
  // VerifyLong works on the file, so the signature has to be in its place before it can be judged.
  // If it is rejected and the removal fails too, both errors are returned, since a bad signature
  // is then still on disk.
  if (auto s = verified(provider.VerifyLong(ctx, scan, signaturePath)); !s) {
    std::vector<Error> failures{s.error()};
    if (auto removed = files::Remove(signaturePath); !removed) failures.push_back(removed.error());
    return Fail(errors::Join(std::move(failures)));
  }
  return {};
}

// Builds the entries in the order of `ids` and counts their scans. SignArchiveScans runs it again
// and compares fingerprints, so the result must depend on nothing but the archive and the
// arguments. One unreadable set fails the whole plan.
Result<std::vector<ArchiveScanSigningEntry>> prepareArchiveScanSigningPlan(const Context& ctx,
                                                                           const archive::Store& store,
                                                                           const std::vector<std::string>& ids,
                                                                           const std::string& thumbprint,
                                                                           int64_t& toSign, int64_t& alreadySigned) {
  std::vector<ArchiveScanSigningEntry> entries;
  toSign = alreadySigned = 0;
  for (const auto& id : ids) {
    if (auto e = ctx.Err()) return Fail(*e);
    auto entry = store.Get(id);
    if (!entry) return Fail(errors::Wrap(entry.error(), "не удалось прочитать выбранный архивный комплект"));
    std::set<std::string> signedScans;
    // Signatures are gathered in a pass of their own, because a scan may stand before its
    // signature in Documents. A signature counts if it is local, in the long format and made with
    // this thumbprint; a scan signed with another certificate stays ready.
    for (const auto& d : entry->Documents) {
      if (d.Kind == "signature" && d.Local && d.Thumbprint == thumbprint &&
          d.Format == archive::kFormatCAdESXLongType1) {
        signedScans.insert(d.Signs);
      }
    }
    ArchiveScanSigningEntry planned{.id = id, .number = entry->Number, .version = entry->Version};
    for (const auto& d : entry->Documents) {
      if (d.Kind != "scan") continue;
      // Signs holds the path of the signed document, so it is matched with the scan's own path. Of
      // three scans with one such signature, alreadySigned grows by 1 and toSign by 2.
      const bool done = signedScans.contains(d.Path);
      // The hash goes along so that SignExpectedScan can be told which content was confirmed.
      planned.scans.push_back({d.Path, std::string(done ? kAlreadySigned : kReady), d.SHA256});
      ++(done ? alreadySigned : toSign);
    }
    entries.push_back(std::move(planned));
  }
  return entries;
}

struct fingerprintInput {
  std::vector<std::string> Settings;
  std::vector<ArchiveScanSigningEntry> Entries;
};

}  // namespace
}  // namespace veltrin::storage

// A specialization has to stand in a namespace that encloses its template, so both namespaces are
// closed here and reopened below. It must come before signingFingerprint, whose Marshal call uses
// it.
template <>
struct veltrin::json::Record<veltrin::storage::fingerprintInput> {
  using T = veltrin::storage::fingerprintInput;
  static constexpr auto fields = std::tuple{
      json::Field{"Settings", &T::Settings},
      json::Field{"Entries", &T::Entries},
  };
};

namespace veltrin::storage {
namespace {

// Digests the settings that decide how a signature is made, together with the planned entries. The
// thumbprint is not among the settings listed here; the ticket carries it, and the second planning
// uses that one.
Result<sha256::Digest> signingFingerprint(const signingWorkspace& ws,
                                          const std::vector<ArchiveScanSigningEntry>& entries) {
  // Plan and confirmation both hash this list, so its order must be the same for both. Written as
  // JSON, neighbouring values cannot run together as they could in a plain concatenation.
  fingerprintInput in{
      {ws.store.Root, ws.settings.archiveSignatureMethod, ws.settings.archiveTspUrl, ws.endpoint, ws.code}, entries};
  auto text = json::Marshal(in);
  if (!text) return Fail(text.error());
  return sha256::Sum(*text);
}

}  // namespace

// The signer handed to the store for the configured method.
Result<archive::Signer> ArchiveService::archiveScanSigner(const Context& ctx, const Settings& settings,
                                                          const std::string& endpoint, const std::string& code,
                                                          const std::string& thumbprint) {
  using enhanceFunc =
      std::function<Result<std::string>(const Context&, std::string_view, std::string_view, std::string_view)>;
  // The closures below hold this shared pointer, so the enhancement stays alive as long as the
  // signer does.
  std::shared_ptr<SignatureEnhancement> enhancement = peers_.enhancement;
  enhanceFunc enhance = [enhancement](const Context& c, std::string_view endpoint, std::string_view code,
                                      std::string_view sig) { return enhancement->enhance(c, endpoint, code, sig); };
  if (settings.archiveSignatureMethod == "veltrin") {
    // The lambda is called at once and confines settings.lock to reading the device. The lock is
    // thus given back before the signer exists, and no signing or set lock is waited for while
    // holding it.
    auto device = [&]() -> Result<archivepull::Device> {
      auto lock = core_.openSettingsLock(true);
      if (!lock) return Fail(lock.error());
      return archiveDevice(settings.archiveServer);
    }();
    if (!device) return Fail(device.error());
    // The token is copied into the closure, so each scan of a run uses the identity read here.
    enhance = [enhancement, token = device->Token](const Context& c, std::string_view endpoint, std::string_view code,
                                                   std::string_view sig) {
      return enhancement->enhanceAtVeltrin(c, endpoint, code, token, sig);
    };
  }
  std::shared_ptr<signature::Provider> provider = peers_.signatures;
  // The context is captured by reference and the rest by value, so the signer must not outlive the
  // context it was made with. Both callers pass run.ctx and use the signer within the same
  // function.
  return archive::Signer([&ctx, provider, enhance, endpoint, code, thumbprint, tsa = settings.archiveTspUrl](
                             const std::string& scan, const std::string& out) -> Status {
    if (auto e = ctx.Err()) return Fail(*e);
    Status s = endpoint.empty() ? provider->SignLong(ctx, scan, out, thumbprint, tsa)
                                : signAndEnhance(ctx, *provider, scan, out, thumbprint, [&](std::string_view bes) {
                                    return enhance(ctx, endpoint, code, bes);
                                  });
    std::vector<Error> failures;
    if (!s) failures.push_back(s.error());
    // A context that ended during the signing makes this a failure even if the step itself
    // reported success. If both failed, the caller gets both errors.
    if (auto e = ctx.Err()) failures.push_back(*e);
    if (failures.empty()) return {};
    return Fail(errors::Join(std::move(failures)));
  });
}

Result<archive::Document> ArchiveService::SignArchiveScan(const Context& ctx, std::string_view id,
                                                          std::string_view path, const ScanSignatureRequest& request) {
  // The slot comes first and under the caller's context, so waiting for another signing can be
  // given up. Failing here returns before slotHold exists, and nothing is released.
  if (auto s = signingRun_.Acquire(ctx); !s) return Fail(s.error());
  slotHold slot(signingRun_);
  stoppable run(ctx, signingStop_);
  std::shared_lock data(archiveDataMu_);
  auto ws = archiveSigningWorkspace(enabledArchiveSettings(), [this](const Settings& s) { return archiveFor(s); });
  if (!ws) return Fail(ws.error());
  auto thumbprint = signature::NormalizeThumbprint(request.thumbprint);
  if (!thumbprint) return Fail(thumbprint.error());
  // The signer gets run.ctx, which the clerk can end, while `told` below compares it with the
  // caller's ctx to tell the two kinds of stop apart.
  auto signer = archiveScanSigner(run.ctx, ws->settings, ws->endpoint, ws->code, *thumbprint);
  if (!signer) return Fail(signer.error());
  auto made = ws->store.SignScan(id, path, *thumbprint, localActor(), archive::kFormatCAdESXLongType1, *signer);
  if (!made) return Fail(run.told(ctx, made.error()));
  return made;
}

Status ArchiveService::CancelArchiveSigning() {
  // Takes neither the signing slot nor archiveDataMu_: the running signing holds both, so waiting
  // for them would last until there was nothing left to stop. The call returns without waiting for
  // that signing to end.
  signingStop_.fire();
  return {};
}

Result<ArchiveScanSigningPlan> ArchiveService::PlanArchiveScanSigning(const Context& ctx,
                                                                      const std::vector<std::string>& ids,
                                                                      const ScanSignatureRequest& request) {
  auto thumbprint = signature::NormalizeThumbprint(request.thumbprint);
  if (!thumbprint) return Fail(thumbprint.error());
  std::vector<std::string> unique;
  for (const auto& id : ids) {
    // Repeated ids are dropped and the first occurrence keeps its place: b, a, b becomes b, a.
    // Otherwise the scans of a repeated set would be counted and listed twice.
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  }
  if (unique.empty()) return Fail(errNoSetsChosen);
  std::shared_lock data(archiveDataMu_);
  auto ws = archiveSigningWorkspace(enabledArchiveSettings(), [this](const Settings& s) { return archiveFor(s); });
  if (!ws) return Fail(ws.error());
  ArchiveScanSigningPlan plan;
  auto entries = prepareArchiveScanSigningPlan(ctx, ws->store, unique, *thumbprint, plan.toSign, plan.alreadySigned);
  if (!entries) return Fail(entries.error());
  plan.entries = std::move(*entries);
  auto fingerprint = signingFingerprint(*ws, plan.entries);
  if (!fingerprint) return Fail(fingerprint.error());
  // Checked once more before the ticket is stored, so a call that was given up does not replace
  // the plan still pending.
  if (auto e = ctx.Err()) return Fail(*e);
  plan.token = random::Base32ID();
  {
    MutexLock lock(signingPlanMu_);
    // There is room for one pending plan: a new one overwrites the old, whose token then gets
    // errNoPendingPlan. `unique` is moved out here, after its last use.
    signingPlan_ = archiveScanSigningTicket{plan.token, *thumbprint, std::move(unique), *fingerprint,
                                            peers_.signingClock->now() + kSigningTicketLifetime};
  }
  return plan;
}

Result<ArchiveScanSigningResult> ArchiveService::SignArchiveScans(const Context& ctx, std::string_view token) {
  // The ticket, taken once.
  std::optional<archiveScanSigningTicket> ticket;
  {
    MutexLock lock(signingPlanMu_);
    // A wrong token leaves the pending plan in place, so its rightful token still works.
    if (!signingPlan_ || signingPlan_->token != token) return Fail(errNoPendingPlan);
    // Emptying the slot under the mutex lets one of two concurrent calls with the same token
    // proceed. The ticket is spent from here on: any failure below calls for a new plan.
    ticket = std::exchange(signingPlan_, std::nullopt);
  }
  // The moment of expiry itself already counts as expired. The check precedes the wait for the
  // signing slot, so time spent waiting there does not use up the ticket.
  if (!(peers_.signingClock->now() < ticket->expiresAt)) return Fail(errPlanExpired);

  // 2-4. The slot, the archive, the workspace. The caller's context stays
  // for the plan's checks; the scans run under the signing's own, which the
  // clerk may stop.
  if (auto s = signingRun_.Acquire(ctx); !s) return Fail(s.error());
  slotHold slot(signingRun_);
  stoppable run(ctx, signingStop_);
  std::shared_lock data(archiveDataMu_);
  auto ws = archiveSigningWorkspace(enabledArchiveSettings(), [this](const Settings& s) { return archiveFor(s); });
  if (!ws) return Fail(ws.error());

  // 5-6. The same plan as confirmed.
  int64_t toSign = 0, alreadySigned = 0;
  // Uses the ids and thumbprint of the ticket, not anything passed in anew, so what is compared is
  // what was confirmed.
  auto entries =
      prepareArchiveScanSigningPlan(ctx, ws->store, ticket->entryIDs, ticket->thumbprint, toSign, alreadySigned);
  if (!entries) {
    // A cancelled caller also makes the planning fail; it is told so and not that the plan has
    // changed.
    if (auto e = ctx.Err()) return Fail(*e);
    return Fail(errors::Tagged(errArchiveSigningPlanChanged.Text() + ": " + entries.error().Text(), {},
                               {errArchiveSigningPlanChanged, entries.error()}));
  }
  auto fingerprint = signingFingerprint(*ws, *entries);
  if (!fingerprint) return Fail(fingerprint.error());
  if (*fingerprint != ticket->fingerprint) return Fail(errArchiveSigningPlanChanged);

  // 7-8. The signer and the actor.
  const archive::Signer rejectUnplanned = [](const std::string&, const std::string&) -> Status {
    return Fail(errArchiveSigningPlanChanged);
  };
  archive::Signer signer = rejectUnplanned;
  // With nothing to sign no signer is built, which also spares reading the device identity and
  // taking settings.lock.
  if (toSign > 0) {
    auto made = archiveScanSigner(run.ctx, ws->settings, ws->endpoint, ws->code, ticket->thumbprint);
    if (!made) return Fail(made.error());
    signer = std::move(*made);
  }
  const std::string actor = localActor();

  // The rows, in plan order. A service that turned requests away, or
  // could not be reached at all, fails every later scan at once: each would
  // only wait as long or be turned away as well.
  ArchiveScanSigningResult result;
  std::optional<Error> serviceStopped;
  for (const auto& entry : *entries) {
    for (const auto& scan : entry.scans) {
      ArchiveScanSigningRow row{
          .entryId = entry.id, .number = entry.number, .version = entry.version, .path = scan.path};
      const bool ready = scan.status == kReady;
      // Tested before each scan, so after a stop the remaining scans still get a row, marked
      // canceled, and the result covers the whole plan.
      if (run.ctx.Done()) {
        row.status = "canceled";
      } else if (ready && serviceStopped) {
        row.status = "failed";
        row.message = errors::UserText(*serviceStopped);
      } else {
        auto out = ws->store.SignExpectedScan(entry.id, scan.path, scan.sha256, ticket->thumbprint, actor,
                                              archive::kFormatCAdESXLongType1, ready ? signer : rejectUnplanned);
        // Err is a status that reads as true on success, so this branch is the failure.
        if (!out.Err) {
          // A failure after the context has ended is put down to the stop and counted as canceled,
          // not failed.
          if (run.ctx.Done()) {
            row.status = "canceled";
          } else {
            row.status = "failed";
            row.message = errors::UserText(out.Err.error());
            // Just these two errors stop the later scans; any other failure belongs to its own
            // scan, and the loop goes on to try the next.
            if (errors::Is(out.Err.error(), signature::ErrEnhancementRateLimited) ||
                errors::Is(out.Err.error(), signature::ErrEnhancementUnreachable)) {
              serviceStopped = out.Err.error();
            }
          }
        } else {
          // Created is false when the store found an existing signature, so the row says
          // alreadySigned and still carries that signature.
          row.status = out.Created ? "signed" : std::string(kAlreadySigned);
          row.signature = out.Signature;
        }
      }
      // Each row adds to one counter, so the four together equal the number of rows. With 5 scans,
      // 2 signed, 1 signed before, 1 failed and 1 stopped give 2, 1, 1 and 1.
      if (row.status == "signed")
        ++result.signed_;
      else if (row.status == kAlreadySigned)
        ++result.alreadySigned;
      else if (row.status == "failed")
        ++result.failed;
      else
        ++result.canceled;
      result.results.push_back(std::move(row));
    }
  }
  // Failed or canceled rows do not make the call fail; the caller has to look at the counters.
  return result;
}

}  // namespace veltrin::storage
