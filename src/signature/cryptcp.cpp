/*
 * Finds the CryptoPro command-line tools, runs them and turns their outcome into results or error
 * texts. cryptCPPaths and findExecutable locate cryptcp, and findCertMgr looks for certmgr beside
 * it. runCryptCP starts a tool with a time limit and an output limit and has ParseErrorCode pick
 * the code out of the text. Failures of a finished run are worded from that code by failure, to
 * which signingFailure adds advice for the user.
 */
#include "signature/cryptcp.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "core/sentence.hpp"
#include "platform/child_process.hpp"

namespace veltrin::signature {

const Error ErrToolOutputTooLong("КриптоПро вернул слишком длинный ответ");

namespace {

// Must stay in lower case, because StartsWithFolded lowers only the line.
constexpr std::string_view kCodePrefix = "[errorcode: 0x";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only; `lowerPrefix` is compared as given.
bool StartsWithFolded(std::string_view line, std::string_view lowerPrefix) {
  if (line.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// The code of one line, when the line is a code line.
bool CodeOfLine(std::string_view line, uint32_t& code) {
  if (!StartsWithFolded(line, kCodePrefix)) return false;
  line.remove_prefix(kCodePrefix.size());
  // Eight hex digits and the closing bracket.
  if (line.size() < 9) return false;
  uint32_t value = 0;
  for (int i = 0; i < 8; ++i) {
    int d = HexDigit(line[i]);
    if (d < 0) return false;
    // Eight digits of four bits fill the 32 bits exactly, so nothing overflows: "2000012D" gives
    // 0x2000012D.
    value = value << 4 | static_cast<uint32_t>(d);
  }
  if (line[8] != ']') return false;
  // Only blanks may follow the bracket; the '\r' of a Windows line ending is among them.
  if (line.substr(9).find_first_not_of(" \t\r") != std::string_view::npos) return false;
  code = value;
  return true;
}

bool Contains(std::span<const uint32_t> set, uint32_t c) { return std::find(set.begin(), set.end(), c) != set.end(); }

// Each text starts with a full stop because failure appends it straight to its message; an
// unlisted code adds nothing.
std::string_view Suffix(uint32_t c, bool allowNetwork) {
  switch (c) {
    case 0x2000012D:
    case 0x200001F7:
    case 0x2000025A: return ". Сертификат или связанный с ним ключ не найден.";
    case 0x20000133:
      return allowNetwork
                 ? ". КриптоПро не подтвердил цепочку доверия сертификата. Проверьте доверие к удостоверяющему "
                   "центру и доступность его служб."
                 : ". КриптоПро не подтвердил цепочку доверия по локальным данным.";
    case 0x20000134:
    case 0x200001F6: return ". Алгоритм или криптопровайдер недоступен.";
    case 0x20000135:
    case 0x20000136: return ". КриптоПро не получил доступ к закрытому ключу.";
    default: return "";
  }
}

// What the clerk can do about a signing the tool refused with code `c`.
std::string_view SigningRemedy(uint32_t c) {
  switch (c) {
    case 0x2000012D:
    case 0x200001F7:
    case 0x2000025A:
      return "Выберите сертификат из списка или проверьте отпечаток: сертификат должен быть установлен в личное "
             "хранилище этого пользователя вместе с закрытым ключом.";
    // This code has no case in Suffix; signingFailure words it itself.
    case code::kKeysetMissing:
      return "Подключите носитель с закрытым ключом (токен или флеш-накопитель) и проверьте в КриптоПро CSP, что "
             "контейнер ключа виден этому пользователю и сертификат связан с ним.";
    case 0x20000134:
    case 0x200001F6: return "Проверьте, что КриптоПро CSP установлен полностью и его лицензия действует.";
    case 0x20000135:
    case 0x20000136:
      return "Подключите носитель ключа и введите верный PIN-код; не отменяйте запрос КриптоПро, пока подпись не "
             "создана.";
    default: return "";
  }
}

// Ends the advice of every signing failure, after the specific remedy or alone.
constexpr std::string_view kSupportRemedy = "Если ошибка повторится, сообщите администратору код из этого сообщения.";

// "/a/b/tool" gives "/a/b", "/tool" gives "/", and a bare name gives ".".
std::string Folder(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

bool commandResult::invalid() const { return Contains(code::kInvalid, code); }
bool commandResult::mayBeTrustFailure() const { return Contains(code::kTrustFailure, code); }

// Goes through all lines and keeps the last code line, so a code printed earlier is replaced by a
// later one. Without a code line the default ErrorCodeLine is returned.
ErrorCodeLine ParseErrorCode(std::string_view output) {
  ErrorCodeLine found;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    uint32_t c = 0;
    if (CodeOfLine(line, c)) found = {c, true};
  }
  return found;
}

// The order is the preference, since findExecutable takes the first hit: Program Files before the
// x86 folder, and within each the plain name before the x64 and win32 ones. A folder that is unset
// or empty adds no paths.
std::vector<std::string> cryptCPPaths(const platform::KnownFolders& folders) {
  std::vector<std::string> roots;
  if (!folders.ProgramFiles().empty()) roots.push_back(folders.ProgramFiles());
  if (auto x86 = folders.ProgramFilesX86(); x86 && !x86->empty()) roots.push_back(*x86);
  std::vector<std::string> paths;
  for (const auto& root : roots) {
    for (const char* name : {"cryptcp.exe", "cryptcp.x64.exe", "cryptcp.win32.exe"}) {
      paths.push_back(fmt::format("{}/Crypto Pro/CSP/{}", root, name));
    }
  }
  return paths;
}

std::vector<std::string> cryptCPPaths() { return cryptCPPaths(platform::KnownFolders::FromProcess()); }

std::string findExecutable(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    struct stat st {};
    // A relative path is refused, so the result does not depend on the working directory. stat
    // follows symbolic links, so a link to a regular file passes; the execute permission is not
    // tested.
    if (!p.empty() && p.front() == '/' && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return p;
  }
  return "";
}

std::string findCertMgr(std::string_view cryptcp) {
  if (cryptcp.empty()) return "";
  const std::string folder = Folder(cryptcp);
  auto slash = cryptcp.rfind('/');
  std::string name(slash == std::string_view::npos ? cryptcp : cryptcp.substr(slash + 1));
  std::vector<std::string> candidates;
  // Keeps the variant of the name: beside "cryptcp.x64.exe" it first tries "certmgr.x64.exe", then
  // plain "certmgr.exe". The 7 is the length of "cryptcp".
  if (auto at = name.find("cryptcp"); at != std::string::npos) {
    candidates.push_back(folder + "/" + name.replace(at, 7, "certmgr"));
  }
  candidates.push_back(folder + "/certmgr.exe");
  return findExecutable(candidates);
}

// Gives a commandResult for a tool that ran to its end, even when the tool itself reports an
// error; a Fail means that the run was cancelled, timed out, was cut short or did not work.
Result<commandResult> runCryptCP(const Context& ctx, const std::string& tool, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  platform::Command command{.path = tool, .cwd = Folder(tool)};
  command.argv.reserve(args.size() + 1);
  command.argv.push_back(tool);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.in = platform::Stream::kNull;
  command.out = platform::Stream::kPipe;
  // Both output streams share one pipe, so the code line is found whichever stream carries it.
  command.err = platform::Stream::kMerge;
  auto [runCtx, release] = WithTimeout(ctx, limit);
  auto run =
      platform::Run(runCtx, command, {.limit = kMaxToolOutput, .drainAfterExit = std::chrono::milliseconds(2000)});
  release();
  // Asks the caller's context before the run's error, so a cancelled caller gets its own error and
  // the deadline text below is left for `limit`.
  if (auto err = ctx.Err()) return Fail(*err);
  if (!run && run.error().SameAs(ErrDeadlineExceeded)) {
    return Fail(errors::WithCause(
        fmt::format("утилита КриптоПро не завершила работу за {} и остановлена. Если она ждала PIN-кода или "
                    "носителя ключа, подключите носитель и повторите",
                    text::WaitedFor(limit)),
        run.error()));
  }
  if (run && run->outCut) {
    // The exit code and the text read so far travel with the error, so the caller can still use
    // them, as the certificate list does. A tool ended by a signal counts as 128 plus its number:
    // signal 9 gives 137.
    const int exitCode = run->exit.signal != 0 ? 128 + run->exit.signal : run->exit.code;
    return Fail(errors::WithPayload(ErrToolOutputTooLong.Text(), cutOutput{std::move(run->out), exitCode},
                                    {ErrToolOutputTooLong}));
  }
  if (!run) return Fail(errors::Wrap(run.error(), "запуск утилиты КриптоПро"));
  // With output still pending the code line may not have been read, so the run is not taken as a
  // result.
  if (run->pending) return Fail(errors::Wrap(platform::ErrOutputPending, "запуск утилиты КриптоПро"));
  commandResult result;
  result.exitCode = run->exit.signal != 0 ? 128 + run->exit.signal : run->exit.code;
  // Has to come before run->out is moved into the result below.
  auto line = ParseErrorCode(run->out);
  result.code = line.code;
  result.reportedCode = line.reported;
  result.output = std::move(run->out);
  return result;
}

// Starts from the text of failure and attaches a remedy. `shown` stays empty except for a missing
// key container.
Error signingFailure(const commandResult& result, std::string_view message) {
  const Error err = failure(result, message, true);
  std::string shown;
  if (result.reportedCode && result.code == code::kKeysetMissing) {
    shown = fmt::format("{}: контейнер закрытого ключа не найден или недоступен (код 0x{:08X})", message, result.code);
  }
  // Without a code line result.code says nothing about the cause, so only the general advice is
  // given.
  const std::string_view specific = result.reportedCode ? SigningRemedy(result.code) : std::string_view();
  std::string remedy = specific.empty() ? std::string(kSupportRemedy) : fmt::format("{} {}", specific, kSupportRemedy);
  return errors::WithUserText(err, std::move(shown), std::move(remedy));
}

Error failure(const commandResult& result, std::string_view message, bool allowNetwork) {
  std::string text = fmt::format("{}{}", message, Suffix(result.code, allowNetwork));
  // A reported code is printed as eight hex digits, as in "0x2000012D". With no code line, or with
  // a reported 0, the process exit code is named instead.
  if (result.reportedCode && result.code != 0) return Error(fmt::format("{} (код 0x{:08X})", text, result.code));
  return Error(fmt::format("{} (код процесса {})", text, result.exitCode));
}

}  // namespace veltrin::signature
