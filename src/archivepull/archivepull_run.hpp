// One run of the archive pull: the local archive of one laboratory server
// brought up to date with that server's archive register.
//
//   archivepull::Connection conn{.Server = "lab", .AccessCode = code, .Device = device,
//                                .Progress = [&](const archivepull::Progress& p) { latest = p; }};
//   auto [result, err] = archivepull::Run(ctx, conn, store);
//   // result holds the counts reached even when err is set
//
// A run announces the computer, pages through the register, downloads each
// set version the store does not hold, checks it against its row, imports
// it, acknowledges every version it holds, and says "complete" when nothing
// failed. Beside it a keep-contact task repeats the heartbeat and stops the
// run when the server refuses the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/archive_folder.hpp"
#include "archive/archive_policy.hpp"
#include "archivepull/archivepull_remote.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/mutex.hpp"
#include "net/client.hpp"

namespace veltrin::archivepull {

enum class ProgressPhase { preparing, listing, processing, acknowledging };

// "preparing", "listing", "processing", "acknowledging".
std::string_view phaseName(ProgressPhase phase);

// One progress report.
struct Progress {
  ProgressPhase Phase = ProgressPhase::preparing;
  int64_t Processed = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::optional<int64_t> Total;          // unknown: left out
  std::optional<int64_t> PageRemaining;  // only while Total is unknown, when processing or acknowledging

  bool operator==(const Progress&) const = default;
};

// What the caller hands to a run.
struct Connection {
  std::string Server;
  std::string AccessCode;
  archivepull::Device Device;
  std::function<void(const archivepull::Progress&)> Progress;  // may be empty
  std::optional<archive::Policy> Policy;
};

// One register row that ended as a problem.
struct Problem {
  int64_t ID = 0;
  int64_t Version = 0;
  std::string Number;
  std::string Message;

  bool operator==(const Problem&) const = default;
};

// A set of the local archive passed over for its damaged record: the name
// of its folder and the message of the problem that names it.
struct DamagedRecord {
  std::string ID;
  std::string Message;

  bool operator==(const DamagedRecord&) const = default;
};

inline constexpr size_t kMaxProblems = 100;
inline constexpr size_t kMaxDiagnosticRunes = 512;

// What a run returns.
struct Result {
  int64_t Seen = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::vector<Problem> Problems;  // at most kMaxProblems, in the order they arose
  // The sets passed over for their damaged records, each also one problem;
  // not part of the result's JSON.
  std::vector<DamagedRecord> Damaged;

  // Counts one failed row and keeps it while fewer than kMaxProblems are
  // kept, its number and message cleaned by diagnosticText.
  void addProblem(const archiveItem& row, std::string_view message, std::string_view accessCode,
                  std::string_view token);
};

// A text fit to show: the access code and then the token replaced by
// "[скрыто]", control characters by spaces, and more than 512 code points
// cut to 512 and "…".
std::string diagnosticText(std::string_view text, std::string_view accessCode, std::string_view token);

// Where a set version stands locally.
enum class localPackageState : uint8_t { unknown = 0, held = 1, destroyed = 2, missingZIP = 3 };

// The identity of one set version within a run: the source id when it is
// positive, else the number; and the version.
struct packageKey {
  int64_t sourceID = 0;
  std::string number;
  int64_t version = 0;

  static packageKey of(int64_t sourceID, std::string_view number, int64_t version);
  bool operator==(const packageKey&) const = default;
};

struct packageKeyHash {
  size_t operator()(const packageKey& k) const noexcept;
};

using knownMap = std::unordered_map<packageKey, localPackageState, packageKeyHash>;

// The problem message of an unavailable row's "reason".
std::string_view reasonMessage(std::string_view reason);

// The run's progress keeper.
class pullProgress {
 public:
  explicit pullProgress(std::function<void(const Progress&)> notify) : notify_(std::move(notify)) {}

  // Sets the phase and the counts of `result`, and reports a copy.
  void publish(ProgressPhase phase, const Result& result);
  // Starts a page read after the cursor `after`, then publishes "processing".
  void startPage(const listPage& page, int64_t after, const Result& result);
  // One row handled.
  void rowDone() {
    ++current_.Processed;
    if (remaining_ > 0) --remaining_;
  }

  const Progress& current() const { return current_; }

 private:
  Progress current_;
  std::function<void(const Progress&)> notify_;
  int64_t remaining_ = 0;
};

// What tests replace: the folder of temporary downloads and the call limits.
struct runSeams {
  std::optional<std::string> tempDir;  // default: the system's temporary folder
  std::optional<callLimits> limits;
};

// The Result reached and the error that ended the run (none when it ran
// through).
using runOutcome = std::pair<Result, Status>;

// A run with the default transport and a heartbeat every 5 minutes.
runOutcome Run(const Context& ctx, const Connection& conn, const archive::Store& store);

// The body of a run, with its transport (absent: the default) and the
// keep-contact interval as parameters.
runOutcome runConnected(const Context& ctx, std::optional<net::Client> transport, const Connection& conn,
                        const archive::Store& store, std::chrono::milliseconds interval, const runSeams& seams = {});

// ---------------------------------------------------------------------------
// The steps of a run, for tests.

// One value, sent once: the keep-contact task's outcome.
class contactChannel {
 public:
  void send(std::optional<Error> value);
  std::optional<Error> receive();

 private:
  Mutex valueMu_;
  CondVar sent_;
  std::optional<std::optional<Error>> value_ VELTRIN_GUARDED_BY(valueMu_);
};

// Heartbeats every `interval` under `runCtx` (the first one interval in)
// until the run context ends; on a refusal (401, 403, 409) it sends that
// error, cancels the run and ends. Sends exactly one value.
void keepContact(const remoteArchive& remote, const Context& runCtx, const CancelFunc& cancel,
                 std::chrono::milliseconds interval, contactChannel& channel);

// A set of the local archive whose record cannot be read: never
// downloaded over, acknowledged or counted as held; one problem says it,
// given by the register row that names it or, when none does, at the end of
// the pass.
struct damagedNote {
  std::string message;
  bool reported = false;
};

// The state a run's steps share.
struct pullState {
  const remoteArchive& remote;
  const archive::Store& store;
  std::string tempDir;
  knownMap known;
  Result result;
  pullProgress progress;
  std::map<std::string, damagedNote> damaged{};  // by set folder name
};

// The register pass.
runOutcome pull(const Context& runCtx, pullState& st);

// One downloadable row; an error ends the pass.
Status pullItem(const Context& runCtx, pullState& st, const archiveItem& row);

// Downloads, checks and imports one row's set: whether it was imported
// (false: the archive already held that very content). Content that differs
// from the set held under the same key is an error of the row.
veltrin::Result<bool> registerPackage(const Context& runCtx, pullState& st, const archiveItem& row);

// The downloaded ZIP is the set the row names: its "sourceId", or 0 when the
// manifest names none.
veltrin::Result<int64_t> checkIdentity(const files::File& zip, const archiveItem& row);

}  // namespace veltrin::archivepull

template <>
struct veltrin::json::Codec<veltrin::archivepull::ProgressPhase> {
  static Value ToValue(const veltrin::archivepull::ProgressPhase& p);
  static Status FromValue(const Value& v, veltrin::archivepull::ProgressPhase& out);
};

template <>
struct veltrin::json::Record<veltrin::archivepull::Progress> {
  using T = veltrin::archivepull::Progress;
  static constexpr auto fields = std::tuple{
      json::Field{"phase", &T::Phase},
      json::Field{"processed", &T::Processed},
      json::Field{"imported", &T::Imported},
      json::Field{"skipped", &T::Skipped},
      json::Field{"failed", &T::Failed},
      json::Field{"total", &T::Total, json::OmitEmpty},
      json::Field{"pageRemaining", &T::PageRemaining, json::OmitEmpty},
  };
};

template <>
struct veltrin::json::Record<veltrin::archivepull::Problem> {
  using T = veltrin::archivepull::Problem;
  static constexpr auto fields = std::tuple{
      json::Field{"id", &T::ID},
      json::Field{"version", &T::Version},
      json::Field{"number", &T::Number},
      json::Field{"message", &T::Message},
  };
};

template <>
struct veltrin::json::Record<veltrin::archivepull::Result> {
  using T = veltrin::archivepull::Result;
  static constexpr auto fields = std::tuple{
      json::Field{"seen", &T::Seen},
      json::Field{"imported", &T::Imported},
      json::Field{"skipped", &T::Skipped},
      json::Field{"failed", &T::Failed},
      json::Field{"problems", &T::Problems, json::OmitEmpty},
  };
};
