// The "sendProt" path over the network: the batch preparation (packages,
// numbers, the scan archive), the send of one protocol, and the
// reconciliation of a send left behind.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/text.hpp"
#include "exchange/fgis_reply_detail.hpp"
#include "exchange/item_ids.hpp"
#include "exchange/jobs.hpp"
#include "exchange/protocol_change.hpp"
#include "exchange/protocol_drafts.hpp"
#include "exchange/protocol_frame.hpp"
#include "exchange/protocol_replies.hpp"
#include "exchange/protocol_send.hpp"
#include "platform/known_folders.hpp"
#include "quillon/message.hpp"
#include "quillon/receipts.hpp"
#include "quillon/request_technical.hpp"
#include "quillon/session.hpp"
#include "web/mime_sniff.hpp"
#include "zip/zip_reader.hpp"

namespace veltrin::quillon {

namespace {

// Also the action under which receipts are stored in the journal, so a different text would leave
// receipts already written under this one unfound, and their protocols would be treated as fresh.
constexpr std::string_view sendAction = "sendProt";

json::Value idList(const std::vector<int64_t>& ids) {
  json::Array list;
  for (int64_t id : ids) list.push_back(json::Value(id));
  return json::Value(std::move(list));
}

// Builds an outcome for a failure with nothing left in doubt: only the error is set, and callers
// add uncertain or externalID themselves when a draft may exist.
protocolOutcome failed(std::string text) {
  protocolOutcome out;
  out.err = Error(std::move(text));
  return out;
}

}  // namespace

// The downloaded scan archive: unlinked at once, read through its descriptor.
struct protocolScans {
  // Declared before the reader, so members are destroyed in the safe order: the reader goes first,
  // then the file whose descriptor it was opened on.
  files::File file;
  // Stays empty when the laboratory answered that there are no scans; the batch then treats each
  // id as having no scan.
  std::optional<zip::ZipReader> reader;
  // Keyed by the protocol id as decimal text: the entry "12.pdf" is found under "12".
  std::map<std::string, zip::ZipEntry> entries;
};

Status protocolScanProbe::Write(std::string_view bytes) {
  // The sum is checked before appending, so the buffer never exceeds the limit. A total exactly at
  // the limit is still accepted; one byte more fails the write.
  if (buffer.size() + bytes.size() > protocolScanProbeLimit) return Fail(std::string(errScanInsteadOfSkip));
  buffer.append(bytes);
  return {};
}

// Asks the laboratory to build the FGIS packages of all given ids in one request. The result maps
// the decimal text of an id to its package, which the batch later picks out with preparedProtocol.
Result<Message> prepareFreshProtocols(Session& session, const Context& ctx, const std::vector<int64_t>& ids) {
  const Message company = session.Company();
  const json::Array* addresses = asArray(memberOf(company, "addresses"));
  if (!addresses || addresses->empty()) return Fail("В карточке ФГИС отсутствует адрес лаборатории");
  // The last address of the company card is the one used; its id and full text must both be
  // present, because the request carries them together.
  const Message* address = asObject(&addresses->back());
  const int64_t labID = protocolID(memberOf(address, "id"));
  const std::string* labAddress = asString(memberOf(address, "fullAddress"));
  if (!address || labID == 0 || !labAddress || labAddress->empty()) {
    return Fail("ФГИС не вернул идентификатор и текст адреса лаборатории");
  }
  const json::Value body = objectValue({{"action", textValue("getProtocol")},
                                        {"list", idList(ids)},
                                        {"labId", intValue(labID)},
                                        {"labAdr", textValue(*labAddress)}});
  Message reply;
  Status st = session.Veltrin(ctx, "laboratory/fgis/sync", &body, intoMessage(reply));
  // A delivered reply can still report a failure. In that case there is no transport error to pass
  // on, and the message is built from the reply alone.
  if (!st || protocolReplyFailed(reply)) {
    return Fail(protocolRequestError("Veltrin не подготовил пакеты протоколов",
                                     st ? std::nullopt : std::optional<Error>(st.error()), reply));
  }
  if (const Message* res = asObject(memberOf(reply, "res"))) return *res;
  // A reply without an object in "res" is not an error of the whole batch: the empty map leaves
  // the decision to the lookup of each id.
  return Message{};
}

// Looks up protocol numbers for ids whose package came back with an error and without a number.
// They only label the outcomes, so every failure here is swallowed and gives an empty map.
std::map<int64_t, std::string> readProtocolNumbers(Session& session, const Context& ctx,
                                                   const std::vector<int64_t>& ids) {
  // A separate short deadline keeps this optional lookup from holding up the batch for more than
  // about three seconds.
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  const json::Value body =
      objectValue({{"pivotCols", json::Value(false)},
                   {"startRow", intValue(0)},
                   {"endRow", intValue(static_cast<int64_t>(ids.size()))},
                   {"filterModel",
                    objectValue({{"id", objectValue({{"filterType", textValue("set")}, {"values", idList(ids)}})}})}});
  Message reply;
  Status st = session.Veltrin(limited, "laboratory/fgis/protocols", &body, intoMessage(reply));
  cancel();
  std::map<int64_t, std::string> numbers;
  if (!st) return numbers;
  if (const json::Array* rows = asArray(memberOf(reply, "rows"))) {
    for (const auto& row : *rows) {
      const Message* r = asObject(&row);
      if (!r) continue;
      // Rows without a positive id are passed over; if an id is repeated, the last row wins.
      if (int64_t id = protocolID(memberOf(*r, "id")); id > 0) numbers[id] = sessionText(memberOf(*r, "prnum"));
    }
  }
  return numbers;
}

// Fetches the scans of all ids as one archive and indexes its entries by protocol id. Success with
// no reader means there are no scans; a broken archive, or two scans for one id, fails the whole
// download.
Result<std::shared_ptr<protocolScans>> downloadProtocolScans(Session& session, const Context& ctx,
                                                             const std::vector<int64_t>& ids) {
  auto scans = std::make_shared<protocolScans>();
  {
    const std::string dir = platform::KnownFolders::FromProcess().Temp();
    const std::string path = dir + "/" + files::TempName("veltrin-fsa-scans-*.zip");
    // O_EXCL and O_NOFOLLOW make the call fail rather than open an existing file or follow a link
    // at that path, and mode 0600 limits access to the owner until the name is removed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Fail("Не удалось создать временный файл сканов");
    // No name is left behind, whatever happens to this process from here on.
    ::unlink(path.c_str());
    scans->file = files::File(fd, path);
  }
  const json::Value body =
      objectValue({{"action", textValue("getScan")}, {"type", textValue("download")}, {"list", idList(ids)}});
  // The body goes straight to disk in pieces, so a large archive is not collected in memory here;
  // a failed write is handed back to the download as its status.
  Status st = session.VeltrinDownload(ctx, "laboratory/fgis/sync", &body,
                                      [&](std::string_view bytes) { return scans->file.Write(bytes); });
  if (!st) return Fail(protocolRequestError("Veltrin не выдал сканы протоколов", st.error(), Message{}));
  auto info = scans->file.Stat();
  if (!info) return Fail("Не удалось прочитать временный файл сканов");

  auto reader = zip::ZipReader::OpenDescriptor(scans->file.fd(), "veltrin-fsa-scans.zip");
  std::optional<std::vector<zip::ZipEntry>> directory;
  if (reader) {
    if (auto d = reader->readDirectory()) directory = std::move(*d);
  }
  // An unreadable archive may be a short JSON answer meaning "nothing to send". Only bodies of at
  // most 16 bytes are examined, which matches the size of the array below and covers "null" or
  // "[]" with some whitespace around them.
  if (!directory) {
    if (info->st_size <= 16) {
      std::array<char, 16> head{};
      // pread takes an explicit offset, so the check does not depend on where the download or the
      // zip reader left the file position.
      const ssize_t got = ::pread(scans->file.fd(), head.data(), static_cast<size_t>(info->st_size), 0);
      const std::string_view content =
          text::TrimSpace(std::string_view(head.data(), got > 0 ? static_cast<size_t>(got) : 0));
      if (content.empty() || content == "[]" || content == "{}" || content == "null") {
        // A new object is returned instead of the current one, so the temporary file is dropped
        // and the reader stays empty. Each id then has to pass protocolScanMaySkip before it is
        // sent without a scan.
        return std::make_shared<protocolScans>();
      }
    }
    return Fail("Veltrin вернул повреждённый архив сканов");
  }
  scans->reader = std::move(*reader);

  std::map<std::string, bool> requested;
  for (int64_t id : ids) requested[std::to_string(id)] = true;
  for (const auto& entry : *directory) {
    const std::string& name = entry.name;
    // The stem ends at the first dot, so "12.scan.pdf" belongs to id 12, while "12." has nothing
    // after the dot and is ignored.
    const size_t dot = name.find('.');
    if (dot == std::string::npos || dot + 1 >= name.size()) continue;
    // The entry name later becomes the upload's file name, so names with path separators or line
    // breaks are left out.
    if (name.find_first_of("/\\\r\n") != std::string::npos) continue;
    const std::string stem = name.substr(0, dot);
    // The requested ids' canonical decimal texts: "012" or "+12" never match.
    if (!requested.contains(stem)) continue;
    // A directory or an empty file does not count as a scan; its id goes on as if the archive had
    // no entry for it.
    if (zip::zipEntryType(entry) != zip::ZipEntryType::regular || entry.uncompressedSize == 0) continue;
    // With "12.pdf" and "12.png" there is no telling which is the signed scan, so the download
    // fails. The batch then reports this error for every fresh id whose package was otherwise
    // ready.
    if (!scans->entries.emplace(stem, entry).second) {
      return Fail("Архив содержит несколько сканов одного протокола");
    }
  }
  return scans;
}

// Asks for one scan just to learn whether the protocol may go without it. Only an explicit true in
// "skip" or "skipped" counts as permission; a connection error, an unparsable body or an actual
// scan all give false.
bool protocolScanMaySkip(Session& session, const Context& ctx, int64_t id) {
  protocolScanProbe probe;
  const json::Value body =
      objectValue({{"action", textValue("getScan")}, {"type", textValue("one")}, {"list", idList({id})}});
  const auto skipping = [](const Message& m) {
    return asBool(memberOf(m, "skip")) == true || asBool(memberOf(m, "skipped")) == true;
  };
  Status st = session.VeltrinDownload(ctx, "laboratory/fgis/sync", &body,
                                      [&](std::string_view bytes) { return probe.Write(bytes); });
  if (!st) {
    const HTTPError* http = asHTTPError(st.error());
    // The permission can also arrive as an HTTP 400 whose JSON body carries the flag, so this one
    // status is read as an answer and not as a failure.
    return http && http->Status == 400 && http->Body && skipping(*http->Body);
  }
  auto decoded = decodeJSON(probe.buffer);
  if (!decoded || !decoded->IsObject()) return false;
  return skipping(*decoded->AsObject());
}

// Reads which FGIS draft the laboratory has linked to the protocol. With answered false the other
// fields mean nothing; with answered true a missing "res" shows as hasRes false, which
// settledBeforeCreate treats as no answer about the link.
protocolLinkState readProtocolLinkState(Session& session, const Context& ctx, int64_t id) {
  const json::Value body = objectValue({{"id", intValue(id)}});
  Message reply;
  Status st = session.Veltrin(ctx, "laboratory/protocols/info", &body, intoMessage(reply));
  protocolLinkState state;
  if (!st || protocolReplyFailed(reply)) return state;
  state.answered = true;
  const Message* res = asObject(memberOf(reply, "res"));
  state.hasRes = res != nullptr;
  state.status = protocolID(memberOf(res, "status"));
  state.id = protocolID(memberOf(res, "id"));
  state.fid = protocolID(memberOf(res, "fgisid"));
  return state;
}

std::pair<int64_t, bool> readProtocolLink(Session& session, const Context& ctx, int64_t id, int64_t fid) {
  const protocolLinkState state = readProtocolLinkState(session, ctx, id);
  if (!state.answered) return {0, false};
  // Linked requires both ids to match: for protocol 7 and draft 500, an answer naming draft 501
  // gives false even if its status looks sent.
  return {state.status, state.id == id && state.fid == fid};
}

// The last step of a send: tells the laboratory which draft belongs to the protocol, then removes
// the receipt. The receipt goes only once the link is proven, so a run that ends earlier can
// continue by reconciliation.
protocolOutcome saveProtocolLink(Session& session, const Context& ctx, int64_t id, int64_t fid, syncReceipts& journal) {
  protocolOutcome out;
  out.externalID = fid;
  const json::Value body = objectValue({{"action", textValue("changeProtocol")},
                                        {"type", textValue("sent")},
                                        {"id", intValue(id)},
                                        {"fid", intValue(fid)}});
  Message reply;
  Status st = session.Veltrin(ctx, "laboratory/fgis/sync", &body, intoMessage(reply));
  if (!st || asBool(memberOf(reply, "finish")) != true || protocolReplyFailed(reply)) {
    // The laboratory may have saved the link although its reply was lost or unclear, so the link
    // is read back before the step is called unconfirmed. It counts with this exact pair of ids
    // and status 20 or 21.
    auto [status, linked] = readProtocolLink(session, ctx, id, fid);
    if (!linked || (status != 20 && status != 21)) {
      out.err = Error(fmt::format(
          "Veltrin пока не подтвердил связь с черновиком ФГИС {}. Повторный запуск начнётся со сверки", fid));
      out.uncertain = true;
      return out;
    }
  }
  // The link stands by now, but a receipt that could not be removed leaves the journal unreliable,
  // so the batch is told to stop.
  if (Status removed = journal.remove(sendAction, id); !removed) {
    out.err = removed.error();
    out.uncertain = true;
    out.stopBatch = true;
  }
  return out;
}

namespace {

Result<Message> readDraft(Session& session, const Context& ctx, int64_t fid) {
  Message card;
  Status st = session.FGIS(ctx, "GET", fmt::format("api/v1/rpi/common/protocols/{}", fid), nullptr, intoMessage(card));
  if (!st) return Fail(st.error());
  if (fgisProtocolReplyFailed(card)) return Fail("ФГИС отклонила чтение черновика");
  return card;
}

}  // namespace

// Decides whether a protocol without a receipt still needs a draft. No value means create one; an
// outcome without an error means it was already sent; an outcome with an error blocks creation
// because the link could not be established.
std::optional<protocolOutcome> settledBeforeCreate(Session& session, const Context& ctx, int64_t id) {
  const protocolLinkState link = readProtocolLinkState(session, ctx, id);
  // Silence is not taken as "not sent": without a clear answer about this very id, creating a
  // draft could produce a duplicate.
  if (!link.answered || !link.hasRes || link.id != id) {
    return failed(fmt::format(
        "Veltrin не сообщил, связан ли протокол {} с черновиком ФГИС. Черновик не создан, повторите отправку", id));
  }
  if (link.status != 20 && link.status != 21) return std::nullopt;
  if (link.fid == 0) {
    return failed(
        fmt::format("Veltrin показывает протокол {} переданным в ФГИС, но не назвал черновик. Черновик не создан", id));
  }
  Message card;
  Status st =
      session.FGIS(ctx, "GET", fmt::format("api/v1/rpi/common/protocols/{}", link.fid), nullptr, intoMessage(card));
  if (!st) {
    // The draft the laboratory points at is gone from FGIS: the link is
    // stale and the protocol is sent again.
    if (const HTTPError* http = asHTTPError(st.error()); http && http->Status == 404) return std::nullopt;
  }
  // Only a 404 allows a new draft. Every other failure, or a card with a different id, leaves the
  // existence of the linked draft open, so the protocol is held back and the draft's id is
  // reported.
  if (!st || fgisProtocolReplyFailed(card) || protocolID(memberOf(card, "id")) != link.fid) {
    protocolOutcome out = failed(fmt::format(
        "Не удалось проверить черновик ФГИС {}, с которым Veltrin связал протокол. Черновик не создан", link.fid));
    out.externalID = link.fid;
    return out;
  }
  protocolOutcome out;
  out.externalID = link.fid;
  out.number = packageNumber(card);
  return out;
}

// Finds the one draft that a pending receipt describes. A known external id is the sole candidate;
// otherwise FGIS is searched by number. Each candidate's full card is compared with the receipt,
// and anything but exactly one match is an error.
Result<int64_t> findProtocolDraft(Session& session, const Context& ctx, const syncReceipt& entry) {
  std::vector<int64_t> candidates;
  if (entry.externalId > 0) {
    candidates.push_back(entry.externalId);
  } else {
    const json::Value query(protocolDraftQuery(30, entry.number));
    Message reply;
    Status st = session.FGIS(ctx, "POST", "api/v1/rpi/common/showcases/get", &query, intoMessage(reply));
    const json::Array* items = asArray(memberOf(reply, "items"));
    // A list of 30 or more items may have been cut off, with the right draft or a second match
    // beyond it, so it is refused; 29 items are accepted.
    if (!st || !items || items->empty() || items->size() >= 30) return Fail("Неполная выдача ФГИС");
    std::vector<int64_t> seen;
    for (const auto& item : *items) {
      if (const int64_t id = protocolID(memberOf(asObject(&item), "id")); id > 0) seen.push_back(id);
    }
    candidates = protocolIDs(seen);
  }
  int64_t found = 0;
  for (int64_t candidate : candidates) {
    auto card = readDraft(session, ctx, candidate);
    // An unreadable card ends the search even if another candidate matched, because the unread one
    // could be a second match.
    if (!card) return Fail("Недоступен один из возможных черновиков");
    if (!protocolDraftMatches(*card, candidate, entry)) continue;
    if (found != 0) return Fail("Найдено несколько подходящих черновиков");
    found = candidate;
  }
  if (found == 0) return Fail("Черновик не найден");
  return found;
}

// Continues a send that left a receipt and never creates a draft. A confirmed receipt needs only
// its link; a pending one first needs its draft found. Whatever cannot be settled keeps its
// receipt and is returned as uncertain.
protocolOutcome reconcileProtocolDraft(Session& session, const Context& ctx, int64_t id, const syncReceipt& entry,
                                       syncReceipts& journal) {
  if (entry.phase == "confirmed" && entry.externalId > 0) {
    auto [status, linked] = readProtocolLink(session, ctx, id, entry.externalId);
    // The earlier run got as far as the link, and only the removal of the receipt is left to do.
    if (linked && (status == 20 || status == 21)) {
      protocolOutcome out;
      if (Status removed = journal.remove(sendAction, id); !removed) {
        out.err = removed.error();
        out.uncertain = true;
        out.stopBatch = true;
      }
      return out;
    }
    // The link is written again only if the draft still exists under the recorded id and has no
    // publication date.
    if (auto card = readDraft(session, ctx, entry.externalId);
        card && protocolID(memberOf(*card, "id")) == entry.externalId && protocolPublishDate(*card).empty()) {
      return saveProtocolLink(session, ctx, id, entry.externalId, journal);
    }
    protocolOutcome out =
        failed(fmt::format("Не удалось сверить черновик ФГИС {}. Повторное создание заблокировано", entry.externalId));
    out.uncertain = true;
    return out;
  }
  // Number, date and scan id together identify a draft. A receipt lacking one of them, such as
  // that of a protocol sent without a scan, falls through to the request for manual
  // reconciliation.
  if (entry.phase == "pending" && !entry.scanId.empty() && !entry.number.empty() && !entry.date.empty()) {
    auto fid = findProtocolDraft(session, ctx, entry);
    if (!fid) {
      protocolOutcome out = failed(fmt::format(
          "Не удалось подтвердить черновик протокола {} по номеру, дате и скану. Повторное создание заблокировано",
          id));
      out.uncertain = true;
      return out;
    }
    syncReceipt confirmed = entry;
    confirmed.phase = "confirmed";
    confirmed.externalId = *fid;
    // The draft found is recorded before the link is attempted, so if linking fails the next run
    // takes the confirmed branch and does not search again.
    if (Status put = journal.put(sendAction, id, confirmed); !put) {
      protocolOutcome out;
      out.err = put.error();
      out.uncertain = true;
      out.stopBatch = true;
      out.externalID = *fid;
      return out;
    }
    return saveProtocolLink(session, ctx, id, *fid, journal);
  }
  protocolOutcome out =
      failed(fmt::format("Нужна ручная сверка черновика для протокола {}. Повторное создание заблокировано", id));
  out.uncertain = true;
  return out;
}

// Sends one protocol in a fixed order: upload the scan, write a pending receipt, create the draft,
// mark the receipt confirmed, save the link. Failures before the receipt leave nothing to
// reconcile; after it, the receipt tells the next run where to resume.
protocolOutcome sendProtocolDraft(Session& session, const Context& ctx, int64_t id, Message package,
                                  const protocolScanEntry* scan, syncReceipts& journal) {
  Message requisites;
  if (const Message* r = asObject(memberOf(package, "requisites"))) requisites = *r;
  syncReceipt entry;
  entry.phase = "pending";
  entry.number = sessionText(memberOf(requisites, "protocolNumber"));
  entry.date = protocolDate(memberOf(requisites, "protocolDate"));

  if (scan) {
    auto stream = scan->reader->open(scan->entry);
    if (!stream) return failed(fmt::format("Не удалось прочитать скан протокола {}", id));
    // The first bytes name the content type; the upload then streams the
    // whole entry, those bytes first, and a CRC or size failure ends it.
    std::string head(512, '\0');
    size_t have = 0;
    // A read may return fewer bytes than asked, so the loop runs until 512 bytes are gathered or
    // the entry ends; an entry of 200 bytes leaves a head of 200.
    while (have < head.size()) {
      auto got = stream->read(head.data() + have, head.size() - have);
      if (!got) return failed("Не удалось прочитать содержимое скана");
      if (*got == 0) break;
      have += *got;
    }
    head.resize(have);
    size_t offset = 0;
    Upload upload;
    upload.Name = scan->entry.name;
    upload.ContentType = std::string(web::SniffMimeType(head));
    upload.Size = static_cast<int64_t>(scan->entry.uncompressedSize);
    // Replays the head, then continues from the stream. With a 2000-byte entry and a 300-byte
    // buffer the calls give 300 bytes, then 212, then data from byte 512 on. It refers to head,
    // offset and stream by reference, so the upload must finish inside this block.
    upload.Reader = [&](std::span<char> buffer) -> Result<size_t> {
      if (offset < head.size()) {
        const size_t n = std::min(buffer.size(), head.size() - offset);
        std::copy_n(head.data() + offset, n, buffer.data());
        offset += n;
        return n;
      }
      return stream->read(buffer.data(), buffer.size());
    };
    Message reply;
    Status st =
        session.FGISForm(ctx, "POST", "api/v1/storage/common/files", {}, {{"file", upload}}, intoMessage(reply));
    const std::string scanID = sessionText(memberOf(reply, "id"));
    // No receipt exists yet, so a failed upload ends as a plain error and a later run may start
    // afresh.
    if (!st || scanID.empty() || fgisProtocolReplyFailed(reply)) {
      return failed(protocolRequestError("ФГИС не подтвердила загрузку скана",
                                         st ? std::nullopt : std::optional<Error>(st.error()), reply)
                        .Text());
    }
    // The id goes back as the very JSON value FGIS returned, number or text, while the receipt
    // keeps its text form for later comparison.
    json::Value scanValue =
        objectValue({{"link", json::Value()}, {"id", *memberOf(reply, "id")}, {"name", textValue(" ")}});
    requisites.Set("protocolScan", std::move(scanValue));
    entry.scanId = scanID;
  } else {
    // The archive held no usable scan for this protocol, so the laboratory must expressly allow
    // sending without one.
    if (!protocolScanMaySkip(session, ctx, id)) {
      return failed(
          "Veltrin не выдал скан и не подтвердил отправку без него. Проверьте подписанный скан протокола в Veltrin");
    }
    requisites.Erase("protocolScan");
  }
  package.Set("requisites", requisites);

  // The last point where an interruption costs nothing: no receipt is written and no draft
  // requested.
  if (ctx.Done()) return failed("Операция прервана до создания черновика");
  // The receipt must be on record before the create request. Otherwise a run that ended right
  // after FGIS created the draft would leave no trace, and the next one could create a second. If
  // it cannot be written, nothing is sent and the batch stops.
  if (Status put = journal.put(sendAction, id, entry); !put) {
    protocolOutcome out;
    out.err = put.error();
    out.stopBatch = true;
    return out;
  }

  const json::Value body(package);
  Message reply;
  Status st = session.FGIS(ctx, "POST", "api/v1/rpi/common/protocols", &body, intoMessage(reply));
  const int64_t fid = protocolID(memberOf(reply, "id"));
  // FGIS refused the request itself, so no draft exists. The receipt is taken back, and the
  // protocol counts as fresh next time.
  if (!st && protocolWriteRefused(st.error())) {
    protocolOutcome out;
    if (Status removed = journal.remove(sendAction, id); !removed) {
      out.err = removed.error();
      out.stopBatch = true;
      return out;
    }
    out.err = protocolRequestError("ФГИС отклонила создание черновика", st.error(), reply);
    return out;
  }
  // Here a draft may or may not exist: the connection broke, the reply had no id, or it reported a
  // failure. The pending receipt stays so that the next run reconciles first.
  if (!st || fid == 0 || fgisProtocolReplyFailed(reply)) {
    protocolOutcome out;
    out.uncertain = true;
    out.externalID = fid;
    if (fid > 0) {
      syncReceipt withID = entry;
      // Still pending, but with the id known findProtocolDraft will check this one draft and skip
      // the search by number.
      withID.externalId = fid;
      if (Status put = journal.put(sendAction, id, withID); !put) {
        out.err = put.error();
        out.stopBatch = true;
        return out;
      }
    }
    const Error cause = protocolRequestError("ФГИС не подтвердила создание черновика",
                                             st ? std::nullopt : std::optional<Error>(st.error()), reply);
    out.err = errors::WithCause(cause.Text() + ". Повторный запуск начнётся со сверки", cause);
    return out;
  }
  syncReceipt confirmed = entry;
  confirmed.phase = "confirmed";
  confirmed.externalId = fid;
  // The confirmed phase is stored before linking, so a failure from here on is resumed with the
  // known draft id.
  if (Status put = journal.put(sendAction, id, confirmed); !put) {
    protocolOutcome out;
    out.err = errors::WithCause(fmt::format("Черновик ФГИС {} создан, но журнал не сохранился", fid), put.error());
    out.uncertain = true;
    out.stopBatch = true;
    out.externalID = fid;
    return out;
  }
  return saveProtocolLink(session, ctx, id, fid, journal);
}

// Does the work shared by all ids up front and returns an operation for single ids. Errors of the
// shared steps are not returned here but kept in the state, so each id reports them as its own
// outcome and ids with a receipt can still be reconciled.
protocolBatch prepareProtocolBatch(Session& session, const Context& ctx, const std::vector<int64_t>& ids,
                                   syncReceipts& journal, const protocolProgress& progress) {
  struct batchState {
    std::optional<Error> prepareErr;
    Message packages;
    std::map<int64_t, std::string> numbers;
    std::optional<Error> scanErr;
    std::shared_ptr<protocolScans> scans;
    // Fresh ids settled by their link before the preparation.
    std::map<int64_t, protocolOutcome> settled;
  };
  // Shared by the two callbacks below, which keep it alive after this function returns.
  auto state = std::make_shared<batchState>();
  std::vector<int64_t> fresh;
  for (int64_t id : ids) {
    // Ids with a receipt are left out of the whole preparation: they are reconciled, not created.
    if (!journal.get(sendAction, id)) fresh.push_back(id);
  }
  if (!fresh.empty()) {
    progress("Формирование пакетов Veltrin", 0, {});
    // A protocol without a receipt may still have been sent: a run that
    // ended after the link was confirmed removed its receipt before the
    // result reached the page. Whether the laboratory prepares such a
    // protocol again is its own affair, so its link decides before anything
    // is prepared or created.
    std::vector<int64_t> unsent;
    for (int64_t id : fresh) {
      if (auto settled = settledBeforeCreate(session, ctx, id)) {
        state->settled.emplace(id, std::move(*settled));
      } else {
        unsent.push_back(id);
      }
    }
    fresh = std::move(unsent);
  }
  if (!fresh.empty()) {
    auto prepared = prepareFreshProtocols(session, ctx, fresh);
    if (!prepared) {
      state->prepareErr = prepared.error();
    } else {
      state->packages = std::move(*prepared);
      std::vector<int64_t> scanQueue, numberQueue;
      for (int64_t id : fresh) {
        const preparedPackage p = preparedProtocol(memberOf(state->packages, std::to_string(id)));
        // Only ids with a usable package need a scan; a failed one needs at most a number to be
        // reported with.
        if (!p.err) {
          scanQueue.push_back(id);
        } else if (packageNumber(p.package).empty()) {
          numberQueue.push_back(id);
        }
      }
      if (!numberQueue.empty()) state->numbers = readProtocolNumbers(session, ctx, numberQueue);
      if (!scanQueue.empty()) {
        progress("Скачивание сканов протоколов", 0, {});
        auto scans = downloadProtocolScans(session, ctx, scanQueue);
        if (!scans) {
          state->scanErr = scans.error();
        } else {
          state->scans = std::move(*scans);
        }
      }
    }
  }
  protocolBatch batch;
  // The session and journal are held by reference and must outlive the batch, while the context
  // and state are copied into the callback.
  batch.operation = [&session, &journal, ctx, state](int64_t id) -> protocolOutcome {
    // The journal is asked again at the moment of sending, and a receipt takes precedence over
    // everything prepared, so such an id is never sent as new.
    if (auto entry = journal.get(sendAction, id)) {
      protocolOutcome out = reconcileProtocolDraft(session, ctx, id, *entry, journal);
      out.number = entry->number;
      // The reconciliation may end without naming a draft; the id from the receipt is then
      // reported.
      if (out.externalID == 0) out.externalID = entry->externalId;
      return out;
    }
    if (auto it = state->settled.find(id); it != state->settled.end()) return it->second;
    if (state->prepareErr) return protocolOutcome{.err = state->prepareErr};
    const preparedPackage p = preparedProtocol(memberOf(state->packages, std::to_string(id)));
    std::string number = packageNumber(p.package);
    if (number.empty()) {
      if (auto it = state->numbers.find(id); it != state->numbers.end()) number = it->second;
    }
    // The package's own error comes before the scan error, because no scan was requested for an id
    // without a usable package.
    if (p.err) return protocolOutcome{.err = p.err, .number = number};
    if (state->scanErr) return protocolOutcome{.err = state->scanErr, .number = number};
    std::optional<protocolScanEntry> scan;
    if (state->scans && state->scans->reader) {
      if (auto it = state->scans->entries.find(std::to_string(id)); it != state->scans->entries.end()) {
        // Points into the shared scans, so release must not run while an operation is in progress.
        scan = protocolScanEntry{&*state->scans->reader, it->second};
      }
    }
    protocolOutcome out = sendProtocolDraft(session, ctx, id, p.package, scan ? &*scan : nullptr, journal);
    out.number = number;
    return out;
  };
  // Drops the archive once all ids are done. If called earlier, the remaining ids would look as if
  // they had no scan.
  batch.release = [state] { state->scans.reset(); };
  return batch;
}

// Entry point of the protocol commands. Listing drafts is handed off at once; send, publish and
// remove run as a batch through hooks. Results of single ids leave through emit, so once the batch
// starts this function returns success.
Status protocols(Session& session, const Context& ctx, const Message& cmd, const Emit& emit) {
  const std::string* name = asString(memberOf(cmd, "cmd"));
  const std::string command = name ? *name : std::string();
  if (command == "getDrafts") return protocolDraftList(session, ctx, cmd, emit);
  if (command != sendAction && command != publishAction && command != removeAction) {
    return Fail(std::string(errProtocolsUnknown));
  }
  const std::vector<int64_t> ids = protocolIDs(memberOf(cmd, "list"));
  if (ids.empty()) return Fail(std::string(errProtocolsEmpty));

  auto recorder = std::make_shared<protocolTechnical>();
  const Context jobCtx = withProtocolTechnical(ctx, recorder);
  // Filled by openJournal and dereferenced in the prepare hook and in the change operation, so the
  // journal has to be opened before either of them runs.
  std::optional<openedReceipts> opened;
  protocolFrameHooks hooks;
  hooks.expiry = [&session] { return session.expired.load(); };
  hooks.credentials = protocolCredentials(session);
  hooks.recorder = recorder;
  hooks.openJournal = [&]() -> Status {
    auto o = openReceipts(session);
    if (!o) return Fail(o.error());
    opened.emplace(std::move(*o));
    return {};
  };
  hooks.prepare = [&](const protocolProgress& progress) {
    // Only sending has shared preparation; publishing and removing get a batch with just the
    // operation for one id.
    if (command == sendAction) return prepareProtocolBatch(session, jobCtx, ids, opened->journal, progress);
    protocolBatch batch;
    batch.operation = [&session, &jobCtx, &command, &opened](int64_t id) {
      return changeProtocolDraft(session, jobCtx, command, id, opened->journal);
    };
    return batch;
  };
  // The journal and its lock are held until the batch has written its last
  // id and its scans are done.
  hooks.closeJournal = [&] {
    if (opened) opened->release();
    opened.reset();
  };
  const json::Value* messID = memberOf(cmd, "messID");
  runProtocolBatch(jobCtx, command, messID ? *messID : json::Value(), ids, hooks, emit);
  // Covers a batch that ended without closing the journal; after an earlier close the optional is
  // empty and the call does nothing.
  hooks.closeJournal();
  return {};
}

}  // namespace veltrin::quillon
