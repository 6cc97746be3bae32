#include "desktop/journal_entry.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "desktop/desktop.hpp"
#include "desktop/qlog.hpp"

namespace veltrin::quillon {

namespace {

constexpr std::string_view kCut = "…";
constexpr std::string_view kWholeCut = "\n[Текст сокращён.]";
constexpr std::string_view kWholeTitle = "Полные тексты записи журнала, сокращённые в самом журнале:";
// An exchange file stays well within what is read back (32 MiB) whatever
// the escapes: the whole texts' JSON keeps to this.
constexpr size_t kWholeTextsEncodedMax = size_t(16) << 20;
// The most bytes one byte of a text takes in JSON ("\u0001").
constexpr size_t kMostEscaped = 6;
// What an entry's JSON holds besides its texts: member names, quotes,
// numbers and marks (generously).
constexpr size_t kEntryFrame = 1024;

size_t encodedSize(std::string_view s) {
  std::string out;
  json::EncodeString(out, s);
  return out.size() - 2;  // the quotes
}

// The longest beginning of `s`, cut between code points, that with `mark`
// after it encodes to at most `most` bytes.
std::string cutTo(std::string_view s, std::string_view mark, size_t most) {
  // A byte never encodes to less than itself: the cut lies within `most`.
  std::vector<size_t> ends{0};
  for (size_t at = 0; at < s.size() && at < most;) {
    at += std::max<size_t>(text::DecodeRune(s.substr(at)).size, 1);
    ends.push_back(std::min(at, s.size()));
  }
  size_t lo = 0, hi = ends.size() - 1;  // ends[lo] fits
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    std::string candidate(s.substr(0, ends[mid]));
    candidate += mark;
    if (encodedSize(candidate) <= most) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  std::string out(s.substr(0, ends[lo]));
  out += mark;
  return out;
}

struct fitter {
  std::vector<shortenedField> shortened;

  void id(std::string& value, const char* label) {
    const std::string fitted = fitJournalID(value);
    if (fitted == value) return;
    shortened.push_back({label, std::move(value)});
    value = fitted;
  }
  void field(std::string& value, const char* label, size_t most) {
    if (value.size() * kMostEscaped <= most || encodedSize(value) <= most) return;
    std::string fitted = cutTo(value, kCut, most);
    shortened.push_back({label, std::move(value)});
    value = std::move(fitted);
  }
};

}  // namespace

std::string fitJournalID(std::string_view id) {
  if (id.size() * kMostEscaped <= kJournalIDMaxBytes || encodedSize(id) <= kJournalIDMaxBytes) return std::string(id);
  std::string tail(kCut);
  tail += sha256::Hex(id).substr(0, 32);
  return cutTo(id, tail, kJournalIDMaxBytes);
}

bool journalEntryAddressable(const DesktopEntry& entry) { return !entry.ID.empty(); }

std::vector<shortenedField> fitJournalEntry(DesktopEntry& e) {
  fitter f;
  f.id(e.ID, "Идентификатор записи");
  f.id(e.BatchID, "Идентификатор пакета");
  f.id(e.Subject, "Записи операции");
  f.field(e.Command, "Команда", kJournalFieldMaxBytes);
  f.field(e.Server, "Сервер лаборатории", kJournalFieldMaxBytes);
  f.field(e.Lab, "Лаборатория", kJournalFieldMaxBytes);
  f.field(e.Level, "Состояние", kJournalFieldMaxBytes);
  f.field(e.UpdatedAt, "Время", kJournalFieldMaxBytes);
  f.field(e.ProtocolNumber, "Номер протокола", kJournalFieldMaxBytes);
  f.field(e.EquipmentName, "Средство измерений", kJournalFieldMaxBytes);
  if (e.Technical) {
    f.field(e.Technical->Method, "Метод запроса", kJournalTechnicalMaxBytes);
    f.field(e.Technical->Path, "Адрес запроса", kJournalTechnicalMaxBytes);
    f.field(e.Technical->RequestID, "ID запроса", kJournalTechnicalMaxBytes);
    f.field(e.Technical->TraceID, "ID трассировки", kJournalTechnicalMaxBytes);
    f.field(e.Technical->ContentType, "Тип ответа", kJournalTechnicalMaxBytes);
  }
  // The text takes what the rest leaves. Staff issues are never stored.
  std::vector<StaffIssue> issues = std::move(e.StaffIssues);
  e.StaffIssues.clear();
  // An entry whose texts could not reach the bound even escaped needs no
  // encoding to tell.
  size_t texts = e.ID.size() + e.BatchID.size() + e.Subject.size() + e.Command.size() + e.Server.size() + e.Lab.size() +
                 e.Level.size() + e.UpdatedAt.size() + e.ProtocolNumber.size() + e.EquipmentName.size() + e.Text.size();
  if (e.Technical) {
    texts += e.Technical->Method.size() + e.Technical->Path.size() + e.Technical->RequestID.size() +
             e.Technical->TraceID.size() + e.Technical->ContentType.size();
  }
  const size_t size =
      texts * kMostEscaped + kEntryFrame <= kJournalEntryMaxBytes ? 0 : json::Marshal(e).value_or(std::string()).size();
  if (size > kJournalEntryMaxBytes) {
    const size_t rest = size - encodedSize(e.Text);
    const size_t room = kJournalEntryMaxBytes > rest ? kJournalEntryMaxBytes - rest : 0;
    std::string fitted = cutTo(e.Text, kJournalShortened, room);
    f.shortened.push_back({"Текст", std::move(e.Text)});
    e.Text = std::move(fitted);
  }
  e.StaffIssues = std::move(issues);
  return std::move(f.shortened);
}

void keepWholeTexts(std::vector<FGISExchange>& exchanges, const std::vector<shortenedField>& fields) {
  if (fields.empty()) return;
  FGISExchange whole;
  whole.Technical.ContentType = "text/plain; charset=utf-8";
  std::string body(kWholeTitle);
  for (const auto& field : fields) {
    body += "\n\n";
    body += field.label;
    body += ":\n";
    if (field.whole.size() > kJournalWholeTextMaxBytes) {
      body += cutTo(field.whole, kWholeCut, kJournalWholeTextMaxBytes);
    } else {
      body += field.whole;
    }
  }
  if (encodedSize(body) > kWholeTextsEncodedMax) body = cutTo(body, kWholeCut, kWholeTextsEncodedMax);
  whole.ResponseBody = std::move(body);

  // Room for it among what an archive record holds: the oldest captured
  // exchanges give theirs up and are counted in the marker.
  if (exchanges.size() + 1 > kMaxArchiveExchanges) {
    auto marker =
        std::find_if(exchanges.begin(), exchanges.end(), [](const FGISExchange& x) { return x.Omitted != 0; });
    const bool hadMarker = marker != exchanges.end();
    const size_t drop = exchanges.size() + 1 + (hadMarker ? 0 : 1) - kMaxArchiveExchanges;
    size_t dropped = 0;
    std::erase_if(exchanges, [&](const FGISExchange& x) { return x.Omitted == 0 && dropped < drop && ++dropped; });
    if (hadMarker) {
      std::find_if(exchanges.begin(), exchanges.end(), [](const FGISExchange& x) { return x.Omitted != 0; })->Omitted +=
          int(dropped);
    } else {
      FGISExchange mark;
      mark.Omitted = int(dropped);
      exchanges.insert(exchanges.begin(), std::move(mark));
    }
  }
  exchanges.push_back(std::move(whole));
}

}  // namespace veltrin::quillon
