/*
 * Turns folder paths from the settings into real ones, compares folders by file identity, reads
 * owner id files and prepares the place where a chosen file is saved. Settings paths are cleaned
 * as text before links are resolved. For root, saving goes through a folder handle opened
 * beforehand: the SaveTarget must stay alive while its path is in use, and its methods turn that
 * path back into one a person can read.
 */
#include "storage/folders.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "jobs/system_profile.hpp"
#include "storage/legacy_transfer.hpp"

namespace veltrin::storage {

const Error ErrOwnerIDInvalid("не удалось прочитать владельца папки архива");

namespace {

constexpr size_t kMaxOwnerIDBytes = 128;

// The folder above `path` ("/" above "/a", "/" above "/"; "" for a name
// without any folder).
std::string parentOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent;
}

std::string joinName(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::string cleanFolderText(std::string_view path) {
  if (path.empty()) return {};
  // Normalising keeps a closing slash: "/a/./b/../c/" becomes "/a/c/", and the loop below cuts it
  // to "/a/c". A lone "/" stays.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out.empty()) out = ".";
  return out;
}

// Recurses upwards until something exists, then puts the missing names back: with /data/link
// leading to /mnt/x, /data/link/new/a gives /mnt/x/new/a. A link whose target is missing does not
// count as absent: lstat finds the link, and realpath then fails.
Result<std::string> resolveFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) return Fail(errors::FromErrno(err, "lstat", path));
    std::string parent = parentOf(path);
    if (parent.empty() || parent == path) return Fail(errors::FromErrno(err, "lstat", path));
    auto resolved = resolveFolder(parent);
    if (!resolved) return resolved;
    return joinName(*resolved, std::filesystem::path(path).filename().string());
  }
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return Fail(errors::FromErrno("realpath", path));
  struct stat target {};
  if (::stat(real.get(), &target) != 0) return Fail(errors::FromErrno("stat", real.get()));
  if (!S_ISDIR(target.st_mode)) return Fail("указанный путь должен вести к папке");
  return std::string(real.get());
}

Result<std::string> normalizeFolder(std::string_view value, std::string_view label) {
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return std::string();
  if (v.front() != '/') return Fail("укажите полный путь к папке " + std::string(label));
  return resolveFolder(cleanFolderText(v));
}

bool sameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat x {
  }, y{};
  if (::stat(a.c_str(), &x) != 0 || ::stat(b.c_str(), &y) != 0) return false;
  return x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// Compares the child and the folders above it by identity, so a parent reached under another name
// through a link counts too. A missing child is no obstacle, since the walk goes on to its
// existing ancestors.
bool containsFolder(const std::string& parent, const std::string& child) {
  std::string at = child;
  for (;;) {
    if (sameFolder(parent, at)) return true;
    std::string up = parentOf(at);
    if (up.empty() || up == at) return false;
    at = std::move(up);
  }
}

bool overlapFolders(const std::string& a, const std::string& b) { return containsFolder(a, b) || containsFolder(b, a); }

Result<std::string> readOwnerID(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(errors::FromErrno("lstat", path));
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<size_t>(st.st_size) > kMaxOwnerIDBytes) {
    return Fail(ErrOwnerIDInvalid);
  }
  auto file = files::OpenRead(path, {.follow = false});
  if (!file) return Fail(file.error());
  std::string content;
  // The limit is applied again because the file can grow after lstat measured it.
  auto read = files::ReadChunks(
      *file,
      [&](std::string_view chunk) -> Status {
        content.append(chunk);
        return {};
      },
      kMaxOwnerIDBytes);
  if (!read) {
    if (errors::Is(read.error(), files::ErrTooLarge)) return Fail(ErrOwnerIDInvalid);
    return Fail(read.error());
  }
  std::string id;
  if (content.empty() || !json::Unmarshal(content, id) || !validOwnerID(id)) return Fail(ErrOwnerIDInvalid);
  return id;
}

bool validOwnerID(std::string_view id) {
  // The shortest id accepted has 26 characters: they carry 130 bits, which gives 16 whole bytes.
  auto bytes = base32::Decode(id, false);
  return bytes && bytes->size() > 15;
}

std::string SaveTarget::written() const {
  if (!folder.IsOpen()) return path;
  char buf[PATH_MAX];
  // Cuts the file name off: "/proc/self/fd/7/a.zip" leaves "/proc/self/fd/7", a link the kernel
  // keeps pointing at the folder even after a rename.
  const std::string link = path.substr(0, path.rfind('/'));
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // Without a usable absolute path the chosen one is shown instead. readlink adds no terminating
  // zero, so the text below is taken by its length.
  if (n <= 0 || buf[0] != '/') return chosen;
  std::string out(buf, static_cast<size_t>(n));
  if (out.back() != '/') out.push_back('/');
  return out + path.substr(path.rfind('/') + 1);
}

std::string SaveTarget::shown(const std::string& text) const {
  if (!folder.IsOpen()) return text;
  const std::string held = path.substr(0, path.rfind('/'));
  const std::string parent = chosen.substr(0, chosen.rfind('/'));
  std::string out = text;
  // The search goes on behind the inserted text, so a replacement is not scanned again. For a file
  // chosen directly in "/" the parent is empty, and "/proc/self/fd/7/a.zip" reads "/a.zip".
  for (size_t at = out.find(held); at != std::string::npos; at = out.find(held, at + parent.size())) {
    out.replace(at, held.size(), parent);
  }
  return out;
}

Error SaveTarget::shown(const Error& err) const {
  if (!folder.IsOpen()) return err;
  std::string text = shown(err.Text());
  if (text == err.Text()) return err;
  return errors::WithCause(std::move(text), err);
}

Result<SaveTarget> rootSavesInto(const std::string& file) {
  SaveTarget target{.chosen = file, .path = file, .folder = {}};
  if (::geteuid() != 0) return target;
  const std::string clean = cleanFolderText(file);
  const std::string folder = std::filesystem::path(clean).parent_path().string();
  const std::string name = std::filesystem::path(clean).filename().string();
  // Root saves at the request of the user at whose session it runs: that
  // user holds root already and gains nothing by steering the save.
  auto caller = interactiveUser();
  const uid_t by = caller ? *caller : 0;
  // A path that names no file, such as "/", is refused as a directory before any folder is opened.
  auto opened = name.empty() || name == "." || name == ".."
                    ? Result<files::File>(Fail(errors::FromErrno(EISDIR, "open", file)))
                    : jobs::openRootSafeFolderFor(folder.empty() ? "/" : folder, by);
  if (opened) {
    // The descriptor number is read before the handle moves into the target. The path works only
    // while that handle is open, and only within this process.
    target.path = fmt::format("/proc/self/fd/{}/{}", opened->fd(), name);
    target.chosen = (folder.empty() || folder == "/" ? std::string("/") : folder + "/") + name;
    target.folder = std::move(*opened);
    return target;
  }
  // A place that works: the caller's home, else root's own.
  std::string place = "/root";
  if (by != 0) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // The home is suggested only if it passes the folder rule itself, so the advice does not lead
    // to a second refusal; a failed lookup leaves /root.
    if (::getpwuid_r(by, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/' && jobs::rootSafeFolderFor(found->pw_dir, by)) {
      place = found->pw_dir;
    }
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/' && jobs::rootSafeFolder(home)) {
    place = home;
  }
  const Error cause = opened.error();
  return Fail(errors::WithCause(
      fmt::format("root сохраняет файлы только в папки, которые не могут изменить другие пользователи: {}. Выберите "
                  "папку, которую можете изменять только вы и администраторы, например {}",
                  cause.Text(), text::Quote(place)),
      cause));
}

}  // namespace veltrin::storage
