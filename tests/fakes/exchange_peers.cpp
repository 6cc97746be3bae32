/*
 * Plays the two HTTP peers of an exchange, a laboratory server and FGIS, from state held in
 * memory. Each constructor turns a table into routes; a request to one of them has its body read,
 * passes detail::Serve with its fault keys, and reaches a handler that works on the State under
 * its mutex. Tests fill and inspect the same State through the setters and getters, which take
 * that mutex too. The State is shared with the route closures. Multipart uploads go through
 * FormReader, which hashes content as it arrives and keeps just a bounded part of it.
 */
#include "fakes/exchange_peers.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <stdexcept>
#include <variant>

#include "core/sha256.hpp"
#include "zip/zip_format.hpp"
#include "zip/zip_writer.hpp"

namespace veltrin::fakes {

namespace {

using json::Array;
using json::Object;
using json::Value;

// Bad JSON leaves as an exception, so handlers can use the result without a check of their own.
Value Parsed(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) throw std::runtime_error("request body is not JSON: " + v.error().Text());
  return std::move(*v);
}

// An array, a number or null is refused here, so callers hold an object whose members they can
// look up.
Object ParsedObject(std::string_view text) {
  Value v = Parsed(text);
  if (!v.IsObject()) throw std::runtime_error("request body is not a JSON object");
  return std::move(*v.AsObject());
}

std::string Encoded(const Value& v) { return json::Encode(v, {.escapeHTML = false}); }

Reply JsonReply(int status, const Value& v) { return Reply::Json(status, Encoded(v)); }

// A value's text: a string as it is, a number's literal, else "".
std::string TextOf(const Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  if (const json::Number* n = v.AsNumber()) return n->Text();
  return {};
}

// Takes an id as a number or as a string: 17 and "17" both give 17. Text with anything left over,
// such as "17a" or 1.0, empty text and a value beyond 64 bits give 0, which the handlers treat as
// no id.
int64_t IDOf(const Value& v) {
  std::string text = TextOf(v);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size() ? id : 0;
}

// The path's last segment after `prefix`, read as an id (0 when it is not one).
int64_t TailID(const std::string& path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return 0;
  std::string_view rest = std::string_view(path).substr(prefix.size());
  // Cuts at the next slash, so "/api/v1/rpi/common/protocols/12/send" with the prefix up to
  // "protocols/" gives 12. Without a slash the whole rest is taken.
  rest = rest.substr(0, rest.find('/'));
  int64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  return ec == std::errc() && end == rest.data() + rest.size() ? id : 0;
}

// The parameter `key` of a header value such as a Content-Disposition.
std::string HeaderParam(std::string_view value, std::string_view key) {
  std::string needle = std::string(key) + "=";
  for (size_t at = value.find(needle); at != std::string_view::npos; at = value.find(needle, at + 1)) {
    // The key must start the value or follow a space or semicolon. Otherwise a search for "name"
    // would stop inside "filename=" and return the file name.
    if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') continue;
    std::string_view rest = value.substr(at + needle.size());
    if (rest.starts_with('"')) {
      std::string out;
      // A backslash takes the next character literally, so an escaped quote does not end the
      // value. Without a closing quote the text runs to the end of the header.
      for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out += rest[i];
      }
      return out;
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

// One part of a multipart/form-data body as it was read.
struct FormPart {
  std::string name;
  std::string fileName;
  std::string contentType;
  // Counts the whole content, and sha256 covers all of it too, even when `bytes` was cut short.
  uint64_t size = 0;
  std::string sha256;
  std::string bytes;  // the first kKeptPartBytes bytes
};

// 1 MiB. A form field read from FormPart::bytes has to fit in it, as FormJSON parses just what was
// kept.
constexpr size_t kKeptPartBytes = size_t{1} << 20;

// Reads a multipart/form-data body piece by piece: each part's head, and its
// content counted, hashed and kept up to kKeptPartBytes.
class FormReader {
 public:
  // Without a boundary the reader is failed from the start: Write ignores its input and Parts
  // throws.
  explicit FormReader(const Headers& headers) {
    std::string boundary = HeaderParam(FindHeader(headers, "Content-Type").value_or(""), "boundary");
    if (boundary.empty()) failed_ = true;
    // The first boundary may open the body, so it is searched without a line break before it.
    // Later ones include the CRLF, which belongs to the delimiter and must not be counted or
    // hashed as content.
    first_ = "--" + boundary;
    delimiter_ = "\r\n--" + boundary;
  }

  // Runs the states for as long as the collected bytes allow and returns when a step needs more.
  // What is left stays in pending_, so the result does not depend on where the body was split into
  // pieces.
  void Write(std::string_view piece) {
    if (failed_ || state_ == State::kDone) return;
    pending_.append(piece);
    for (;;) {
      if (state_ == State::kPreamble) {
        size_t at = pending_.find(first_);
        if (at == std::string::npos) return;
        pending_.erase(0, at + first_.size());
        state_ = State::kAfterDelimiter;
      }
      if (state_ == State::kAfterDelimiter) {
        // Two bytes are needed to tell the closing "--" from the CRLF before another part's head.
        if (pending_.size() < 2) return;
        if (pending_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;
          return;
        }
        // Dropped without a look at the bytes.
        pending_.erase(0, 2);  // CRLF
        state_ = State::kHead;
      }
      if (state_ == State::kHead) {
        size_t end = pending_.find("\r\n\r\n");
        if (end == std::string::npos) return;
        StartPart(std::string_view(pending_).substr(0, end));
        pending_.erase(0, end + 4);
        state_ = State::kData;
      }
      if (state_ == State::kData) {
        size_t at = pending_.find(delimiter_);
        if (at == std::string::npos) {
          // Keep what could be the start of the delimiter.
          size_t keep = std::min(pending_.size(), delimiter_.size() - 1);
          // With a delimiter of 20 bytes and 100 bytes pending, 81 go on to Data and 19 wait for
          // the next piece. Handing on all 100 would put the start of a split delimiter into the
          // part's hash.
          Data(std::string_view(pending_).substr(0, pending_.size() - keep));
          pending_.erase(0, pending_.size() - keep);
          return;
        }
        Data(std::string_view(pending_).substr(0, at));
        pending_.erase(0, at + delimiter_.size());
        // Must follow the Data call for the last bytes, because it finishes the hash and moves the
        // part away.
        EndPart();
        state_ = State::kAfterDelimiter;
      }
    }
  }

  // The parts; throws when the body did not end as a form ends.
  std::vector<FormPart> Parts() const {
    // A body cut off in the middle fails as a whole, even if earlier parts were read completely.
    if (failed_ || state_ != State::kDone) throw std::runtime_error("the body is not a complete multipart form");
    return parts_;
  }

 private:
  // The order is kPreamble, then kAfterDelimiter, kHead and kData in turn for each part, back to
  // kAfterDelimiter, and kDone after the closing boundary. Bytes after kDone are ignored.
  enum class State { kPreamble, kAfterDelimiter, kHead, kData, kDone };

  void StartPart(std::string_view head) {
    // Part and hasher start afresh, so neither header values nor hash state carry over from the
    // part before.
    current_ = FormPart{};
    hasher_ = sha256::Hasher();
    size_t line = 0;
    while (line < head.size()) {
      size_t eol = head.find("\r\n", line);
      // The last header line has no CRLF of its own, since Write cuts the head off before the
      // blank line.
      if (eol == std::string_view::npos) eol = head.size();
      std::string_view h = head.substr(line, eol - line);
      if (size_t colon = h.find(':'); colon != std::string_view::npos) {
        std::string_view name = h.substr(0, colon);
        std::string_view value = h.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        // A list of one header lets FindHeader match the name by the same rule it uses for request
        // headers.
        Headers one{{std::string(name), std::string(value)}};
        if (auto cd = FindHeader(one, "Content-Disposition")) {
          current_.name = HeaderParam(*cd, "name");
          current_.fileName = HeaderParam(*cd, "filename");
        } else if (auto ct = FindHeader(one, "Content-Type")) {
          current_.contentType = *ct;
        }
      }
      line = eol + 2;
    }
  }
  void Data(std::string_view bytes) {
    current_.size += bytes.size();
    hasher_.Update(bytes);
    // Size and hash take every byte, the kept copy stops at the limit: with 1048570 bytes kept, a
    // piece of 100 adds 6 more.
    if (current_.bytes.size() < kKeptPartBytes) {
      current_.bytes.append(bytes.substr(0, kKeptPartBytes - current_.bytes.size()));
    }
  }
  void EndPart() {
    current_.sha256 = sha256::ToHex(hasher_.Finish());
    parts_.push_back(std::move(current_));
  }

  bool failed_ = false;
  State state_ = State::kPreamble;
  std::string first_;
  std::string delimiter_;
  std::string pending_;
  FormPart current_;
  sha256::Hasher hasher_;
  std::vector<FormPart> parts_;
};

// The parts of a whole multipart/form-data body.
std::vector<FormPart> ParseForm(const RecordedRequest& r) {
  // The form reader for bodies already held whole: a single Write carries the reader through to
  // its end, or Parts throws.
  FormReader reader(r.headers);
  reader.Write(r.body);
  return reader.Parts();
}

// The form field "json" of a card save, parsed.
Object FormJSON(const RecordedRequest& r) {
  // Only the first field of that name is used; the other parts of the form are ignored.
  for (const FormPart& part : ParseForm(r)) {
    if (part.name == "json") return ParsedObject(part.bytes);
  }
  throw std::runtime_error("form without the field json");
}

// Gives null both when `v` is no object and when the member is absent, so a caller can test for
// presence without a separate type check.
const Value* Member(const Value& v, std::string_view name) {
  const Object* o = v.AsObject();
  return o ? o->Find(name) : nullptr;
}

Reply SaveSuccess() {
  return Reply::Json(200, R"({"error":false,"ok":true,"data":{"status":"success","caption":null}})");
}

// "<" or "=" test of one FIAS filter on a row.
bool PassesFilter(const Object& row, const Object& filter) {
  std::string name = TextOf(filter.Get("name"));
  std::string op = TextOf(filter.Get("operation"));
  const Value& want = filter.Get("value");
  const Value* have = row.Find(name);
  std::string haveText = have ? TextOf(*have) : "";
  // Compared as text, so a row's number 5 equals a wanted "5". A row without the column fails.
  if (op == "=") return have && haveText == TextOf(want);
  if (op == "in") {
    const Array* list = want.AsArray();
    if (!list) return false;
    // An empty list lets every row pass, except for "parentId": there it asks for rows without a
    // parent, whose value is absent, null or empty text.
    if (list->empty()) return name != "parentId" || !have || have->IsNull() || haveText.empty();
    for (const Value& w : *list) {
      if (have && TextOf(w) == haveText) return true;
    }
    return false;
  }
  // A plain substring test that minds case. A missing column counts as empty text, so it passes
  // for an empty pattern alone.
  if (op == "like") return haveText.find(TextOf(want)) != std::string::npos;
  return true;  // "between" and others: every row passes
}

// `n` as 12 decimal digits.
std::string fmt_id(size_t n) {
  // 7 gives 000000000007. A number with more than 12 digits is returned uncut, because the padding
  // stops at zero rather than wrapping round.
  std::string digits = std::to_string(n);
  return std::string(digits.size() < 12 ? 12 - digits.size() : 0, '0') + digits;
}

std::string LowerASCII(std::string s) {
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // for which it is undefined. In the C locale such bytes come back unchanged, so Cyrillic letters
  // in UTF-8 keep their case.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string ConnectCode(std::string_view json) {
  // EVP_EncodeBlock writes base64 and a closing zero byte, hence the extra one: 5 bytes of input
  // need 4 * ((5 + 2) / 3) + 1 = 9. The resize below cuts the zero off again and leaves 8
  // characters.
  std::string out(4 * ((json.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(json.data()), static_cast<int>(json.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Value JsonLiteral(std::string_view literal) { return Parsed(literal); }

// ---------------------------------------------------------------------------
// Laboratory server

struct LabServer::State {
  mutable std::mutex mu;  // guards everything below
  Reply sync;
  std::map<int64_t, LabProtocol> protocols;
  ScanArchive archive = ScanArchive::kZip;
  bool removeEmptyBody = false;
  bool infoUnlinkedRows = false;
  LinkedPreparation linkedPreparation = LinkedPreparation::kPrepareAgain;
  std::chrono::milliseconds gridDelay{0};
  std::map<std::string, std::map<int64_t, Object>> records;
  // A set, so marking a record twice leaves one entry while counts.marks rises twice.
  std::set<std::string> transferred;  // "<kind>-<id>"
  bool recordsAsObject = false;
  std::map<int64_t, Object> addresses;
  // Kept apart from `addresses`, so what a client saves does not change what get_address returns.
  std::map<int64_t, Value> savedAddresses;
  std::map<int64_t, Object> imported;
  // Remembers which instruments were imported, so a repeated import gets the laboratory id of the
  // first.
  std::map<int64_t, int64_t> importIDs;  // FGIS id -> laboratory id
  LabCounts counts;
  TempDir dir;
  // Numbers the scan archives, giving each its own file in `dir`. Downloads write without the
  // lock, so two of them may be at work at the same time.
  int archives = 0;
};

namespace {

// The synthetic bytes of a large scan at `offset`.
std::string SyntheticBytes(int64_t id, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  // A byte depends on the id and its absolute offset alone, so pieces of any size join up to the
  // same scan. For id 1 the bytes start with B, and offset 25 gives (25 + 1) % 26 = 0, an A.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('A' + ((offset + i + static_cast<uint64_t>(id)) % 26));
  return out;
}

void Patch(int fd, uint64_t at, const void* bytes, size_t n) {
  // Writes at an absolute offset without moving the file position. A short write counts as a
  // failure.
  if (::pwrite(fd, bytes, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
    throw std::runtime_error("cannot patch the scan archive");
  }
}

uint32_t Read32(int fd, uint64_t at) {
  unsigned char b[4] = {};
  if (::pread(fd, b, 4, static_cast<off_t>(at)) != 4) throw std::runtime_error("cannot read the scan archive");
  // Assembled from little-endian bytes, the order of ZIP fields: 01 02 00 00 gives 513. The top
  // byte is widened to unsigned first, so the shift by 24 cannot run into a sign bit.
  return b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
}

// The offset of the first central directory record.
uint64_t FirstDirectoryRecord(int fd, uint64_t size) {
  // Searches backwards from the last place where an end record fits, or from 0 in a shorter file.
  // The test for 0 comes before the decrement, so the unsigned offset never wraps.
  for (uint64_t at = size >= zip::zipformat::kEndLen ? size - zip::zipformat::kEndLen : 0;; --at) {
    // In a ZIP end record the offset of the central directory stands 16 bytes in.
    if (Read32(fd, at) == zip::zipformat::kEndSig) return Read32(fd, at + 16);
    if (at == 0) break;
  }
  throw std::runtime_error("scan archive without an end record");
}

// Serves the file at `path` (removed when the server is done with it).
Reply FileReply(const std::string& path, uint64_t size) {
  // The descriptor is shared by all copies of body_source and closed with the last of them. The
  // name is unlinked right after opening; on POSIX the data stays readable until the descriptor
  // closes.
  auto fd = std::shared_ptr<int>(new int(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), [](int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
  ::unlink(path.c_str());
  Reply r{.status = 200, .headers = {{"Content-Type", "application/zip"}}};
  r.body_length = size;
  r.body_source = [fd](uint64_t offset, size_t max) {
    std::string piece(max, '\0');
    ssize_t n = ::pread(*fd, piece.data(), max, static_cast<off_t>(offset));
    // The end of the file and a failed read both give an empty piece.
    piece.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return piece;
  };
  return r;
}

using LabState = LabServer::State;

// A lasting empty array, so RowsOf can return a reference in either case.
const Array kNoRows;

// `v` when it is an array, else an empty one.
const Array& RowsOf(const Value& v) { return v.AsArray() ? *v.AsArray() : kNoRows; }

// One "laboratory/fgis/sync" request, answered under the state's lock
// (`lock`, held).
struct SyncCall {
  // Holds references alone, so a SyncCall is good only within the FGISSync call that made it. The
  // lock is passed along so that DownloadScans can release it early.
  LabState& st;
  std::unique_lock<std::mutex>& lock;
  const Object& body;
  const Array& list;  // "list" (empty when it is not an array)
};

Reply PreparePackages(SyncCall& c) {
  // Counted per request, not per protocol listed.
  ++c.st.counts.packages;
  Object res;
  for (const Value& v : c.list) {
    auto it = c.st.protocols.find(IDOf(v));
    // Unknown ids are left out of "res" without an error.
    if (it == c.st.protocols.end()) continue;
    const LabProtocol& p = it->second;
    // The statuses LinkToDraft and PublishLinked set. In the kRefuse mode this test comes before
    // the package, so a linked protocol is refused even if it has one.
    const bool linked = p.status == 20 || p.status == 21;
    if (linked && c.st.linkedPreparation == LinkedPreparation::kRefuse) {
      res.Set(std::to_string(p.id), Value(std::string(LabServer::kLinkedRefusal)));
      continue;
    }
    res.Set(std::to_string(p.id), p.package ? Value(*p.package) : Value(p.refusal));
  }
  return JsonReply(200, Object{{"ok", true}, {"res", std::move(res)}});
}

Reply ScanOptional(SyncCall& c) {
  bool skip = false;
  if (!c.list.empty()) {
    // Looks at the first listed id alone. An empty list or an unknown id answers "skip": false.
    auto it = c.st.protocols.find(IDOf(c.list.front()));
    skip = it != c.st.protocols.end() && it->second.skipScan;
  }
  return JsonReply(200, Object{{"ok", true}, {"skip", skip}});
}

// The scans of the listed protocols as ScanArchive says; the archive is
// written without the lock.
Reply DownloadScans(SyncCall& c) {
  LabState& st = c.st;
  ++st.counts.downloads;
  // These modes answer without building an archive. They return with the lock still held, and
  // FGISSync's unique_lock releases it.
  switch (st.archive) {
    case ScanArchive::kEmptyBody: return Reply{.status = 200};
    case ScanArchive::kEmptyArray: return Reply::Json(200, "[]");
    case ScanArchive::kEmptyObject: return Reply::Json(200, "{}");
    case ScanArchive::kNull: return Reply::Json(200, "null");
    default: break;
  }
  std::vector<LabProtocol> withScans;
  for (const Value& v : c.list) {
    auto it = st.protocols.find(IDOf(v));
    if (it != st.protocols.end() && (!it->second.scan.empty() || it->second.scanSize > 0)) {
      // Copied, since the protocols may change once the lock is released below.
      withScans.push_back(it->second);
    }
  }
  const ScanArchive mode = st.archive;
  const std::string path = (st.dir.path() / ("scans-" + std::to_string(++st.archives) + ".zip")).string();
  // Everything needed from the state is copied by now, and nothing after this line may touch `st`.
  // Holding the lock would make the other routes wait while a large archive is written.
  c.lock.unlock();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the scan archive");
  // Closes the descriptor on the throwing paths as well. On success it closes after FileReply has
  // opened the file a second time by its path.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  zip::ZipWriter writer(zip::fileOutput(fd, path));
  // Turns a failed writer step into an exception, so no half-written archive is served.
  auto must = [](const Status& s) {
    if (!s) throw std::runtime_error(s.error().Text());
  };
  for (size_t i = 0; i < withScans.size(); ++i) {
    const LabProtocol& p = withScans[i];
    std::string name = p.scanName.empty() ? std::to_string(p.id) + ".pdf" : p.scanName;
    // A synthetic size wins over given scan bytes. Pieces of at most 1 MiB keep a large scan out
    // of memory: 2.5 MiB is written as 1, 1 and 0.5.
    if (p.scanSize > 0) {
      must(writer.create(name, zip::kZipStored));
      for (uint64_t off = 0; off < p.scanSize;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(p.scanSize - off, 1 << 20));
        must(writer.write(SyntheticBytes(p.id, off, n)));
        off += n;
      }
    } else {
      must(writer.add(name, zip::kZipStored, p.scan));
    }
    // Added once, beside the first scan, so an archive without scans has no extra entry either.
    if (i == 0 && mode == ScanArchive::kDuplicateEntry) {
      must(writer.add(std::to_string(p.id) + ".jpg", zip::kZipStored, "second scan"));
    }
    if (i == 0 && mode == ScanArchive::kEmptyEntry) {
      must(writer.add(std::to_string(p.id) + ".png", zip::kZipStored, ""));
    }
  }
  must(writer.close());
  const uint64_t size = writer.written();
  // Done on the closed archive, because the writer itself stores a correct checksum and plain
  // attributes. Without scans there is no directory record to patch.
  if (!withScans.empty() && (mode == ScanArchive::kBadCRC || mode == ScanArchive::kLinkEntry)) {
    const uint64_t cd = FirstDirectoryRecord(fd, size);
    if (mode == ScanArchive::kBadCRC) {
      // The checksum stands 16 bytes into a central directory record. Inverting all its bits makes
      // sure the new value differs from the old.
      uint32_t crc = Read32(fd, cd + 16) ^ 0xFFFFFFFFu;
      unsigned char b[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
      Patch(fd, cd + 16, b, 4);
      // The first local header starts at offset 0 and has its checksum at 14. A zero there is left
      // alone, as ZIP writers that store the checksum after the data leave the field empty.
      if (Read32(fd, 14) != 0) Patch(fd, 14, b, 4);
    } else {
      const unsigned char madeBy[2] = {20, 3};  // version 2.0, Unix
      const uint32_t attrs = 0120777u << 16;    // a symbolic link
      unsigned char b[4] = {uint8_t(attrs), uint8_t(attrs >> 8), uint8_t(attrs >> 16), uint8_t(attrs >> 24)};
      // Both fields are needed: the upper half of the external attributes is read as a Unix mode
      // when the "made by" field names Unix as the host system.
      Patch(fd, cd + 4, madeBy, 2);
      Patch(fd, cd + 38, b, 4);
    }
  }
  return FileReply(path, size);
}

// The protocol linked to the FGIS draft `fid`, if any.
LabProtocol* LinkedTo(LabState& st, int64_t fid) {
  for (auto& [pid, p] : st.protocols) {
    // Unlinked protocols carry 0 as their draft id, so without the test on `fid` a request with an
    // unreadable id would find one of them. The pointer goes into the map and is good while the
    // lock is held.
    if (p.fgisID == fid && fid > 0) return &p;
  }
  return nullptr;
}

Reply LinkToDraft(SyncCall& c) {
  auto it = c.st.protocols.find(IDOf(c.body.Get("id")));
  // An unknown protocol is answered with status 200 and "ok": false, and no link is counted.
  if (it == c.st.protocols.end()) return Reply::Json(200, R"({"ok":false,"error":"протокол не найден"})");
  it->second.fgisID = IDOf(c.body.Get("fid"));
  it->second.status = 20;
  ++c.st.counts.links;
  return Reply::Json(200, R"({"ok":true,"finish":true})");
}

Reply PublishLinked(SyncCall& c) {
  // A draft that no protocol is linked to is still counted and answered with ok.
  if (LabProtocol* p = LinkedTo(c.st, IDOf(c.body.Get("id")))) p->status = 21;
  ++c.st.counts.publishes;
  return Reply::Json(200, R"({"ok":true})");
}

Reply UnlinkLinked(SyncCall& c) {
  if (LabProtocol* p = LinkedTo(c.st, IDOf(c.body.Get("id")))) {
    // Clearing the id makes LinkedTo miss this protocol from now on, and status 10 makes
    // PreparePackages treat it as not linked.
    p->fgisID = 0;
    p->status = 10;
  }
  ++c.st.counts.unlinks;
  return c.st.removeEmptyBody ? Reply{.status = 200} : Reply::Json(200, R"({"ok":true})");
}

Reply LinkInfo(SyncCall& c) {
  Array rows;
  for (const Value& row : c.list) {
    const int64_t fid = IDOf(row.Get("id"));
    // A linked draft gets a full row. One without a protocol is left out, or with infoUnlinkedRows
    // gets a row whose "pid" is null.
    if (LabProtocol* p = LinkedTo(c.st, fid)) {
      rows.push_back(
          Object{{"id", fid}, {"pid", p->id}, {"prnum", p->number}, {"pdate", p->date}, {"cname", p->customer}});
    } else if (c.st.infoUnlinkedRows && fid > 0) {
      rows.push_back(Object{{"id", fid}, {"pid", nullptr}});
    }
  }
  return JsonReply(200, Object{{"ok", true}, {"rows", std::move(rows)}});
}

// The listed records of `kind` ("verification" or "vocation").
Reply GetRecords(SyncCall& c, const std::string& kind) {
  // Both shapes are filled in one pass, and recordsAsObject picks the one to send: a list, or an
  // object keyed by id.
  Array arr;
  Object obj;
  for (const Value& v : c.list) {
    auto& byID = c.st.records[kind];
    auto it = byID.find(IDOf(v));
    if (it == byID.end()) continue;
    arr.push_back(it->second);
    obj.Set(std::to_string(it->first), it->second);
  }
  return JsonReply(200, Object{{"ok", true}, {"res", c.st.recordsAsObject ? Value(obj) : Value(arr)}});
}

// Marks the record "id" of `kind` transferred.
Reply MarkRecord(SyncCall& c, const std::string& kind) {
  // The key has the form Transferred() builds, for example "vocation-15". The record itself need
  // not exist.
  c.st.transferred.insert(kind + "-" + std::to_string(IDOf(c.body.Get("id"))));
  ++c.st.counts.marks;
  return Reply::Json(200, R"({"ok":true})");
}

Reply GetAddresses(SyncCall& c) {
  Object res;
  // Here "list" is an object keyed by address id, so it is read from the body; SyncCall::list
  // would be empty.
  if (const Object* asked = c.body.Get("list").AsObject()) {
    for (const auto& m : *asked) {
      auto it = c.st.addresses.find(IDOf(Value(m.name)));
      if (it != c.st.addresses.end()) res.Set(m.name, it->second);
    }
  }
  return JsonReply(200, Object{{"ok", true}, {"res", std::move(res)}});
}

Reply SaveAddresses(SyncCall& c) {
  Object res;
  if (const Object* data = c.body.Get("data").AsObject()) {
    for (const auto& m : *data) {
      // A later save of the same id replaces the earlier one. Each key sent is answered with ok.
      c.st.savedAddresses[IDOf(Value(m.name))] = m.value;
      res.Set(m.name, Object{{"ok", true}});
    }
  }
  ++c.st.counts.addressSaves;
  return JsonReply(200, Object{{"ok", true}, {"res", std::move(res)}});
}

// The actions of "laboratory/fgis/sync" by "action" and "type" (empty: any
// type); the first row that fits answers.
struct SyncAction {
  std::string_view action;
  std::string_view type;
  Reply (*handler)(SyncCall&);
};

// Order matters where an action has a row for any type: "getScan" with type "one" must stand
// before the general "getScan", which would otherwise start a download.
constexpr SyncAction kSyncActions[] = {
    {"getProtocol", "", PreparePackages},
    {"getScan", "one", ScanOptional},
    {"getScan", "", DownloadScans},
    {"changeProtocol", "sent", LinkToDraft},
    {"changeProtocol", "public", PublishLinked},
    {"changeProtocol", "remove", UnlinkLinked},
    {"changeProtocol", "getInfo", LinkInfo},
    {"get_verifications", "", [](SyncCall& c) { return GetRecords(c, "verification"); }},
    {"save_verifications", "", [](SyncCall& c) { return MarkRecord(c, "verification"); }},
    {"get_vocations", "", [](SyncCall& c) { return GetRecords(c, "vocation"); }},
    {"save_vocations", "", [](SyncCall& c) { return MarkRecord(c, "vocation"); }},
    {"get_address", "", GetAddresses},
    {"save_address", "", SaveAddresses},
};

Reply SystemSync(LabState& st, const Object&) {
  std::lock_guard lock(st.mu);
  return st.sync;
}

Reply FGISSync(LabState& st, const Object& body) {
  const std::string action = TextOf(body.Get("action"));
  const std::string type = TextOf(body.Get("type"));
  // A unique_lock rather than a lock_guard, because DownloadScans unlocks it before the handler
  // returns.
  std::unique_lock lock(st.mu);
  SyncCall call{st, lock, body, RowsOf(body.Get("list"))};
  for (const SyncAction& a : kSyncActions) {
    if (a.action == action && (a.type.empty() || a.type == type)) return a.handler(call);
  }
  return Reply::Json(400, R"({"ok":false,"error":"неизвестное действие"})");
}

Reply ProtocolsGrid(LabState& st, const Object& body) {
  std::lock_guard lock(st.mu);
  Array rows;
  // Reads filterModel.id.values from the body; without it the grid has no rows. Rows follow the
  // order of the ids asked for, and unknown ids are dropped.
  const Value* values = Member(body.Get("filterModel").Get("id"), "values");
  for (const Value& v : values ? RowsOf(*values) : kNoRows) {
    auto it = st.protocols.find(IDOf(v));
    if (it != st.protocols.end()) rows.push_back(Object{{"id", it->first}, {"prnum", it->second.number}});
  }
  Reply reply = JsonReply(200, Object{{"rows", std::move(rows)}});
  // The delay travels with the reply instead of being slept here, where it would hold the lock
  // against other requests.
  reply.delay = st.gridDelay;
  return reply;
}

Reply ProtocolInfo(LabState& st, const Object& body) {
  std::lock_guard lock(st.mu);
  auto it = st.protocols.find(IDOf(body.Get("id")));
  if (it == st.protocols.end()) return Reply::Json(200, R"({"ok":false,"error":"протокол не найден"})");
  const LabProtocol& p = it->second;
  return JsonReply(
      200, Object{{"ok", true},
                  {"res",
                   Object{{"status", p.status}, {"id", p.id}, {"fgisid", p.fgisID > 0 ? Value(p.fgisID) : Value()}}}});
}

Reply ImportInstrument(LabState& st, const Object& body) {
  std::lock_guard lock(st.mu);
  const int64_t fid = IDOf(body.Get("id"));
  auto it = st.importIDs.find(fid);
  const bool existing = it != st.importIDs.end();
  int64_t local = existing ? it->second : 0;
  if (!existing) {
    // The first instrument gets 100 + 0 + 1 = 101, the next 102. A repeated import keeps the body
    // stored first, is not counted, and answers with "existing": true.
    local = 100 + static_cast<int64_t>(st.importIDs.size()) + 1;
    st.importIDs[fid] = local;
    st.imported[fid] = body;
    ++st.counts.imports;
  }
  return JsonReply(200, Object{{"id", local}, {"ok", true}, {"error", nullptr}, {"mess", ""}, {"existing", existing}});
}

// The fault keys of a request, most specific first: the route alone.
std::vector<std::string> RouteKey(const std::string& route, const Object&) { return {route}; }

// Those of "laboratory/fgis/sync": "<route> <action> <type>" (when there is
// a type), "<route> <action>", "<route>".
std::vector<std::string> ActionKeys(const std::string& route, const Object& body) {
  const std::string action = TextOf(body.Get("action"));
  const std::string type = TextOf(body.Get("type"));
  std::vector<std::string> keys;
  // "getScan" with type "one" gives three keys: "laboratory/fgis/sync getScan one",
  // "laboratory/fgis/sync getScan" and "laboratory/fgis/sync".
  if (!type.empty()) keys.push_back(route + " " + action + " " + type);
  keys.push_back(route + " " + action);
  keys.push_back(route);
  return keys;
}

// A laboratory route: POST under the API path. Its body is parsed (a JSON
// object) before any fault is taken, unless the route leaves it unread; the
// handler runs under the faults of the route's keys.
struct LabRoute {
  // Says whether the route's body is parsed. The handler of a kUnread route gets an empty object
  // whatever was sent.
  enum Body { kUnread, kJSON };
  std::string_view path;
  Body body;
  std::vector<std::string> (*keys)(const std::string& route, const Object& body);
  Reply (*handler)(LabState&, const Object& body);
};

}  // namespace

LabServer::LabServer(const TestCA& ca, std::string apiPath, uint16_t port)
    : apiPath_(std::move(apiPath)), state_(std::make_shared<State>()), server_(ServerOptions{.ca = &ca, .port = port}) {
  state_->sync = Reply::Json(200, "{\"ok\":true,\"version\":\"" + std::string(kVersion) + "\",\"deltaV\":3}");
  static constexpr LabRoute kRoutes[] = {
      {"system/sync", LabRoute::kUnread, RouteKey, SystemSync},
      {"laboratory/fgis/sync", LabRoute::kJSON, ActionKeys, FGISSync},
      {"laboratory/fgis/protocols", LabRoute::kJSON, RouteKey, ProtocolsGrid},
      {"laboratory/protocols/info", LabRoute::kJSON, RouteKey, ProtocolInfo},
      {"laboratory/fgis/importsi", LabRoute::kJSON, RouteKey, ImportInstrument},
  };
  for (const LabRoute& route : kRoutes) {
    // The closure holds its own share of the state and a copy of the table row, but reaches
    // faults_ through `this`.
    server_.Route("POST", apiPath_ + std::string(route.path), [this, st = state_, route](const RecordedRequest& r) {
      Object body = route.body == LabRoute::kJSON ? ParsedObject(r.body) : Object{};
      return detail::Serve(faults_, route.keys(std::string(route.path), body),
                           [st, route, body] { return route.handler(*st, body); });
    });
  }
}

std::string LabServer::API() const { return server_.URL(apiPath_); }

void LabServer::SetSync(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->sync = std::move(reply);
}

void LabServer::Route(std::string method, std::string route, Handler handler) {
  // Goes straight to the server, past detail::Serve, so the faults set for the built-in routes do
  // not apply to this handler.
  server_.Route(std::move(method), apiPath_ + route, std::move(handler));
}

void LabServer::AddProtocol(LabProtocol protocol) {
  std::lock_guard lock(state_->mu);
  // Adding an id again replaces the protocol, its status and draft link included.
  state_->protocols[protocol.id] = std::move(protocol);
}

// Returns a copy made under the lock, so a test can read it while requests go on changing the
// original.
std::optional<LabProtocol> LabServer::Protocol(int64_t id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->protocols.find(id);
  if (it == state_->protocols.end()) return std::nullopt;
  return it->second;
}

void LabServer::SetScanArchive(ScanArchive mode) {
  std::lock_guard lock(state_->mu);
  state_->archive = mode;
}

void LabServer::SetLinkedPreparation(LinkedPreparation mode) {
  std::lock_guard lock(state_->mu);
  state_->linkedPreparation = mode;
}

void LabServer::SetRemoveEmptyBody(bool empty) {
  std::lock_guard lock(state_->mu);
  state_->removeEmptyBody = empty;
}

void LabServer::SetInfoUnlinkedRows(bool on) {
  std::lock_guard lock(state_->mu);
  state_->infoUnlinkedRows = on;
}

void LabServer::SetGridDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->gridDelay = delay;
}

void LabServer::AddRecord(std::string_view kind, int64_t id, Object record) {
  std::lock_guard lock(state_->mu);
  state_->records[std::string(kind)][id] = std::move(record);
}

void LabServer::SetRecordsAsObject(bool on) {
  std::lock_guard lock(state_->mu);
  state_->recordsAsObject = on;
}

bool LabServer::Transferred(std::string_view kind, int64_t id) const {
  std::lock_guard lock(state_->mu);
  return state_->transferred.contains(std::string(kind) + "-" + std::to_string(id));
}

void LabServer::AddAddress(int64_t id, Object source) {
  std::lock_guard lock(state_->mu);
  state_->addresses[id] = std::move(source);
}

std::optional<Value> LabServer::SavedAddress(int64_t id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->savedAddresses.find(id);
  if (it == state_->savedAddresses.end()) return std::nullopt;
  return it->second;
}

// The body of the first import of this instrument, or nothing when it was not imported.
std::optional<Object> LabServer::Imported(int64_t fgisID) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->imported.find(fgisID);
  if (it == state_->imported.end()) return std::nullopt;
  return it->second;
}

LabCounts LabServer::Counts() const {
  std::lock_guard lock(state_->mu);
  return state_->counts;
}

Value LabServer::StateJSON() const {
  // One lock for the whole snapshot, so protocols and counts belong to the same moment.
  std::lock_guard lock(state_->mu);
  Array protocols;
  for (const auto& [id, p] : state_->protocols) {
    protocols.push_back(Object{
        {"id", id}, {"number", p.number}, {"status", p.status}, {"fgisId", p.fgisID > 0 ? Value(p.fgisID) : Value()}});
  }
  const LabCounts& c = state_->counts;
  return Object{{"protocols", std::move(protocols)},
                {"counts", Object{{"packages", c.packages},
                                  {"downloads", c.downloads},
                                  {"links", c.links},
                                  {"publishes", c.publishes},
                                  {"unlinks", c.unlinks},
                                  {"marks", c.marks},
                                  {"imports", c.imports},
                                  {"addressSaves", c.addressSaves}}}};
}

// ---------------------------------------------------------------------------
// FGIS

namespace {

// A card as FGIS shows it: a draft's "requisites" "dataStatus" is {"id":20}
// unless the stored card has its own.
Object MarkDraft(Object card) {
  // `card` is the caller's copy, so the stored draft keeps its own form. The requisites are copied
  // out, completed and put back; after SendDraft they carry status 21, which is left as it is.
  const Object* given = card.Get("requisites").AsObject();
  Object requisites = given ? *given : Object{};
  if (!requisites.Find("dataStatus")) requisites.Set("dataStatus", Object{{"id", 20}, {"name", "Черновик"}});
  card.Set("requisites", std::move(requisites));
  return card;
}

}  // namespace

struct FGISServer::State {
  mutable std::mutex mu;  // guards everything below
  Reply account;
  int accountHead = 401;
  // When set, this reply is sent as it is instead of the answer built from `registry`; the same
  // goes for `company`.
  std::optional<Reply> showcases;
  std::optional<Reply> company;
  // Kept as text, because handlers compare it with parts of the path and query as well as sending
  // it as a number.
  std::string registry{kShowcaseID};
  SendDateAt sendDateAt = SendDateAt::kTop;
  bool sendBare = false;
  std::map<int64_t, Object> drafts;
  int64_t nextDraft = 1;
  Array showcaseItems;
  std::vector<StoredFile> files;
  // Sent as raw text without being parsed, so SetStaff can supply any body at all. The same holds
  // for `equipments`.
  std::string staff = R"([{"id":101,"fio":"Иванова Анна Сергеевна","position":"инженер"},)"
                      R"({"id":102,"fio":"Петров Пётр Ильич","position":"руководитель"}])";
  std::string equipments = R"([{"id":201,"name":"Весы лабораторные","factoryNumber":"B-1.50"},)"
                           R"({"id":202,"name":"Термометр","factoryNumber":"T-7"}])";
  std::map<int64_t, Object> instruments;
  std::map<int64_t, Object> employees;
  std::map<int64_t, std::vector<Value>> absences;
  std::map<int64_t, Object> editCards;
  std::map<int64_t, std::vector<std::string>> cardChanges;
  // One counter for all edit cards, so rows added to different cards do not share an id.
  int64_t nextRowID = 700001;
  Array fiasObjects;
  Array fiasHouses;
  FGISCounts counts;
};

namespace {

// Card fields that hold a table of rows. SaveEditForm compares these row by row through ApplyBlock
// and the other fields as single values.
const char* const kBlocks[] = {"exploitationBlock", "metrologicalCharacteristics", "checkDocuments"};

// Applies the saved value of one block to the card; reports rows that were
// changed or dropped (new rows get fresh ids). Returns the documents added.
int ApplyBlock(Object& card, const std::string& field, const Value& saved, int64_t& nextRowID,
               std::vector<std::string>& changes) {
  const Array* rows = saved.AsArray();
  if (!rows) {
    // The block is left as it was; the wrong shape shows up in the recorded changes.
    changes.push_back("block " + field + " not a list");
    return 0;
  }
  // A copy that must outlive beforeByID, whose pointers go into its rows.
  Array before;
  if (const Value* data = Member(card.Get(field), "data"); data && data->AsArray()) before = *data->AsArray();
  std::map<std::string, const Object*> beforeByID;
  for (const Value& b : before) {
    if (const Object* o = b.AsObject()) beforeByID[TextOf(o->Get("id").Get("value"))] = o;
  }
  Array after;
  std::set<std::string> kept;
  int added = 0;
  for (size_t i = 0; i < rows->size(); ++i) {
    const Value& row = (*rows)[i];
    Object out;
    int64_t id = IDOf(row.Get("id"));
    // A row without a usable id counts as new and takes the next number. An added document is the
    // expected edit and is just counted; an added row in another block is noted as a change too.
    if (id <= 0) {
      id = nextRowID++;
      ++added;
      if (field != "checkDocuments") changes.push_back(field + " row " + std::to_string(i) + " added");
    }
    out.Set("id", Object{{"value", id}});
    if (const Object* cells = row.Get("value").AsObject()) {
      // Keeps just "value" of each cell, in the form the card stores, whatever else the form sent
      // along.
      for (const auto& c : *cells) out.Set(c.name, Object{{"value", c.value.Get("value")}});
    }
    const std::string key = std::to_string(id);
    if (auto it = beforeByID.find(key); it != beforeByID.end()) {
      kept.insert(key);
      for (const auto& m : *it->second) {
        if (m.name == "id") continue;
        // Goes through the cells of the old row, so each cell whose value differs gives its own
        // entry, such as "checkDocuments row 5 name". The id is skipped because it already served
        // as the key.
        if (m.value.Get("value") != out.Get(m.name).Get("value")) {
          changes.push_back(field + " row " + key + " " + m.name);
        }
      }
    }
    after.push_back(std::move(out));
  }
  for (const auto& [key, row] : beforeByID) {
    // Stored rows that the form did not send back are gone from the new list, and each is reported
    // here.
    if (!kept.contains(key)) changes.push_back(field + " row " + key + " dropped");
  }
  // Starts from the old block, so its members other than "data" survive the save.
  Object block = card.Get(field).AsObject() ? *card.Get(field).AsObject() : Object{};
  block.Set("data", std::move(after));
  card.Set(field, std::move(block));
  return field == "checkDocuments" ? added : 0;
}

}  // namespace

std::string FGISServer::DefaultCode() {
  // The constants go into the JSON text unescaped, so they must not contain quotes or backslashes.
  return "{\"key\":\"" + std::string(kToken) + "\",\"lk\":{\"id\":\"" + std::string(kAccountID) +
         "\",\"orgs\":[{\"id\":\"" + std::string(kOrgID) + "\",\"name\":\"" + std::string(kOrgName) +
         "\",\"documentNumber\":\"" + std::string(kRegNumber) + "\"}]}}";
}

namespace {

ServerOptions FGISServerOptions(const TestCA& ca, uint16_t port, std::vector<std::string> hosts) {
  ServerOptions options{.log_body_limit = std::size_t{1} << 20, .port = port};
  if (hosts.empty()) {
    options.ca = &ca;
  } else {
    // The loopback names are added to the given ones, so the certificate also fits a client that
    // connects by localhost or 127.0.0.1.
    hosts.insert(hosts.end(), {"localhost", "127.0.0.1"});
    options.certificate = ca.Issue({.hosts = std::move(hosts)});
  }
  return options;
}

using FGISState = FGISServer::State;

Reply GetAccount(FGISState& st, const RecordedRequest&) {
  std::lock_guard lock(st.mu);
  return st.account;
}

Reply HeadAccount(FGISState& st, const RecordedRequest&) {
  std::lock_guard lock(st.mu);
  // A status alone, without a body; 401 until SetAccountHead changes it.
  return Reply{.status = st.accountHead};
}

Reply RegistryShowcases(FGISState& st, const RecordedRequest&) {
  std::lock_guard lock(st.mu);
  if (st.showcases) return *st.showcases;
  // A registry text that is not a number is shown here as id 0.
  return JsonReply(200, Object{{"items", Array{Object{{"id", json::Number::FromText(st.registry).value_or(0)},
                                                      {"regNumber", std::string(FGISServer::kRegNumber)}}}},
                               {"total", 1}});
}

Reply CompanyCard(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  if (st.company) return *st.company;
  std::string id = r.path.substr(std::string_view("/api/v1/ral/common/companies/").size());
  // Just the configured registry id has a card; another id in the path gets 404.
  if (id != st.registry) return Reply::Json(404, "{\"error\":\"not found\"}");
  return JsonReply(
      200, Object{{"id", *json::Number::FromText(id)},
                  {"regNumber", std::string(FGISServer::kRegNumber)},
                  {"addresses",
                   Array{Object{{"id", FGISServer::kAddressID}, {"fullAddress", "г. Москва, ул. Лесная, д. 5"}},
                         Object{{"id", FGISServer::kAddressID + 1}, {"fullAddress", "г. Тверь, пр-т Мира, д. 12"}}}}});
}

Reply DraftShowcases(FGISState& st, const RecordedRequest& r) {
  Object query = ParsedObject(r.body);
  std::lock_guard lock(st.mu);
  const Value& number = query.Get("protocolNumber");
  const int64_t limit = IDOf(query.Get("limit"));
  // Items added by AddShowcaseItem come first and pass without the number filter; the drafts
  // follow in order of id.
  Array items = st.showcaseItems;
  for (const auto& [id, card] : st.drafts) {
    const Value& req = card.Get("requisites");
    // A sent draft is not listed. Its date is looked for in both places, because SendDraft writes
    // it where sendDateAt says.
    if (!TextOf(card.Get("sendDate")).empty() || !TextOf(req.Get("sendDate")).empty()) continue;
    if (!number.IsNull() && TextOf(req.Get("protocolNumber")) != TextOf(number)) continue;
    items.push_back(Object{{"id", id},
                           {"protocolNumber", req.Get("protocolNumber")},
                           {"protocolDate", req.Get("protocolDate")},
                           {"customerName", req.Get("customerName")}});
  }
  // Taken before the cut, so 5 matches with a limit of 2 give two items and a total of 5. A limit
  // of 0 or none leaves the list whole.
  const size_t total = items.size();
  if (limit > 0 && items.size() > static_cast<size_t>(limit)) items.resize(static_cast<size_t>(limit));
  return JsonReply(200, Object{{"items", std::move(items)}, {"total", total}});
}

// Every part of the form is kept; the answer is the id of the part "file".
Reply StoreFiles(FGISState& st, const std::vector<FormPart>& parts, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  std::string id;
  for (const FormPart& part : parts) {
    StoredFile f;
    // The number counts all stored parts, so ids run on from one upload to the next: the first
    // ends in 000000000001.
    f.id = "5f0c0de0-0000-4000-8000-" + fmt_id(st.files.size() + 1);
    f.field = part.name;
    f.fileName = part.fileName;
    f.contentType = part.contentType;
    // The length declared for the whole request, so each part of a form gets the same number,
    // unlike `received`.
    if (auto len = r.Header("Content-Length")) f.declaredLength = std::stoll(*len);
    f.received = part.size;
    f.sha256 = part.sha256;
    // A part over the limit gets no bytes at all rather than a cut piece; its size and hash are
    // still complete.
    if (part.size <= kKeptPartBytes) f.bytes = part.bytes;
    if (part.name == "file") id = f.id;
    st.files.push_back(std::move(f));
  }
  // The parts are already stored by now, so Files() shows them even for a refused upload.
  // counts.files rises for accepted ones alone.
  if (id.empty()) return Reply::Json(400, R"({"error":"нет файла"})");
  ++st.counts.files;
  return JsonReply(200, Object{{"id", id}});
}

Reply CreateDraft(FGISState& st, const RecordedRequest& r) {
  Object card = ParsedObject(r.body);
  std::lock_guard lock(st.mu);
  const int64_t id = st.nextDraft++;
  Object stored{{"id", id}};
  for (auto& m : card) {
    // An id sent by the client is dropped in favour of the one given here. The members are copied
    // rather than moved, as `card` is read again below for the protocol number.
    if (m.name != "id") stored.Set(m.name, m.value);
  }
  st.drafts[id] = std::move(stored);
  ++st.counts.creates;
  // DeleteDraft does not lower this, so it tells how many drafts were ever created for a number,
  // including deleted ones.
  ++st.counts.draftsPerNumber[TextOf(card.Get("requisites").Get("protocolNumber"))];
  return JsonReply(200, Object{{"id", id}});
}

constexpr std::string_view kProtocols = "/api/v1/rpi/common/protocols/";

Reply GetDraft(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  auto it = st.drafts.find(TailID(r.path, kProtocols));
  if (it == st.drafts.end()) return Reply::Json(404, R"({"error":"Запись не найдена"})");
  // The draft status is added to the reply alone; Draft() returns the card without it.
  return JsonReply(200, MarkDraft(it->second));
}

Reply DeleteDraft(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  // A second delete of the same id erases nothing and gets 404.
  if (st.drafts.erase(TailID(r.path, kProtocols)) == 0) return Reply::Json(404, R"({"error":"Запись не найдена"})");
  ++st.counts.deletes;
  return Reply::Json(200, R"({"ok":true})");
}

Reply SendDraft(FGISState& st, const RecordedRequest& r) {
  // The route takes any POST below the protocols path, so a request that does not end in "/send"
  // is turned away here, before the state is touched.
  if (!r.path.ends_with("/send")) return Reply::Json(404, R"({"error":"нет маршрута"})");
  std::lock_guard lock(st.mu);
  auto it = st.drafts.find(TailID(r.path, kProtocols));
  if (it == st.drafts.end()) return Reply::Json(404, R"({"error":"Запись не найдена"})");
  // A fixed date, so replies are the same on each run.
  const std::string date = "14.12.2026 10:00:00";
  Object requisites = it->second.Get("requisites").AsObject() ? *it->second.Get("requisites").AsObject() : Object{};
  requisites.Set("dataStatus", Object{{"id", 21}, {"name", "Опубликован"}});
  if (st.sendDateAt == SendDateAt::kRequisites) requisites.Set("sendDate", date);
  it->second.Set("requisites", std::move(requisites));
  if (st.sendDateAt == SendDateAt::kTop) it->second.Set("sendDate", date);
  ++st.counts.sends;
  // The draft is published and counted by now; this option shortens just the answer.
  if (st.sendBare) return Reply::Json(200, R"({"ok":true})");
  return JsonReply(200, it->second);
}

Reply StaffList(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  // The whole query must match, so an additional parameter gives 404 too.
  if (r.query != "id=" + st.registry) return Reply::Json(404, R"({"error":"нет лаборатории"})");
  return Reply::Json(200, st.staff);
}

Reply InstrumentList(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  // The route accepts any last segment, and this comparison admits the configured registry id
  // alone.
  if (r.path != "/development/api/equipments/protocol/" + st.registry) {
    return Reply::Json(404, R"({"error":"нет лаборатории"})");
  }
  return Reply::Json(200, st.equipments);
}

Reply InstrumentCard(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  auto it = st.instruments.find(TailID(r.path, "/development/equipments/details/"));
  if (it == st.instruments.end()) return Reply::Json(404, R"({"error":"нет карточки"})");
  return JsonReply(200, it->second);
}

Reply EmployeeCard(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  auto it = st.employees.find(TailID(r.path, "/development/employees/details/"));
  if (it == st.employees.end()) return Reply::Json(404, R"({"error":"нет сотрудника"})");
  return JsonReply(200, it->second);
}

Reply EmployeeAbsence(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  const int64_t id = TailID(r.path, "/development/employees/wizard/absence/");
  if (!st.employees.contains(id)) return Reply::Json(404, R"({"error":"нет сотрудника"})");
  // The list is empty even after SaveAbsence; saved absences are read through Absences().
  return JsonReply(200, Object{{"ok", true}, {"data", Object{{"employeeId", id}, {"absence", Array{}}}}});
}

Reply SaveAbsence(FGISState& st, const RecordedRequest& r) {
  // Parsed before the lock is taken: a broken form throws without having changed anything.
  Object form = FormJSON(r);
  std::lock_guard lock(st.mu);
  const int64_t id = TailID(r.path, "/development/employees/save/");
  if (!st.employees.contains(id)) return Reply::Json(404, R"({"error":"нет сотрудника"})");
  // Appended, so repeated saves for one employee stay visible in their order.
  st.absences[id].push_back(form.Get("absence"));
  ++st.counts.absences[id];
  ++st.counts.saves;
  return SaveSuccess();
}

Reply EditForm(FGISState& st, const RecordedRequest& r) {
  std::lock_guard lock(st.mu);
  auto it = st.editCards.find(TailID(r.path, "/development/equipments/edit/equipment/"));
  if (it == st.editCards.end()) return Reply::Json(404, R"({"error":"нет карточки"})");
  return JsonReply(200, Object{{"equipment", Object{{"data", Array{it->second}}}}});
}

// Applies the form's card to the edit card field by field; what it changed
// besides adding documents goes to the card's changes.
Reply SaveEditForm(FGISState& st, const RecordedRequest& r) {
  Object form = FormJSON(r);
  std::lock_guard lock(st.mu);
  const int64_t id = TailID(r.path, "/development/equipments/save/");
  auto it = st.editCards.find(id);
  if (it == st.editCards.end()) return Reply::Json(404, R"({"error":"нет карточки"})");
  const Array* items = form.Get("equipment").AsArray();
  // The form must carry exactly one card. Anything else is answered with status 200 and "error":
  // true, and the stored card stays unchanged.
  const Object* fields = items && items->size() == 1 ? (*items)[0].Get("value").AsObject() : nullptr;
  if (!fields) return Reply::Json(200, R"({"error":true,"ok":false,"data":{"status":"fail","caption":"Форма"}})");
  Object& card = it->second;
  // Entries add up over all saves of this card. The reference also creates an empty list for a
  // card saved without changes.
  std::vector<std::string>& changes = st.cardChanges[id];
  for (const auto& m : *fields) {
    if (m.name == "alias") continue;
    const Value& saved = m.value.Get("value");
    if (std::find(std::begin(kBlocks), std::end(kBlocks), m.name) != std::end(kBlocks)) {
      st.counts.documents[id] += ApplyBlock(card, m.name, saved, st.nextRowID, changes);
      continue;
    }
    Value value = saved;
    if ((m.name == "equipmentPhoto" || m.name == "scanCopyDocument") && saved.AsArray()) {
      // These two fields arrive as a list but are stored as a single value. The first entry is
      // taken, and an empty list becomes null, before the comparison below.
      value = saved.AsArray()->empty() ? Value() : saved.AsArray()->front();
    }
    Object cell = card.Get(m.name).AsObject() ? *card.Get(m.name).AsObject() : Object{};
    const Value& old = cell.Get("value");
    // "installPlace" is compared as text, so 5 and "5" are the same place; other fields must match
    // in type as well.
    const bool same = m.name == "installPlace" ? TextOf(old) == TextOf(value) : old == value;
    // Has to come before the Set below, since `old` refers to the value that Set replaces.
    if (!same) changes.push_back("field " + m.name);
    cell.Set("value", value);
    card.Set(m.name, std::move(cell));
  }
  ++st.counts.saves;
  return SaveSuccess();
}

Reply Country(FGISState&, const RecordedRequest&) {
  return Reply::Json(200, R"({"id":643,"code":"643","shortName":"РОССИЯ","fullName":"Российская Федерация"})");
}

// The FIAS address objects (or houses) that pass the query's filters.
Reply FiasSearch(FGISState& st, const RecordedRequest& r, bool houses) {
  Object query = ParsedObject(r.body);
  std::lock_guard lock(st.mu);
  const Array& rows = houses ? st.fiasHouses : st.fiasObjects;
  std::string search;
  // The search text comes from the first column alone. Without one, just the filters decide.
  if (const Array* columns = query.Get("columns").AsArray(); columns && !columns->empty()) {
    search = LowerASCII(TextOf(columns->front().Get("search")));
  }
  const int64_t limit = IDOf(query.Get("limit"));
  Array items;
  for (const Value& row : rows) {
    // Rows come in through AddFiasObject and AddFiasHouse, which take an Object, so the pointer is
    // not null.
    const Object& o = *row.AsObject();
    bool pass = true;
    for (const Value& f : query.Get("attrs").AsArray() ? *query.Get("attrs").AsArray() : Array{}) {
      // All filters must pass; one that is not an object is ignored.
      if (const Object* filter = f.AsObject(); filter && !PassesFilter(o, *filter)) pass = false;
    }
    if (pass && !search.empty()) {
      // Short and official name are joined by a space, so a search may run from one into the
      // other.
      pass = LowerASCII(TextOf(o.Get("shortname")) + " " + TextOf(o.Get("offname"))).find(search) != std::string::npos;
    }
    if (!pass) continue;
    // Checked before adding, so a limit of 2 stops at the third match. With a limit of 0 or none
    // all matches are returned.
    if (limit > 0 && items.size() >= static_cast<size_t>(limit)) break;
    items.push_back(row);
  }
  return JsonReply(200, Object{{"items", std::move(items)}});
}

Reply FiasObjects(FGISState& st, const RecordedRequest& r) { return FiasSearch(st, r, false); }
Reply FiasHouses(FGISState& st, const RecordedRequest& r) { return FiasSearch(st, r, true); }

// An FGIS route: METHOD "/path", where a trailing "*" matches any rest. Its
// fault key is "METHOD path" with the "*" read as "{id}", unless the row
// names another. A form route takes its multipart body as it streams in (a
// scan of hundreds of megabytes is counted and hashed, never held).
struct FGISRoute {
  using Plain = Reply (*)(FGISState&, const RecordedRequest&);
  using Form = Reply (*)(FGISState&, const std::vector<FormPart>&, const RecordedRequest&);
  std::string_view method;
  std::string_view path;
  // The type of the handler decides how the route is registered: a Form goes to StreamRoute, a
  // Plain to Route.
  std::variant<Plain, Form> handler;
  std::string_view key = {};

  std::string FaultKey() const {
    std::string k(key.empty() ? path : key);
    if (key.empty() && k.ends_with('*')) k.replace(k.size() - 1, 1, "{id}");
    return std::string(method) + " " + k;
  }
};

// Runs `apply` (the handler on the request) under the faults of a route.
using Served = std::function<Reply(std::function<Reply()> apply)>;

// The inner closure refers to the request by reference, so `serve` has to run it before this
// handler returns.
Handler PlainRoute(std::shared_ptr<FGISState> st, Served serve, FGISRoute::Plain handler) {
  return
      [st, serve, handler](const RecordedRequest& r) { return serve([st, handler, &r] { return handler(*st, r); }); };
}

// The form is read as it streams in; its parts are complete before any
// fault is taken.
BodyStreamFactory FormRoute(std::shared_ptr<FGISState> st, Served serve, FGISRoute::Form handler) {
  return [st, serve, handler](const RecordedRequest& head) {
    // One reader per request, shared by the two callbacks: `write` feeds it and `finish` takes its
    // parts. Parts throws for an incomplete form, so such a request uses up no fault.
    auto reader = std::make_shared<FormReader>(head.headers);
    return BodyStream{.write = [reader](std::string_view piece) { reader->Write(piece); },
                      .finish =
                          [st, serve, handler, reader](const RecordedRequest& r) {
                            std::vector<FormPart> parts = reader->Parts();
                            return serve([st, handler, parts, &r] { return handler(*st, parts, r); });
                          }};
  };
}

}  // namespace

FGISServer::FGISServer(const TestCA& ca, uint16_t port, std::vector<std::string> hosts)
    : state_(std::make_shared<State>()), server_(FGISServerOptions(ca, port, std::move(hosts))) {
  state_->account = Reply::Json(200, "{\"ok\":true,\"id\":\"" + std::string(kAccountID) + "\",\"orgs\":[{\"id\":\"" +
                                         std::string(kOrgID) + "\"}]}");
  static constexpr FGISRoute kRoutes[] = {
      {"GET", "lk/api/account", GetAccount},
      {"HEAD", "lk/api/account", HeadAccount},
      {"POST", "api/v1/ral/common/showcases/get", RegistryShowcases},
      {"GET", "api/v1/ral/common/companies/*", CompanyCard},
      {"POST", "api/v1/rpi/common/showcases/get", DraftShowcases},
      {"POST", "api/v1/storage/common/files", StoreFiles},
      {"POST", "api/v1/rpi/common/protocols", CreateDraft},
      {"GET", "api/v1/rpi/common/protocols/*", GetDraft},
      {"DELETE", "api/v1/rpi/common/protocols/*", DeleteDraft},
      {"POST", "api/v1/rpi/common/protocols/*", SendDraft, "api/v1/rpi/common/protocols/{id}/send"},
      {"GET", "development/api/employees/protocol/get", StaffList},
      {"GET", "development/api/equipments/protocol/*", InstrumentList},
      {"GET", "development/equipments/details/*", InstrumentCard},
      {"GET", "development/employees/details/*", EmployeeCard},
      {"GET", "development/employees/wizard/absence/*", EmployeeAbsence},
      {"POST", "development/employees/save/*", SaveAbsence},
      {"GET", "development/equipments/edit/equipment/*", EditForm},
      {"POST", "development/equipments/save/*", SaveEditForm},
      {"POST", "nsi/api/oksm/643/get", Country},
      {"POST", "nsi/api/fiasAddrobj/get", FiasObjects},
      {"POST", "nsi/api/fiasHouse/get", FiasHouses},
  };
  for (const FGISRoute& route : kRoutes) {
    // Every route answers under the faults of its key.
    auto serve = [this, key = route.FaultKey()](std::function<Reply()> apply) {
      // Faults are looked up by the one key of the route, captured by value because the table row
      // is not needed later.
      return detail::Serve(faults_, {key}, std::move(apply));
    };
    const std::string method(route.method);
    const std::string path = "/" + std::string(route.path);
    // The alternative held by the row picks streaming or plain registration; both get the same
    // `serve`.
    if (auto* form = std::get_if<FGISRoute::Form>(&route.handler)) {
      server_.StreamRoute(method, path, FormRoute(state_, serve, *form));
    } else {
      server_.Route(method, path, PlainRoute(state_, serve, std::get<FGISRoute::Plain>(route.handler)));
    }
  }
}

std::string FGISServer::Base() const { return server_.URL("/"); }

void FGISServer::SetAccount(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->account = std::move(reply);
}

void FGISServer::SetAccountHead(int status) {
  std::lock_guard lock(state_->mu);
  state_->accountHead = status;
}

void FGISServer::SetShowcases(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->showcases = std::move(reply);
}

void FGISServer::SetCompany(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->company = std::move(reply);
}

void FGISServer::SetRegistryID(std::string id) {
  std::lock_guard lock(state_->mu);
  // Changes the account's id in all places at once: the showcase answer, the company card, and the
  // checks on the staff and instrument lists.
  state_->registry = std::move(id);
}

void FGISServer::Route(std::string method, std::string route, Handler handler) {
  // Like LabServer::Route, this bypasses the faults. The slash is added here, so `route` is given
  // without one.
  server_.Route(std::move(method), "/" + route, std::move(handler));
}

void FGISServer::SetSendDateAt(SendDateAt where) {
  std::lock_guard lock(state_->mu);
  state_->sendDateAt = where;
}

void FGISServer::SetSendBare(bool bare) {
  std::lock_guard lock(state_->mu);
  state_->sendBare = bare;
}

void FGISServer::SetNextDraftID(int64_t id) {
  std::lock_guard lock(state_->mu);
  // Should lie above the ids in use, because a new draft replaces one stored under the same id.
  state_->nextDraft = id;
}

int64_t FGISServer::AddDraft(Object package) {
  std::lock_guard lock(state_->mu);
  // Takes its id from the counter CreateDraft uses, so the two cannot collide, but leaves the
  // counts alone: they tell what clients did.
  const int64_t id = state_->nextDraft++;
  package.Set("id", id);
  state_->drafts[id] = std::move(package);
  return id;
}

std::optional<Object> FGISServer::Draft(int64_t id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->drafts.find(id);
  if (it == state_->drafts.end()) return std::nullopt;
  return it->second;
}

void FGISServer::AddShowcaseItem(Value item) {
  std::lock_guard lock(state_->mu);
  state_->showcaseItems.push_back(std::move(item));
}

std::vector<StoredFile> FGISServer::Files() const {
  std::lock_guard lock(state_->mu);
  return state_->files;
}

void FGISServer::SetStaff(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->staff = std::move(body);
}

void FGISServer::SetEquipments(std::string body) {
  std::lock_guard lock(state_->mu);
  state_->equipments = std::move(body);
}

void FGISServer::SetInstrument(int64_t id, Object card) {
  std::lock_guard lock(state_->mu);
  state_->instruments[id] = std::move(card);
}

void FGISServer::AddEmployee(int64_t id, Object card) {
  std::lock_guard lock(state_->mu);
  // Also opens the absence routes for this id, which answer 404 for an unknown employee.
  state_->employees[id] = std::move(card);
}

std::vector<Value> FGISServer::Absences(int64_t id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->absences.find(id);
  return it == state_->absences.end() ? std::vector<Value>{} : it->second;
}

void FGISServer::SetEditCard(int64_t id, Object card) {
  std::lock_guard lock(state_->mu);
  // Replaces the card but keeps the changes recorded for this id by earlier saves.
  state_->editCards[id] = std::move(card);
}

std::optional<Object> FGISServer::EditCard(int64_t id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->editCards.find(id);
  if (it == state_->editCards.end()) return std::nullopt;
  return it->second;
}

// An empty list means that no save altered anything besides adding documents, or that no save took
// place.
std::vector<std::string> FGISServer::CardChanges(int64_t id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->cardChanges.find(id);
  return it == state_->cardChanges.end() ? std::vector<std::string>{} : it->second;
}

void FGISServer::AddFiasObject(Object row) {
  std::lock_guard lock(state_->mu);
  state_->fiasObjects.push_back(std::move(row));
}

void FGISServer::AddFiasHouse(Object row) {
  std::lock_guard lock(state_->mu);
  state_->fiasHouses.push_back(std::move(row));
}

FGISCounts FGISServer::Counts() const {
  std::lock_guard lock(state_->mu);
  return state_->counts;
}

Value FGISServer::StateJSON() const {
  std::lock_guard lock(state_->mu);
  Array drafts;
  for (const auto& [id, card] : state_->drafts) {
    // The same test for a sent draft as in DraftShowcases, so a draft shown here as sent is
    // missing from that list.
    const bool sent = !TextOf(card.Get("sendDate")).empty() || !TextOf(card.Get("requisites").Get("sendDate")).empty();
    drafts.push_back(Object{
        {"id", id}, {"protocolNumber", card.Get("requisites").Get("protocolNumber")}, {"sent", sent}, {"card", card}});
  }
  Array files;
  for (const auto& f : state_->files) {
    // File contents are left out; size and hash are enough to compare an upload with its source.
    files.push_back(Object{{"id", f.id},
                           {"field", f.field},
                           {"fileName", f.fileName},
                           {"contentType", f.contentType},
                           {"received", static_cast<int64_t>(f.received)},
                           {"sha256", f.sha256}});
  }
  const FGISCounts& c = state_->counts;
  Object perNumber;
  for (const auto& [number, n] : c.draftsPerNumber) perNumber.Set(number, n);
  return Object{{"drafts", std::move(drafts)},
                {"files", std::move(files)},
                {"counts", Object{{"creates", c.creates},
                                  {"deletes", c.deletes},
                                  {"sends", c.sends},
                                  {"saves", c.saves},
                                  {"files", c.files},
                                  {"draftsPerNumber", std::move(perNumber)}}}};
}

}  // namespace veltrin::fakes
