#include "platform/root_environment.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <map>

#include <fmt/format.h>

#include "core/log.hpp"

extern char** environ;

namespace veltrin::platform {
namespace {

constexpr const char* kSelf = "/proc/self/exe";
constexpr const char* kSafePath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr std::string_view kAuthorityName = "veltrin-xauthority";
constexpr int kAuthoritySeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
constexpr off_t kAuthorityLimit = 1 << 20;
constexpr const char* kDisplayNote = "VELTRIN_DISPLAY_NOTE";
constexpr size_t kNoteLimit = 2048;

// The proxy variables libcurl-style clients read.
constexpr std::string_view kProxyNames[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                            "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};

// The locale's variables, as the C library and gettext read them.
constexpr std::string_view kLocaleNames[] = {"LANG",         "LANGUAGE",       "LC_ALL",           "LC_CTYPE",
                                             "LC_NUMERIC",   "LC_TIME",        "LC_COLLATE",       "LC_MONETARY",
                                             "LC_MESSAGES",  "LC_PAPER",       "LC_NAME",          "LC_ADDRESS",
                                             "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION"};

struct Account {
  std::string name = "root";
  std::string home = "/";
  std::string shell = "/bin/sh";
};

Account RootAccount() {
  Account a;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(0, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return a;
  if (found->pw_name && *found->pw_name) a.name = found->pw_name;
  if (found->pw_dir && found->pw_dir[0] == '/') a.home = found->pw_dir;
  if (found->pw_shell && found->pw_shell[0] == '/') a.shell = found->pw_shell;
  return a;
}

// A name made of `allowed` characters only (plus letters and digits), never
// a path: a locale or terminal name with a "/" would have the libraries read
// a file the caller chose.
bool PlainName(std::string_view v, std::string_view allowed, size_t limit) {
  if (v.empty() || v.size() > limit || v.find("..") != std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           allowed.find(c) != std::string_view::npos;
  });
}

// "[host]:display[.screen]", the host a name or an address: never a path to
// a socket of the caller's choosing.
bool XDisplayName(std::string_view v) {
  if (v.size() > 256) return false;
  size_t colon = v.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = v.substr(0, colon), number = v.substr(colon + 1);
  if (!host.empty() && !PlainName(host, ".-_:[]", 255)) return false;
  if (size_t dot = number.find('.'); dot != std::string_view::npos) {
    std::string_view screen = number.substr(dot + 1);
    number = number.substr(0, dot);
    if (screen.empty() || screen.find_first_not_of("0123456789") != std::string_view::npos) return false;
  }
  return !number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `value` names the sealed copy this process made (before it started
// over on the environment that names it).
bool OwnAuthorityCopy(const std::string& value) {
  const std::string prefix = "/proc/" + std::to_string(getpid()) + "/fd/";
  if (!value.starts_with(prefix)) return false;
  int fd = -1;
  auto [end, ec] = std::from_chars(value.data() + prefix.size(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 0) return false;
  if (fcntl(fd, F_GET_SEALS) != kAuthoritySeals) return false;
  char target[256];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  return std::string_view(target, static_cast<size_t>(n)).starts_with("/memfd:" + std::string(kAuthorityName));
}

std::string UserName(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name) {
    return fmt::format("\"{}\" (uid {})", found->pw_name, uid);
  }
  return fmt::format("uid {}", uid);
}

// Why the authority file could not be opened, said as the program says it.
std::string OpenFailure(int err) {
  switch (err) {
    case ELOOP:
      return "это символическая ссылка, а root не открывает файл XAUTHORITY по ссылке, которую можно перенаправить: "
             "укажите в XAUTHORITY путь к самому файлу (его показывает readlink -f)";
    case ENOENT: return "файл не найден";
    case EACCES:
    case EPERM: return "нет доступа к файлу";
    case ENOTDIR: return "путь к файлу не ведёт к папке";
    default: return fmt::format("файл не открывается (код ошибки {})", err);
  }
}

// Whether root may read the authority file `st` at `path` for the caller.
bool AuthorityOwnerTrusted(const std::string& path, const struct stat& st, uid_t caller, const Account& root) {
  const bool callerIsRoot = caller == 0;
  if (!callerIsRoot && st.st_uid == caller) return true;
  if (st.st_uid != 0) return false;
  if (callerIsRoot) return true;
  // su and sudo put the caller's entries for root into a file of root's in
  // root's home folder.
  size_t slash = path.rfind('/');
  if (path.substr(0, slash == 0 ? 1 : slash) != root.home) return false;
  struct stat home {};
  return lstat(root.home.c_str(), &home) == 0 && S_ISDIR(home.st_mode) && home.st_uid == 0 && (home.st_mode & 022) == 0;
}

// A sealed in-memory copy of the authority file at `path`, named by its
// /proc path; or the reason it cannot be taken.
std::expected<std::string, std::string> CopyAuthority(const std::string& path, uid_t caller, const Account& root) {
  if (path.empty() || path.front() != '/') return std::unexpected("путь не абсолютный");
  int src = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (src < 0) return std::unexpected(OpenFailure(errno));
  struct stat st {};
  std::string content;
  std::string why;
  if (fstat(src, &st) != 0) {
    why = fmt::format("файл не читается ({})", std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    why = "не обычный файл";
  } else if (!AuthorityOwnerTrusted(path, st, caller, root)) {
    why = fmt::format(
        "файл принадлежит пользователю {}, а программу запустил {}: root читает файл XAUTHORITY только того "
        "пользователя, из сеанса которого запущен (запустите программу через sudo из его сеанса)",
        UserName(st.st_uid), UserName(caller));
  } else if (st.st_size > kAuthorityLimit) {
    why = "файл слишком большой";
  } else {
    char buf[8192];
    for (ssize_t n; (n = read(src, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        why = fmt::format("файл не читается ({})", std::strerror(errno));
        break;
      }
      content.append(buf, static_cast<size_t>(n));
      if (content.size() > static_cast<size_t>(kAuthorityLimit)) {
        why = "файл слишком большой";
        break;
      }
    }
  }
  close(src);
  if (!why.empty()) return std::unexpected(why);

  // Not close-on-exec: the copy lives as long as the process, across its
  // start on the new environment.
  int fd = memfd_create(std::string(kAuthorityName).c_str(), MFD_ALLOW_SEALING);
  if (fd < 0) return std::unexpected(fmt::format("копия файла не создана ({})", std::strerror(errno)));
  for (size_t done = 0; done < content.size();) {
    ssize_t n = write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = fmt::format("копия файла не записана ({})", std::strerror(errno));
      close(fd);
      return std::unexpected(why);
    }
    done += static_cast<size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, kAuthoritySeals) != 0) {
    why = fmt::format("копия файла не защищена от изменений ({})", std::strerror(errno));
    close(fd);
    return std::unexpected(why);
  }
  return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
}

// A note that may pass: text without control characters, of bounded size.
bool NoteText(std::string_view v) {
  return !v.empty() && v.size() <= kNoteLimit &&
         std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A value as pam_env reads it: surrounding quotes of one kind taken off.
std::string_view Unquoted(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

}  // namespace

std::vector<std::string> RootProxyVariables(const std::string& file) {
  std::vector<std::string> out;
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  std::string content;
  // Root's own: a regular file that root owns and nobody else may write.
  const bool stated = fstat(fd, &st) == 0;
  if (stated && S_ISREG(st.st_mode) && (st.st_uid != 0 || (st.st_mode & 022) != 0)) {
    // Said, not silent: an administrator looking for root's proxy learns why
    // it was not taken.
    LogLine(fmt::format("{}: прокси root из файла не взят: {}", file,
                        st.st_uid != 0 ? fmt::format("файл принадлежит не root (uid {})", st.st_uid)
                                       : fmt::format("файл может изменить не только root (права {:04o})",
                                                     static_cast<unsigned>(st.st_mode & 07777))));
  }
  if (stated && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0 && st.st_size <= (1 << 20)) {
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && content.size() <= (1u << 20);) {
      content.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  std::map<std::string, std::string, std::less<>> found;
  for (std::string_view rest = content; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    if (std::find(std::begin(kProxyNames), std::end(kProxyNames), name) == std::end(kProxyNames)) continue;
    std::string_view v = Unquoted(line.substr(eq + 1));
    if (v.size() > 4096 || std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
      continue;
    found[std::string(name)] = std::string(v);
  }
  for (auto& [name, v] : found) out.push_back(name + "=" + v);
  return out;
}

std::string DisplayOpenFailure() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    if (const char* note = std::getenv(kDisplayNote); note && *note) return note;
    return "не задан DISPLAY";
  }
  std::string out = fmt::format("X-сервер \"{}\" не принял подключение или недоступен", display);
  if (const char* note = std::getenv(kDisplayNote); note && *note) {
    out += fmt::format(": {}", note);
  } else if (const char* auth = std::getenv("XAUTHORITY"); auth == nullptr || *auth == '\0') {
    const char* home = std::getenv("HOME");
    out += fmt::format(": XAUTHORITY не задан, и ключ доступа к экрану искался в {}/.Xauthority",
                       home != nullptr ? home : "~");
  }
  return out;
}

BuiltEnvironment RootEnvironment(std::span<const std::string> current, const RootEnvironmentOptions& options) {
  std::map<std::string, std::string, std::less<>> given;
  for (const std::string& e : current) {
    size_t eq = e.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    given.try_emplace(e.substr(0, eq), e.substr(eq + 1));  // the first, as getenv finds it
  }
  auto value = [&](std::string_view name) -> const std::string* {
    auto it = given.find(name);
    return it == given.end() ? nullptr : &it->second;
  };

  BuiltEnvironment out;
  std::map<std::string, std::string> env;
  const Account root = RootAccount();
  env["HOME"] = root.home;
  env["USER"] = root.name;
  env["LOGNAME"] = root.name;
  env["SHELL"] = root.shell;
  env["PATH"] = kSafePath;
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + options.runUser + "/0/bus";

  for (std::string_view name : kLocaleNames) {
    if (const std::string* v = value(name); v && PlainName(*v, "_.@:+-", 128)) env[std::string(name)] = *v;
  }
  if (const std::string* v = value("TERM"); v && PlainName(*v, "_.+-", 64)) env["TERM"] = *v;
  for (const std::string& name : options.keep) {
    if (const std::string* v = value(name)) env[name] = *v;
  }

  CallerFacts facts = options.facts ? *options.facts : ProcessCallerFacts();
  if (!options.facts) {
    facts.sudoUid = value("SUDO_UID") ? std::optional<std::string>(*value("SUDO_UID")) : std::nullopt;
  }
  if (auto sudo = SudoCaller(facts)) env["SUDO_UID"] = std::to_string(*sudo);
  const uid_t caller = options.caller ? *options.caller : InteractiveUserFrom(facts);
  for (std::string& e : RootProxyVariables(options.environmentFile)) {
    size_t eq = e.find('=');
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }

  if (options.window) {
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    std::vector<std::string> displayNotes;
    const std::string* display = value("DISPLAY");
    if (display && XDisplayName(*display)) {
      env["DISPLAY"] = *display;
    } else if (display) {
      displayNotes.push_back("DISPLAY не используется: " + *display + " — не имя X-дисплея");
    }
    if (!env.contains("DISPLAY") && value("WAYLAND_DISPLAY")) {
      displayNotes.push_back("окно root открывается только на X-сервере: задайте DISPLAY (например, дисплей Xwayland)");
    }
    if (const std::string* auth = value("XAUTHORITY"); auth && !auth->empty()) {
      if (OwnAuthorityCopy(*auth)) {
        env["XAUTHORITY"] = *auth;
      } else if (auto copy = CopyAuthority(*auth, caller, root)) {
        env["XAUTHORITY"] = *copy;
      } else {
        displayNotes.push_back("XAUTHORITY не используется: " + *auth + ": " + copy.error());
      }
    }
    out.notes = displayNotes;
    // What was said before the program started over passes with it, as long
    // as nothing the display needs came in its place.
    if (displayNotes.empty() && !env.contains("XAUTHORITY")) {
      if (const std::string* note = value(kDisplayNote); note && NoteText(*note)) displayNotes.push_back(*note);
    }
    if (!displayNotes.empty()) {
      std::string joined;
      for (const std::string& n : displayNotes) joined += (joined.empty() ? "" : "; ") + n;
      if (joined.size() > kNoteLimit) joined = joined.substr(0, kNoteLimit);
      if (NoteText(joined)) env[kDisplayNote] = joined;
    }
  }

  for (auto& [name, v] : env) out.entries.push_back(name + "=" + v);
  return out;  // std::map keeps them sorted
}

void RestartOnRootEnvironment(char** argv, const RootEnvironmentOptions& options) {
  if (geteuid() != 0) return;
  std::vector<std::string> current;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) current.emplace_back(*e);
  BuiltEnvironment built = RootEnvironment(current, options);
  std::sort(current.begin(), current.end());
  if (current == built.entries) return;  // already root's own: this is the run started over

  for (const std::string& note : built.notes) LogLine(note);
  // Started over once already (the kernel records the name it was started
  // by) and still not on root's environment, which only something before
  // main could have changed: never a second time.
  const auto* startedAs = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::string why = "программа уже перезапущена";
  if (startedAs == nullptr || std::strcmp(startedAs, kSelf) != 0) {
    std::vector<char*> envp;
    for (std::string& e : built.entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(kSelf, argv, envp.data());
    why = std::strerror(errno);
  }

  // The program could not be started again (no /proc): the same environment
  // in place, for everything that reads it from here on.
  clearenv();
  for (const std::string& e : built.entries) putenv(strdup(e.c_str()));
  LogLine("окружение root: повторный запуск не удался (" + why + "), окружение заменено в процессе");
}

}  // namespace veltrin::platform
