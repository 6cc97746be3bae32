#include "archive/archive_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/sha256.hpp"
#include "core/text.hpp"

namespace veltrin::archive {

std::string cleanAbsolute(std::string_view path) {
  std::filesystem::path p(path);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) abs = p;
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
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(errors::FromErrno(ENOTDIR, "mkdir", path));
  }
  std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  auto made = files::MakeDir(path, kDirMode);
  if (!made && errors::Is(made.error(), errors::ErrExist) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return {};
  }
  return made;
}

Status writeJSON(files::File& file, const json::Value& value) {
  std::string data = json::Encode(value, {.trailingNewline = true});
  Status written = file.Write(data);
  if (written) written = file.Sync();
  Status closed = file.Close();
  if (!written && !closed) return Fail(errors::Join({written.error(), closed.error()}));
  if (!written) return written;
  return closed;
}

}  // namespace veltrin::archive
