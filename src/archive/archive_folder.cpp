/*
 * Gives paths and set identities the one form the rest of the store compares and opens, and
 * creates folders and JSON files from them. Paths are normalised as text first; makeDirs then
 * walks the result from "/" downwards, one descriptor per component. No state is kept between
 * calls, and failures are returned as values.
 */
#include "archive/archive_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/files_fault.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

std::string cleanAbsolute(std::string_view path) {
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
  // ".." is resolved as text, without looking at links: "/a/b/../c/" becomes "/a/c/", and the loop
  // below trims it to "/a/c". A bare "/" keeps its slash.
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<std::string> Store::root() const {
  if (text::TrimSpace(Root).empty()) return Fail("не указан каталог локального архива");
  return cleanAbsolute(Root);
}

std::string archiveID(std::string_view number, int64_t version, int64_t sourceID) {
  std::string bytes;
  if (sourceID > 0) {
    // The leading NUL keeps the two forms apart: source 7, version 2 hashes NUL "7" NUL "2", while
    // a number "7" without a source hashes "7" NUL "2".
    bytes.push_back('\0');
    bytes += std::to_string(sourceID);
  } else {
    bytes.append(number);
  }
  bytes.push_back('\0');
  bytes += std::to_string(version);
  return sha256::Hex(bytes);
}

std::string Revision::key() const { return archiveID(Number, Version, SourceID); }

bool validManifestText(std::string_view s) {
  return !s.empty() && text::TrimSpace(s).size() == s.size() && !text::HasControl(s);
}

bool isHex(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Status makeDirs(const std::string& path) {
  const std::string abs = cleanAbsolute(path);
  int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return Fail(errors::FromErrno("open", "/"));
  files::File parent(top, "/");
  const uid_t me = ::geteuid();
  std::string sofar;
  // For "/srv/a" this yields "srv", then "a"; for "/" it does not run and the call succeeds.
  for (size_t start = 1; start < abs.size();) {
    size_t end = abs.find('/', start);
    if (end == std::string::npos) end = abs.size();
    const std::string name = abs.substr(start, end - start);
    start = end + 1;
    sofar += "/" + name;
    // Each step is taken from the folder opened before it. A link is
    // followed only when this user or root made it: one that another user
    // put in the way (a shared folder, a server folder pre-created by
    // someone else) is refused, never followed.
    int flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    struct stat st {};
    if (::fstatat(parent.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(errors::FromErrno("lstat", sofar));
      int err = files::fault::Point(files::fault::Step::kCreate, sofar);
      // EEXIST is accepted because another process may create the folder after the fstatat.
      // O_NOFOLLOW is still set then, so a link that appeared instead fails in the openat.
      if (err == 0 && ::mkdirat(parent.fd(), name.c_str(), kDirMode) != 0 && errno != EEXIST) err = errno;
      if (err != 0) return Fail(errors::FromErrno(err, "mkdir", sofar));
    } else if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != me && st.st_uid != 0) return Fail(errors::FromErrno(ENOTDIR, "mkdir", sofar));
      flags &= ~O_NOFOLLOW;
    }
    int fd = ::openat(parent.fd(), name.c_str(), flags);
    if (fd < 0) {
      const int err = errno == ELOOP ? ENOTDIR : errno;
      return Fail(errors::FromErrno(err, "mkdir", sofar));
    }
    parent = files::File(fd, sofar);
  }
  return {};
}

Status writeJSON(files::File& file, const json::Value& value) {
  std::string data = json::Encode(value, {.trailingNewline = true});
  Status written = file.Write(data);
  // Flushed only after a complete write, but closed whatever happened before.
  if (written) written = file.Sync();
  Status closed = file.Close();
  if (!written && !closed) return Fail(errors::Join({written.error(), closed.error()}));
  if (!written) return written;
  return closed;
}

}  // namespace veltrin::archive
