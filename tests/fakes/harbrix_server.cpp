/*
 * Plays the server side of a backup download in a test: it lists files, hashes them and hands them
 * out in ZIP packs, with replies that a test can distort. Each POST reaches Handle, which logs it,
 * takes a queued fault, checks the access code and lets Answer build the reply. A client opens a
 * session with getList, and later actions must carry its sid; getFiles and ack also need the
 * manifest hash that preparePack gave for that pack. The setters, the log and the session state
 * share one mutex, so tests may change the model while requests arrive.
 */
#include "fakes/harbrix_server.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "core/base64.hpp"
#include "core/json.hpp"
#include "zip/zip_builder.hpp"

namespace veltrin::fakes {

// Builds the setup key as base64(iv + base64(ciphertext)), with AES-256-CBC over a small JSON
// object. For a 50-byte JSON text, padding gives 64 cipher bytes, the inner Base64 has 88
// characters, and 16 + 88 = 104 bytes encode to 140 characters. The cipher reads 32 bytes straight
// from cipherKey, so the key must be at least that long. The random IV makes two calls with equal
// input give different keys.
std::string HarbrixSetupKey(std::string_view server, std::string_view code, std::string_view cipherKey) {
  std::string iv(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size()));
  json::Object fields{{"domain", json::Value(std::string(server))}, {"key", json::Value(std::string(code))}};
  const std::string plain = json::Encode(json::Value(std::move(fields)), {.escapeHTML = false});
  // CBC padding adds 1 to 16 bytes, so the 32 spare bytes are enough; the resize below cuts the
  // buffer to what was really written.
  std::string sealed(plain.size() + 32, '\0');
  int n = 0, m = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(cipherKey.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(sealed.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(sealed.data()) + n, &m);
  EVP_CIPHER_CTX_free(c);
  sealed.resize(static_cast<size_t>(n + m));
  return base64::Encode(iv + base64::Encode(sealed));
}

namespace {

std::string hexOf(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hexOf(d, sizeof d);
}

std::string jsonStr(std::string_view s, bool html = true) {
  std::string out;
  json::EncodeString(out, s, html);
  return out;
}

// A file with a diskPath is read from disk in full on each call; otherwise its in-memory content
// is the data.
std::string contentOf(const HarbrixFile& f) {
  if (f.diskPath.empty()) return f.content;
  std::ifstream in(f.diskPath, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An explicit size wins, even when it differs from the content's length; a negative size means
// "use the content".
int64_t sizeOf(const HarbrixFile& f) { return f.size >= 0 ? f.size : static_cast<int64_t>(f.content.size()); }

// The list as the server writes it: top-level entries, folders with their
// entries in "children".
struct ListNode {
  std::map<std::string, ListNode> folders;
  // Points into the vector given to ListJSON, so a node must not outlive that vector.
  std::vector<const HarbrixFile*> files;
};

// Writes the entries of one level without the surrounding brackets, which the caller adds. Folders
// come first in name order, then files in the order they were given. The prefix rebuilds a
// folder's full path, since a node knows its children only by their last name.
void writeNode(std::string& out, const ListNode& node, const std::string& prefix) {
  bool first = true;
  for (const auto& [name, child] : node.folders) {
    if (!first) out += ",";
    first = false;
    const std::string path = prefix + name;
    out += "{\"path\":" + jsonStr(path) + ",\"size\":0,\"mtime\":1700000000,\"is_dir\":true,\"children\":[";
    writeNode(out, child, path + "/");
    out += "]}";
  }
  for (const HarbrixFile* f : node.files) {
    if (!first) out += ",";
    first = false;
    out += "{\"path\":" + jsonStr(f->path) + ",\"size\":" + std::to_string(sizeOf(*f)) +
           ",\"mtime\":" + std::to_string(f->mtime) + ",\"is_dir\":false,\"children\":[]}";
  }
}

// Builds the folder tree from the file paths alone, so an empty folder can't appear. For
// "a/b/c.txt" the loop walks or creates "a", then "b" inside it, and stores the file there; the
// file keeps its full path in the output.
std::string ListJSON(const std::vector<HarbrixFile>& files) {
  ListNode root;
  for (const auto& f : files) {
    ListNode* node = &root;
    size_t start = 0;
    for (size_t slash; (slash = f.path.find('/', start)) != std::string::npos; start = slash + 1) {
      node = &node->folders[f.path.substr(start, slash - start)];
    }
    node->files.push_back(&f);
  }
  std::string out = "[";
  writeNode(out, root, "");
  return out + "]";
}

std::string randomSid() {
  static const char* alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 16; ++i) s += alnum[rd() % 62];
  return s;
}

// The members that open a successful receipt, without braces, so that callers can append their own
// members before closing the object.
std::string receiptHead(const std::string& sid) { return "\"ok\":true,\"syncV\":2,\"sid\":" + jsonStr(sid); }

// Returns the whole array, brackets included. The html flag goes to the string encoder and changes
// only how strings are escaped; the replies use true, the hashed form in ManifestJSON uses false.
std::string manifestMembers(const std::vector<HarbrixFile>& files, bool html) {
  std::string out = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (i) out += ",";
    out += "{\"path\":" + jsonStr(f.path, html) + ",\"size\":" + std::to_string(sizeOf(f)) +
           ",\"mtime\":" + std::to_string(f.mtime) + ",\"sha256\":" + jsonStr(f.sha256, html) + "}";
  }
  return out + "]";
}

// Appends the low `bytes` bytes of v, lowest first, as ZIP fields need: 0x04034b50 in 4 bytes
// becomes 50 4b 03 04. Higher bytes are dropped silently, so a value must fit its field.
void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A ZIP of stored entries whose data is read from the files on disk as the
// reply is sent, so that a pack of hundreds of megabytes is never built in
// memory (files of LoadFolder, each under 4 GiB).
Reply streamedPack(const std::vector<HarbrixFile>& files) {
  // One stretch of the archive, either literal text or a file on disk. An empty path marks text,
  // so every file here needs a diskPath.
  struct segment {
    std::string text;  // header bytes, or
    std::string path;  // a file's content
    uint64_t size = 0;
  };
  // Shared with the body_source closure, which runs after this function has returned.
  auto segs = std::make_shared<std::vector<segment>>();
  std::string dir;
  // Where the next local header starts. For file "a" of 5 bytes and "b" of 3, the headers take 30
  // + 1 bytes each, so "b" starts at 31 + 5 = 36 and the directory at 36 + 31 + 3 = 70.
  uint64_t offset = 0;
  for (const auto& f : files) {
    const uint64_t size = static_cast<uint64_t>(sizeOf(f));
    std::string h;
    le(h, 0x04034b50, 4);
    le(h, 20, 2);
    le(h, 0, 2);
    le(h, 0, 2);  // stored
    le(h, 0, 4);  // time and date
    // The CRC and sizes stand ahead of the data, so they must be known before the file is read for
    // sending; LoadFolder works them out.
    le(h, f.crc, 4);
    le(h, size, 4);
    le(h, size, 4);
    le(h, f.path.size(), 2);
    le(h, 0, 2);
    h += f.path;
    le(dir, 0x02014b50, 4);
    le(dir, 20, 2);
    le(dir, 20, 2);
    le(dir, 0, 2);
    le(dir, 0, 2);
    le(dir, 0, 4);
    le(dir, f.crc, 4);
    le(dir, size, 4);
    le(dir, size, 4);
    le(dir, f.path.size(), 2);
    le(dir, 0, 2);
    le(dir, 0, 2);
    le(dir, 0, 2);
    le(dir, 0, 2);
    le(dir, 0, 4);
    // Must be written before offset moves on, because the directory entry points to this file's
    // own local header.
    le(dir, offset, 4);
    dir += f.path;
    // Has to come before h is moved into its segment, as it still needs the header's length.
    offset += h.size() + size;
    segs->push_back({std::move(h), "", 0});
    segs->push_back({"", f.diskPath, size});
  }
  std::string end;
  le(end, 0x06054b50, 4);
  le(end, 0, 4);
  // The file count is held in 2 bytes, so a pack can list at most 65535 files.
  le(end, files.size(), 2);
  le(end, files.size(), 2);
  le(end, dir.size(), 4);
  le(end, offset, 4);
  le(end, 0, 2);
  const uint64_t total = offset + dir.size() + end.size();
  segs->push_back({dir + end, "", 0});
  Reply r{.headers = {{"Content-Type", "application/zip"}}};
  r.body_length = total;
  // Returns up to max bytes from position at, crossing segments as needed. With the files "a" and
  // "b" above, at = 33 and max = 10 skip the 31-byte header, take 3 bytes of "a" from its offset
  // 2, then 7 bytes of the next header.
  r.body_source = [segs](uint64_t at, size_t max) {
    std::string out;
    uint64_t start = 0;
    for (const auto& s : *segs) {
      const uint64_t len = s.path.empty() ? s.text.size() : s.size;
      if (at < start + len && out.size() < max) {
        const uint64_t from = at - start;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - from, max - out.size()));
        if (s.path.empty()) {
          out.append(s.text, static_cast<size_t>(from), n);
        } else {
          std::string buf(n, '\0');
          // Opened and closed for each piece, so no descriptor stays open between calls, and pread
          // needs no shared file position.
          const int fd = ::open(s.path.c_str(), O_RDONLY | O_CLOEXEC);
          const ssize_t got = fd >= 0 ? ::pread(fd, buf.data(), n, static_cast<off_t>(from)) : -1;
          if (fd >= 0) ::close(fd);
          buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
          out += buf;
        }
        at += n;
      }
      start += len;
    }
    return out;
  };
  return r;
}

}  // namespace

HarbrixServer::HarbrixServer(const TestCA& ca, std::string accessCode)
    : code_(std::move(accessCode)), server_(ServerOptions{.ca = &ca}), sid_(randomSid()) {
  // The handler captures this, so the object must stay at the same address while the server runs.
  server_.Route("POST", std::string(kPath), [this](const RecordedRequest& r) { return Handle(r); });
}

std::string HarbrixServer::Address() const { return "127.0.0.1:" + std::to_string(server_.port()); }

// Fills in a missing size and hash before taking the lock, so that hashing doesn't hold up
// requests. A sha256 already set is kept, which lets a test announce a hash that doesn't match the
// content.
void HarbrixServer::SetFiles(std::vector<HarbrixFile> files) {
  for (auto& f : files) {
    if (f.size < 0 && f.diskPath.empty()) f.size = static_cast<int64_t>(f.content.size());
    if (f.sha256.empty()) f.sha256 = sha256Hex(contentOf(f));
  }
  std::lock_guard lock(mu_);
  files_ = std::move(files);
  // The index holds positions in files_. Lookup rebuilds it only when the sizes differ, so a new
  // list of the same length would otherwise be searched through old positions.
  index_.clear();
}

// Replaces the file list with the regular files under dir, their paths relative to it and with
// forward slashes. Each file is read once in full for its SHA-256 and CRC, but only its diskPath
// is kept, so the contents don't pile up in memory.
void HarbrixServer::LoadFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::vector<HarbrixFile> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    HarbrixFile f;
    f.path = fs::relative(e.path(), dir).generic_string();
    f.diskPath = e.path().string();
    f.size = static_cast<int64_t>(e.file_size());
    struct stat st {};
    if (::stat(f.diskPath.c_str(), &st) == 0) f.mtime = st.st_mtim.tv_sec;
    const std::string content = contentOf(f);
    f.sha256 = sha256Hex(content);
    f.crc = static_cast<uint32_t>(::crc32_z(0, reinterpret_cast<const Bytef*>(content.data()), content.size()));
    files.push_back(std::move(f));
  }
  // Directory iteration has no fixed order; sorting by path makes the list the same on each run.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::lock_guard lock(mu_);
  files_ = std::move(files);
  index_.clear();
}

// These bytes go into backup.json as they are, so they need not be valid JSON; nullopt brings back
// the list made from the files.
void HarbrixServer::SetListBytes(std::optional<std::string> raw) {
  std::lock_guard lock(mu_);
  listBytes_ = std::move(raw);
}
void HarbrixServer::SetFileHashes(bool on) {
  std::lock_guard lock(mu_);
  fileHashes_ = on;
}
// The raw JSON is pasted in as the "databaseBackup" value of the checkList and finish replies;
// nullopt leaves that member out.
void HarbrixServer::SetDatabaseBackup(std::optional<std::string> rawJSON) {
  std::lock_guard lock(mu_);
  dump_ = std::move(rawJSON);
}
// Number of checkList replies that say "finish":false before one says true: with 2, the answers
// are false, false, true. Each getList starts the count again.
void HarbrixServer::SetListPolls(int n) {
  std::lock_guard lock(mu_);
  polls_ = pollsLeft_ = n;
}
// Raw JSON sent in place of the true echo of forceFreshDump; nullopt restores the echo.
void HarbrixServer::SetForceFreshDumpEcho(std::optional<std::string> rawJSON) {
  std::lock_guard lock(mu_);
  freshEcho_ = std::move(rawJSON);
}
// Takes effect at the next getList, which copies sid_ into the session; a running session keeps
// its old id.
void HarbrixServer::SetSid(std::string sid) {
  std::lock_guard lock(mu_);
  sid_ = std::move(sid);
}
void HarbrixServer::SetPackEdit(PackEdit edit) {
  std::lock_guard lock(mu_);
  edit_ = edit;
}

void HarbrixServer::SetStoredPacks(bool on) {
  std::lock_guard lock(mu_);
  storedPacks_ = on;
}

// Faults are kept per action and used up first in, first out, one per request. A request whose
// body has no readable "action" looks under the empty string.
void HarbrixServer::Queue(std::string action, HarbrixFault fault) {
  std::lock_guard lock(mu_);
  faults_[std::move(action)].push_back(std::move(fault));
}

HarbrixFault HarbrixServer::Status(int code) { return HarbrixFault{.reply = Reply::Json(code, "{\"ok\":false}")}; }
HarbrixFault HarbrixServer::Body(std::string json) { return HarbrixFault{.reply = Reply::Json(200, std::move(json))}; }
HarbrixFault HarbrixServer::Drop() { return HarbrixFault{.drop = true}; }
HarbrixFault HarbrixServer::Delay(std::chrono::milliseconds d) { return HarbrixFault{.delay = d}; }
HarbrixFault HarbrixServer::Raw(Reply reply) { return HarbrixFault{.reply = std::move(reply)}; }

std::vector<HarbrixRequest> HarbrixServer::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

// Goes through Log(), which takes the lock and returns a copy, so it must not lock the mutex
// itself.
std::vector<std::string> HarbrixServer::Actions() const {
  std::vector<std::string> out;
  for (const auto& r : Log()) out.push_back(r.action);
  return out;
}

std::string HarbrixServer::PlanDigest() const {
  std::lock_guard lock(mu_);
  return planDigest_;
}

std::map<int64_t, std::string> HarbrixServer::ManifestHashes() const {
  std::lock_guard lock(mu_);
  return manifestHashes_;
}

// Works out the digest from the packs prepared so far: their item lists are joined with commas
// inside one pair of brackets and hashed. The plan action only stores what the client claimed, so
// a test can compare this with PlanDigest(). A pack without files is skipped, as it would leave a
// stray comma.
std::string HarbrixServer::ComputedPlanDigest() const {
  std::lock_guard lock(mu_);
  std::string text = "[";
  for (const auto& [pack, items] : packItems_) {
    if (items.empty()) continue;
    if (text.size() > 1) text += ",";
    text += items;
  }
  return sha256Hex(text + "]");
}

// The exact text whose SHA-256 is the manifest hash, with "a/b.txt" written as "a\/b.txt".
// Replacing across the finished text is enough, because a slash can occur only inside its strings.
// It differs from the "files" array in the replies, so hashing those reply bytes gives another
// value.
std::string HarbrixServer::ManifestJSON(const std::vector<HarbrixFile>& files) {
  std::string text = manifestMembers(files, false);
  std::string out;
  for (char c : text) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

// Resolves the request's "items" to copies of the files, in the order asked. The caller must hold
// the mutex, since this reads files_ and may rebuild index_. A missing array or the first unknown
// path sets ok to false, and the result is then incomplete; an empty array is valid and gives no
// files.
std::vector<HarbrixFile> HarbrixServer::Lookup(const std::string& body, bool& ok) const {
  std::vector<HarbrixFile> out;
  ok = true;
  auto v = json::Parse(body);
  const json::Array* items = nullptr;
  if (v && v->AsObject()) {
    if (const json::Value* it = v->AsObject()->Find("items")) items = it->AsArray();
  }
  if (!items) {
    ok = false;
    return out;
  }
  for (const auto& item : *items) {
    const json::Object* o = item.AsObject();
    const json::Value* p = o ? o->Find("path") : nullptr;
    const std::string* path = p ? p->AsString() : nullptr;
    // Built on first use after the file list changed; of two equal paths, emplace keeps the first.
    if (index_.size() != files_.size()) {
      index_.clear();
      for (size_t i = 0; i < files_.size(); ++i) index_.emplace(files_[i].path, i);
    }
    auto hit = path ? index_.find(*path) : index_.end();
    if (hit == index_.end()) {
      ok = false;
      return out;
    }
    out.push_back(files_[hit->second]);
  }
  return out;
}

// Runs one request through logging, faults and the model. A body that isn't a JSON object is still
// logged, with an empty action and sid.
Reply HarbrixServer::Handle(const RecordedRequest& r) {
  std::string action, sid;
  if (auto v = json::Parse(r.body); v && v->AsObject()) {
    if (const json::Value* a = v->AsObject()->Find("action"); a && a->AsString()) action = *a->AsString();
    if (const json::Value* s = v->AsObject()->Find("sid"); s && s->AsString()) sid = *s->AsString();
  }
  std::optional<HarbrixFault> fault;
  {
    // Held only for the log and the fault queue; Answer locks the same mutex again, so it must be
    // released before that call.
    std::lock_guard lock(mu_);
    log_.push_back({action, sid, r.body, r.headers});
    auto it = faults_.find(action);
    if (it != faults_.end() && !it->second.empty()) {
      fault = std::move(it->second.front());
      it->second.erase(it->second.begin());
    }
  }
  // Comes after logging and taking the fault, so a request with a wrong access code is recorded
  // and uses up a queued fault too.
  if (r.Header("Access-Code") != code_) return Reply::Json(403, "{\"ok\":false}");
  // A ready-made reply skips the model altogether: no state changes, and the fault's delay, drop
  // and edit have no effect.
  if (fault && fault->reply) return *fault->reply;
  Reply reply = Answer(action, r.body);
  if (fault) {
    // Answer has already run, so its changes stay although the client gets no reply. A dropped
    // ack, for example, is still counted in the finish totals.
    if (fault->drop) reply = Reply{.fault = Fault::kCloseBeforeReply};
    reply.delay = fault->delay;
    if (fault->edit) fault->edit(reply);
  }
  return reply;
}

// Answers one action from the model, under the lock for the whole call. Protocol refusals differ
// in form: 400 for an unreadable body or unknown action, 409 for a wrong session or manifest hash,
// and 200 with "ok":false when files can't be looked up.
Reply HarbrixServer::Answer(const std::string& action, const std::string& body) {
  auto parsed = json::Parse(body);
  const json::Object* req = parsed && parsed->AsObject() ? parsed->AsObject() : nullptr;
  if (!req) return Reply::Json(400, "{\"ok\":false}");
  auto str = [&](std::string_view k) -> std::string {
    const json::Value* v = req->Find(k);
    return v && v->AsString() ? *v->AsString() : std::string();
  };
  // A missing, non-numeric or non-integer value counts as 0, so a request without "pack" means
  // pack 0.
  auto num = [&](std::string_view k) -> int64_t {
    const json::Value* v = req->Find(k);
    const json::Number* n = v ? v->AsNumber() : nullptr;
    auto i = n ? n->Int64() : std::nullopt;
    return i.value_or(0);
  };

  std::lock_guard lock(mu_);
  // Answered before the session test, with an empty sid, so it works without a getList.
  if (action == "check") return Reply::Json(200, "{" + receiptHead("") + "}");
  if (action == "getList") {
    // Opens the session: the sid is fixed here, and the poll count and ack totals start afresh.
    session_ = sid_;
    pollsLeft_ = polls_;
    ackedPacks_ = ackedFiles_ = 0;
    const json::Value* fresh = req->Find("forceFreshDump");
    const bool demanded = fresh && fresh->AsBool() && *fresh->AsBool();
    std::string echo = freshEcho_.value_or(demanded ? "true" : "false");
    return Reply::Json(200, "{" + receiptHead(session_) + ",\"fileHashes\":" + (fileHashes_ ? "true" : "false") +
                                ",\"forceFreshDump\":" + echo + "}");
  }
  // The empty test matters before the first getList: session_ and a missing sid would both be
  // empty and so compare equal.
  if (str("sid") != session_ || session_.empty()) return Reply::Json(409, "{\"ok\":false}");
  const std::string dump = dump_ ? ",\"databaseBackup\":" + *dump_ : "";
  if (action == "checkList") {
    bool finished = pollsLeft_ <= 0;
    if (!finished) --pollsLeft_;
    return Reply::Json(200, "{" + receiptHead(session_) + ",\"finish\":" + (finished ? "true" : "false") + dump + "}");
  }
  if (action == "getListFile") {
    std::string list;
    if (listBytes_) {
      list = *listBytes_;
    } else {
      list = ListJSON(files_);
    }
    zip::testing::ZipBuilder b;
    b.add("backup.json", list, zip::kZipDeflated);
    return Reply{.headers = {{"Content-Type", "application/zip"}}, .body = b.build()};
  }
  if (action == "getFileHashes") {
    if (!fileHashes_) return Reply::Json(200, "{\"ok\":false}");
    bool ok = false;
    auto files = Lookup(body, ok);
    if (!ok) return Reply::Json(200, "{\"ok\":false}");
    return Reply::Json(200, "{" + receiptHead(session_) + ",\"files\":" + manifestMembers(files, true) + "}");
  }
  if (action == "plan") {
    // The digest and the two counts are echoed, not checked against the packs prepared later.
    planDigest_ = str("digest");
    return Reply::Json(200, "{" + receiptHead(session_) + ",\"digest\":" + jsonStr(planDigest_) + ",\"batches\":" +
                                std::to_string(num("batches")) + ",\"files\":" + std::to_string(num("files")) + "}");
  }
  if (action == "preparePack") {
    bool ok = false;
    auto files = Lookup(body, ok);
    if (!ok) return Reply::Json(200, "{\"ok\":false}");
    const int64_t pack = num("pack");
    std::string hash = sha256Hex(ManifestJSON(files));
    // Keeps copies, so later file changes don't alter a prepared pack; preparing the same number
    // again replaces it.
    packs_[pack] = files;
    {
      // The items leave out sha256 and the outer brackets, so that ComputedPlanDigest can join
      // several packs into one array. Slashes are escaped in the same way as in ManifestJSON.
      std::string items;
      for (size_t i = 0; i < files.size(); ++i) {
        if (i) items += ",";
        items += "{\"path\":" + jsonStr(files[i].path, false) + ",\"size\":" + std::to_string(sizeOf(files[i])) +
                 ",\"mtime\":" + std::to_string(files[i].mtime) + "}";
      }
      std::string escaped;
      for (char c : items) {
        if (c == '/') escaped += '\\';
        escaped += c;
      }
      packItems_[pack] = escaped;
    }
    manifestHashes_[pack] = hash;
    return Reply::Json(200, "{" + receiptHead(session_) + ",\"pack\":" + std::to_string(pack) + ",\"manifestHash\":" +
                                jsonStr(hash) + ",\"files\":" + manifestMembers(files, true) + "}");
  }
  if (action == "getFiles") {
    const int64_t pack = num("pack");
    auto it = packs_.find(pack);
    // preparePack writes both maps for a pack, so once packs_ has the number, the hash lookup
    // finds an existing entry.
    if (it == packs_.end() || manifestHashes_[pack] != str("manifestHash")) return Reply::Json(409, "{\"ok\":false}");
    std::vector<HarbrixFile> files = it->second;
    // Streaming sends files untouched and uncompressed, so it needs stored mode, no edit and all
    // content on disk; other packs are built in memory below.
    if (storedPacks_ && edit_ == PackEdit::kNone &&
        std::all_of(files.begin(), files.end(), [](const auto& f) { return !f.diskPath.empty(); })) {
      return streamedPack(files);
    }
    // Removes the last file from the local copy only; packs_ keeps the full list, so ack still
    // counts it.
    if (edit_ == PackEdit::kMissing && !files.empty()) files.pop_back();
    zip::testing::ZipBuilder b;
    for (size_t i = 0; i < files.size(); ++i) {
      std::string name = files[i].path;
      std::string content = contentOf(files[i]);
      // Swaps the case of the first entry's name, so "Data/a.txt" becomes "dATA/A.TXT".
      if (i == 0 && edit_ == PackEdit::kCaseChanged) {
        for (auto& c : name)
          c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
      }
      // Flips the lowest bit of the first byte: the length stays the same, but a sha256 computed
      // from the real content no longer matches. An empty first file is left as it is.
      if (i == 0 && edit_ == PackEdit::kChangedByte && !content.empty()) content[0] = static_cast<char>(content[0] ^ 1);
      b.add(name, content, storedPacks_ ? zip::kZipStored : zip::kZipDeflated);
    }
    if (edit_ == PackEdit::kExtra) b.add("extra.bin", "extra");
    if (edit_ == PackEdit::kFolder) b.folder("folder/");
    return Reply{.headers = {{"Content-Type", "application/zip"}}, .body = b.build()};
  }
  if (action == "ack") {
    const int64_t pack = num("pack");
    auto it = packs_.find(pack);
    if (it == packs_.end() || manifestHashes_[pack] != str("manifestHash")) return Reply::Json(409, "{\"ok\":false}");
    // Counted per accepted ack, so acknowledging the same pack twice adds its files twice.
    ++ackedPacks_;
    ackedFiles_ += static_cast<int64_t>(it->second.size());
    return Reply::Json(200, "{" + receiptHead(session_) + ",\"pack\":" + std::to_string(pack) +
                                ",\"manifestHash\":" + jsonStr(manifestHashes_[pack]) + "}");
  }
  if (action == "finish") {
    // The totals come from the acks since the last getList, not from the numbers the client gave
    // in plan.
    return Reply::Json(200, "{" + receiptHead(session_) +
                                ",\"status\":\"ok\",\"verifiedBatches\":" + std::to_string(ackedPacks_) +
                                ",\"verifiedFiles\":" + std::to_string(ackedFiles_) + dump + "}");
  }
  return Reply::Json(400, "{\"ok\":false}");
}

}  // namespace veltrin::fakes
