// Running the CryptoPro command-line tools (cryptcp, certmgr): finding them,
// one run with a bounded output, the error-code line they print, the codes
// the program tests, and the Russian text of a failed run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "platform/known_folders.hpp"

namespace veltrin::signature {

// The most output one run keeps (standard output and error together).
inline constexpr std::size_t kMaxToolOutput = 262144;

// Codes the tools report.
namespace code {
// The signature, its format or the signed file is wrong.
inline constexpr uint32_t kInvalid[] = {0x20000194, 0x200001F5, 0x200001F8, 0x200001FA, 0x80090006,
                                        0x80091004, 0x80091007, 0x80093102, 0x80093103, 0x8009310B};
// The signature may be intact, but trust in the certificate was not confirmed.
inline constexpr uint32_t kTrustFailure[] = {0x20000133, 0x200001F9, 0x80092012, 0x80092013,
                                             0x800B0101, 0x800B0109, 0x800B010A, 0x800B010C};
inline constexpr uint32_t kChainNotTrusted = 0x20000133;
inline constexpr uint32_t kSignedFileMismatch = 0x200001F9;
// certmgr: the store is empty.
inline constexpr uint32_t kStoreEmpty = 0x00000002;
inline constexpr uint32_t kNotFound = 0x80092004;  // CRYPT_E_NOT_FOUND
// The key container is missing or cannot be opened (NTE_BAD_KEYSET).
inline constexpr uint32_t kKeysetMissing = 0x80090016;
}  // namespace code

// The outcome of one tool run that ended by itself.
struct commandResult {
  uint32_t code = 0;          // the last error-code line's value; 0 without one
  bool reportedCode = false;  // whether the output held an error-code line
  int exitCode = 0;           // the exit status; 128 + the signal for a tool a signal ended
  std::string output;         // standard output and error, in the order written

  // A code line reporting 0 and exit status 0.
  bool ok() const { return reportedCode && code == 0 && exitCode == 0; }
  // The code says the signature, its format or the signed file is wrong.
  bool invalid() const;
  // The code says trust in the certificate was not confirmed.
  bool mayBeTrustFailure() const;
};

struct ErrorCodeLine {
  uint32_t code = 0;
  bool reported = false;
};
// The last line of `output` that reads "[ErrorCode: 0x" + eight hexadecimal
// digits + "]", letter case ignored, nothing before the bracket and only
// blanks, tabs and carriage returns after it.
ErrorCodeLine ParseErrorCode(std::string_view output);

// The candidate paths of cryptcp in search order: "Crypto Pro/CSP/" with
// cryptcp.exe, cryptcp.x64.exe and cryptcp.win32.exe in the 64-bit program
// files folder, then the 32-bit one; a folder that is not there is skipped.
std::vector<std::string> cryptCPPaths(const platform::KnownFolders& folders);
std::vector<std::string> cryptCPPaths();

// The first of `paths` that is absolute and names a regular file (links
// followed), or "".
std::string findExecutable(const std::vector<std::string>& paths);

// certmgr beside the cryptcp at `cryptcp`: the cryptcp file name with its
// first "cryptcp" replaced by "certmgr", then "certmgr.exe"; "" when neither
// is there.
std::string findCertMgr(std::string_view cryptcp);

extern const Error ErrToolOutputTooLong;  // "КриптоПро вернул слишком длинный ответ"

// What a run whose output passed kMaxToolOutput kept: its first
// kMaxToolOutput bytes and the exit status. Every ErrToolOutputTooLong
// failure of runCryptCP carries it (errors::As), for a caller that can use
// the part of an answer that was read (the certificate list).
struct cutOutput {
  std::string output;
  int exitCode = 0;
};

// How long one run of the tool may take: long enough for a clerk to find
// the key and type its PIN, short of a tool that waits for ever.
inline constexpr std::chrono::milliseconds kCryptCPTimeLimit = std::chrono::minutes(10);

// Runs the tool at `tool` (an absolute path) with `args` in the tool's own
// folder, for at most `limit`; a tool still running then is ended with its
// process group. Errors: the context's own when it ended, one that says the
// tool was stopped after `limit` (ErrDeadlineExceeded its cause),
// ErrToolOutputTooLong (with the cutOutput), or the cause wrapped in "запуск утилиты КриптоПро"
// when the tool did not start or its output did not end within 2 s of the
// tool's end. Any exit status is a result.
Result<commandResult> runCryptCP(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit = kCryptCPTimeLimit);

// `message` with the suffix that the result's code selects, then the code
// ("(код 0x%08X)") or the exit status ("(код процесса %d)").
Error failure(const commandResult& result, std::string_view message, bool allowNetwork);

// A failed signing as `failure` gives it (network allowed), shown to the
// clerk with what the code means where the text does not say it yet, and
// what to do; the code stays in the text for support.
Error signingFailure(const commandResult& result, std::string_view message);

}  // namespace veltrin::signature
