#include "quillon/receipts.hpp"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <filesystem>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "quillon/disk_failure.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::json {
template <>
struct Record<quillon::syncReceipt> {
  static constexpr auto fields = std::tuple{
      Field{"phase", &quillon::syncReceipt::phase},
      Field{"externalId", &quillon::syncReceipt::externalId, OmitEmpty},
      Field{"scanId", &quillon::syncReceipt::scanId, OmitEmpty},
      Field{"number", &quillon::syncReceipt::number, OmitEmpty},
      Field{"date", &quillon::syncReceipt::date, OmitEmpty},
  };
};
}  // namespace veltrin::json

namespace veltrin::quillon {

namespace {

const char kNoProfile[] = "Не задан профиль или организация для журнала сверки";
const char kCannotCreate[] = "Не удалось создать журнал сверки";
const char kBusy[] = "Для этого подключения уже выполняется операция";
const char kCannotOpen[] = "Не удалось открыть журнал сверки";
const char kCannotRead[] = "Не удалось прочитать журнал сверки. Проверьте незавершённые операции";
const char kCannotSave[] = "Не удалось сохранить журнал сверки";

// The largest journal that is read; far above what the operations of one
// connection leave in it.
constexpr size_t kMaxJournal = 64 << 20;

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<syncReceipts::Entries> decode_entries(std::string_view data) {
  auto value = json::Parse(data);
  if (!value) return Fail(value.error());
  if (!value->IsObject()) return Fail("journal is not an object");
  for (const auto& [key, receipt] : *value->AsObject()) {
    if (!receipt.IsObject()) return Fail("receipt " + key + " is not an object");
  }
  syncReceipts::Entries entries;
  if (auto s = json::FromValue(*value, entries); !s) return Fail(s.error());
  return entries;
}

}  // namespace

std::string receiptKey(std::string_view action, int64_t id) { return std::string(action) + ":" + std::to_string(id); }

std::string receiptEndpoint(std::string_view address) {
  std::string_view trimmed = address;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  auto parsed = boost::urls::parse_uri_reference(trimmed);
  if (!parsed) return trim_trailing_slashes(std::string(address));
  const auto& u = *parsed;
  std::string scheme = text::ToLowerASCII(u.scheme());
  std::string host;
  if (u.host_type() == boost::urls::host_type::ipv6) {
    host = "[" + text::ToLowerASCII(u.encoded_host_address()) + "]";
  } else {
    host = text::ToLowerASCII(u.encoded_host());
  }
  std::string port(u.port());
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port.clear();
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += std::string(u.encoded_path());
  return trim_trailing_slashes(std::move(out));
}

Result<openedReceipts> openReceipts(const std::string& root, std::string_view api, std::string_view fgisBase,
                                    std::string_view organizationID) {
  if (organizationID.empty() || root.empty() || !std::filesystem::path(root).is_absolute()) return Fail(kNoProfile);
  std::filesystem::path folder = std::filesystem::path(root) / "receipts";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    const Error made = errors::FromErrno(ec.value(), "mkdir", folder.string());
    return Fail(errors::WithCause(folderWriteFailure(kCannotCreate, made, root), made));
  }
  if (::chmod(folder.c_str(), 0700) != 0) {
    return Fail(errors::WithCause(kCannotCreate, errors::FromErrno("chmod", folder.string())));
  }

  std::string key =
      sha256::Hex(receiptEndpoint(api) + "\n" + receiptEndpoint(fgisBase) + "\n" + std::string(organizationID));
  auto lock = filelock::Open((folder / (key + ".lock")).string());
  if (!lock) {
    if (errors::Is(lock.error(), filelock::ErrBusy)) return Fail(kBusy);
    return Fail(errors::WithCause(kCannotOpen, lock.error()));
  }
  std::string path = (folder / (key + ".json")).string();
  syncReceipts::Entries entries;
  auto data = files::ReadFile(path, kMaxJournal);
  if (!data) {
    if (!errors::Is(data.error(), errors::ErrNotExist)) return Fail(errors::WithCause(kCannotRead, data.error()));
  } else {
    auto decoded = decode_entries(*data);
    if (!decoded) return Fail(errors::WithCause(kCannotRead, decoded.error()));
    entries = std::move(*decoded);
  }
  return openedReceipts{syncReceipts(std::move(path), std::move(entries)), std::move(*lock)};
}

Result<openedReceipts> openReceipts(const Session& session) {
  return openReceipts(session.Root, session.API, session.FGISBase, sessionText(session.Organization.Find("id")));
}

std::optional<syncReceipt> syncReceipts::get(std::string_view action, int64_t id) const {
  auto it = entries_.find(receiptKey(action, id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Status syncReceipts::put(std::string_view action, int64_t id, const syncReceipt& receipt) {
  Entries next = entries_;
  next[receiptKey(action, id)] = receipt;
  return save(std::move(next));
}

Status syncReceipts::remove(std::string_view action, int64_t id) {
  Entries next = entries_;
  next.erase(receiptKey(action, id));
  return save(std::move(next));
}

Status syncReceipts::finishRemoval(int64_t fgisID) {
  Entries next = entries_;
  next.erase(receiptKey("removeProt", fgisID));
  std::erase_if(next,
                [&](const auto& kv) { return kv.first.starts_with("sendProt:") && kv.second.externalId == fgisID; });
  return save(std::move(next));
}

Status syncReceipts::save(Entries entries) {
  if (auto s = writeSyncReceipts(path_, entries); !s) {
    // The profile folder (the journal lies in its "receipts") is what a
    // person knows and makes room on.
    const std::string profile = std::filesystem::path(path_).parent_path().parent_path().string();
    return Fail(errors::WithCause(folderWriteFailure(kCannotSave, s.error(), profile), s.error()));
  }
  entries_ = std::move(entries);
  return {};
}

Status writeSyncReceipts(const std::string& path, const syncReceipts::Entries& entries) {
  auto text = json::Marshal(entries, json::EncodeOptions{.trailingNewline = true});
  if (!text) return Fail(text.error());
  // The temporary file is written, flushed and closed, then moved over the
  // journal with write-through; it never outlives a failure.
  return files::ReplaceFile(path, ".receipts-*.tmp", [&](files::File& f) { return f.Write(*text); });
}

Status replaceSyncReceipts(const std::string& source, const std::string& target) {
  return files::MoveReplace(source, target);
}

}  // namespace veltrin::quillon
