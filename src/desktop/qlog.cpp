/*
 * Writes the desktop journal to an encrypted .qlog file and opens such a file for viewing. Export
 * copies the journal under mu_, turns each record into one JSON line, seals the lines with
 * AES-256-GCM under a key derived for that file, and moves a finished temporary file into place.
 * Import runs the same steps backwards, checks each record and keeps the result in archive_, which
 * GetArchiveExchanges reads and CloseArchive drops. A file is the header (magic, version byte,
 * salt), then the nonce, the ciphertext and the tag. Dialogs, encryption and file access run
 * without mu_ held.
 */
#include "desktop/qlog.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/random.hpp"
#include "desktop/journal.hpp"
#include "exchange/staff_issues.hpp"

namespace veltrin::quillon {

namespace {

constexpr char kNoDialog[] = "Выбор файла недоступен";
constexpr char kExtensionTaken[] = "Файл с расширением .qlog уже существует или недоступен. Выберите другое имя";
constexpr char kJournalEmpty[] = "Журнал пока пуст";
constexpr char kTooManyEntries[] = "Слишком много записей для одного файла журнала";
constexpr char kTooLarge[] = "Журнал превышает 64 МиБ";
constexpr char kNotInArchive[] = "Запись недоступна в открытом архиве";
constexpr char kBadKeyMaterial[] = "Недоступен ключ файла журнала";

// The explicit length keeps the trailing NUL in the magic; built from the literal alone, the view
// would stop after four characters.
constexpr std::string_view kMagic("QLOG\0", 5);
constexpr char kVersion = 0x01;
constexpr size_t kSaltSize = 32;
// Equals OpenSSL's default GCM nonce length, so Seal and Open never set one; another size would
// need an explicit call for it.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Lets unique_ptr release the OpenSSL context on each return path.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The text after the last "/" or "\".
std::string_view baseName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Accepts an exchange from a file only if it carries no plain request body and either marks its
// content as omitted or holds a request with the sealed prefix. One that fails this makes
// decodeArchive refuse the whole file.
bool validExchange(const FGISExchange& x) {
  if (!x.RequestBody.empty()) return false;
  return x.Omitted != 0 || x.SealedRequest.starts_with(kSealedRequestPrefix);
}

}  // namespace

// Returns nonce, ciphertext and tag in one string. GCM adds no padding, so 100 bytes of plain text
// give 12 + 100 + 16 = 128. The key must already hold 32 bytes, as archiveCipher leaves it.
std::string archiveAEAD::Seal(std::string_view plain, std::string_view aad) const {
  std::string out = random::Bytes(kNonceSize);
  out.resize(kNonceSize + plain.size() + kTagSize);
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order is fixed: key and nonce first, then `aad` (passed with a null output), then the
  // text, and the tag only after the final call. The nonce is read from the start of `out`, where
  // it also stays as part of the result.
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(out)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonceSize, &len, bytes(plain), int(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), bytes(out) + kNonceSize + plain.size()) == 1;
  if (!ok) std::abort();  // AES-GCM with a valid key cannot fail short of memory
  return out;
}

std::optional<std::string> archiveAEAD::Open(std::string_view sealed, std::string_view aad) const {
  // Without this check the subtraction below would wrap around for short input. Exactly 28 bytes
  // pass and stand for an empty text.
  if (sealed.size() < kNonceSize + kTagSize) return std::nullopt;
  const size_t n = sealed.size() - kNonceSize - kTagSize;
  std::string plain(n, '\0');
  std::string tag(sealed.substr(kNonceSize + n));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The final call compares the tag, so `plain` holds unverified bytes until it succeeds and is
  // returned only after that. A wrong key, a changed `aad` and a changed ciphertext all end as
  // nullopt.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(sealed)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &len, bytes(sealed) + kNonceSize, int(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + len, &len) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

// Derives the file's key with HKDF-SHA256 from the key material and the salt in the header. The 64
// hex digits go in as text, not decoded to 32 bytes, so the same digits in another letter case
// give another key.
Result<archiveAEAD> archiveCipher(std::string_view header, std::string_view keyMaterial) {
  if (header.size() < 6 || keyMaterial.size() != 64 ||
      !std::all_of(keyMaterial.begin(), keyMaterial.end(), [](char c) { return std::isxdigit((unsigned char)c); })) {
    return Fail(kBadKeyMaterial);
  }
  // Skips the five magic bytes and the version byte; the rest of the header is the salt.
  const std::string_view salt = header.substr(6);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Fail(kBadKeyMaterial);
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  // The context holds its own reference to the algorithm, so this one can go before the context is
  // checked.
  EVP_KDF_free(kdf);
  if (!ctx) return Fail(kBadKeyMaterial);
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers and does not copy what they point to, so these buffers
  // must live until the derive call returns.
  std::string material(keyMaterial), saltCopy(salt), info(kArchiveInfo);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, material.data(), material.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, saltCopy.data(), saltCopy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  archiveAEAD cipher;
  cipher.key.resize(32);
  if (EVP_KDF_derive(ctx.get(), bytes(cipher.key), cipher.key.size(), params) != 1) return Fail(kBadKeyMaterial);
  return cipher;
}

Result<std::string> encodeArchive(const std::vector<archiveRecord>& records, std::string_view keyMaterial) {
  std::string header(kMagic);
  header += kVersion;
  // A new salt for each export gives each file its own key, even with the same key material.
  header += random::Bytes(kSaltSize);
  auto cipher = archiveCipher(header, keyMaterial);
  if (!cipher) return Fail(cipher.error());
  std::string body;
  for (const auto& record : records) {
    auto line = json::Marshal(record, json::EncodeOptions{.escapeHTML = false});
    if (!line) return Fail(line.error());
    body += *line;
    body += '\n';
    // Counts the header, nonce and tag too, so the limit is that of the finished file, the same
    // one decodeArchive applies. Checking after each record stops an oversized export before the
    // rest is encoded.
    if (kArchiveHeaderSize + kNonceSize + kTagSize + body.size() > kMaxArchiveFile) return Fail(kTooLarge);
  }
  // The header is not encrypted but is authenticated as `aad`; decodeArchive must pass the same
  // bytes, or the tag does not match.
  return header + cipher->Seal(body, header);
}

// Limits the tokens of a line before the JSON decoder sees it. For {"a":1} the reads are the
// brace, "a", 1, the closing brace and the end: five.
bool boundedArchiveRecord(std::string_view line) {
  // Token by token as a streaming reader takes them: the end must come
  // within kMaxArchiveLineTokens reads, so at most 511 tokens. Separators
  // are not tokens; whether the tokens form valid JSON is left to the
  // decoder that follows.
  int reads = 0;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    while (i < line.size() && (space(line[i]) || line[i] == ',' || line[i] == ':')) ++i;
    if (++reads > kMaxArchiveLineTokens) return false;
    if (i == line.size()) return true;  // this read met the end
    char c = line[i];
    if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++i;
    } else if (c == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string. A
      // backslash in last place carries `i` past the end, which is why the check below uses >=.
      ++i;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      if (i >= line.size()) return false;  // unterminated string
      ++i;
    } else {
      // Takes a number or a bare word up to the next separator, bracket or quote. The first
      // character is none of these here, so each pass moves forward and the outer loop ends.
      while (i < line.size() && !space(line[i]) &&
             std::string_view("{}[]\",:").find(line[i]) == std::string_view::npos) {
        ++i;
      }
    }
  }
}

// All or nothing: one bad record refuses the whole file. Damage, a wrong key and an empty body
// give the same error; an unknown version and unusable key material have their own.
Result<journalArchive> decodeArchive(std::string_view file, std::string_view keyMaterial) {
  if (file.size() < kArchiveHeaderSize || file.size() > kMaxArchiveFile || file.substr(0, 5) != kMagic) {
    return Fail(kArchiveDamaged);
  }
  if (file[5] != kVersion) return Fail(kArchiveVersion);
  const std::string_view header = file.substr(0, kArchiveHeaderSize);
  auto cipher = archiveCipher(header, keyMaterial);
  if (!cipher) return Fail(cipher.error());
  auto body = cipher->Open(file.substr(kArchiveHeaderSize), header);
  if (!body || body->empty()) return Fail(kArchiveDamaged);

  journalArchive out;
  std::string_view rest = *body;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // The last line may lack its newline; substr then takes everything left, and the loop ends.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (out.view.Journal.size() >= kMaxArchiveRecords) return Fail(kArchiveDamaged);
    if (!boundedArchiveRecord(line)) return Fail(kArchiveDamaged);
    archiveRecord record;
    if (!json::Unmarshal(line, record, json::kLenient)) return Fail(kArchiveDamaged);
    // Exchanges are looked up by entry ID, so an empty or repeated ID would leave some of them out
    // of reach.
    if (record.Entry.ID.empty() || record.Exchanges.size() > kMaxArchiveExchanges ||
        out.exchanges.contains(record.Entry.ID) ||
        !std::all_of(record.Exchanges.begin(), record.Exchanges.end(), validExchange)) {
      return Fail(kArchiveDamaged);
    }
    // Built again from the text, because snapshotJournal clears this field before export.
    record.Entry.StaffIssues = parseStaffIssues(record.Entry.Text);
    // Must come before the entry is moved into the journal, since it still reads the entry's ID.
    out.exchanges.emplace(record.Entry.ID, std::move(record.Exchanges));
    out.view.Journal.push_back(std::move(record.Entry));
  }
  if (out.view.Journal.empty()) return Fail(kArchiveDamaged);
  return out;
}

std::string defaultArchiveName(const Moment& local) {
  auto f = local.Civil();
  return fmt::format("Veltrin-Quillon-{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.qlog", f.year, f.month, f.day, f.hour,
                     f.minute, f.second);
}

// Adds the extension unless the name has it in any letter case: "a.QLOG" stays, "a.txt" becomes
// "a.txt.qlog". Only the last path component is searched, so a dot in a directory name does not
// count.
std::string archivePath(std::string_view path) {
  const std::string_view base = baseName(path);
  const size_t dot = base.rfind('.');
  std::string ext = dot == std::string_view::npos ? std::string() : std::string(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".qlog") return std::string(path);
  return std::string(path) + ".qlog";
}

// Copies the whole journal in one hold of mu_, so entries and exchanges belong together. One
// unreadable set of exchanges fails the export instead of leaving a gap.
Result<std::vector<archiveRecord>> Desktop::snapshotJournal() {
  MutexLock lock(mu_);
  if (log_.empty()) return Fail(kJournalEmpty);
  if (log_.size() > kMaxArchiveRecords) return Fail(kTooManyEntries);
  std::vector<archiveRecord> records;
  records.reserve(log_.size());
  for (const auto& entry : log_) {
    auto exchanges = readExchangesLocked(entry.ID);
    if (!exchanges) return Fail(exchanges.error());
    archiveRecord record{entry, std::move(*exchanges)};
    record.Entry.StaffIssues.clear();
    records.push_back(std::move(record));
  }
  return records;
}

Result<std::string> Desktop::ExportJournal() {
  std::function<Result<std::string>(std::string_view)> save;
  {
    MutexLock lock(mu_);
    // Copied out so that the dialog, which waits for the user, runs without the lock.
    save = journalDialogs_.Save;
  }
  if (!save) return Fail(kNoDialog);
  auto chosen = save(defaultArchiveName(Moment::Now().Local()));
  if (!chosen) return Fail(chosen.error());
  // An empty path from the dialog ends the export without an error and with an empty name.
  if (chosen->empty()) return std::string();
  const std::string path = archivePath(*chosen);
  if (path != *chosen) {
    // The user did not choose this name: it must not replace anything.
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as taken. Only ENOENT lets the
    // export go on.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return Fail(kExtensionTaken);
  }
  auto records = snapshotJournal();
  if (!records) return Fail(records.error());
  auto data = encodeArchive(*records, keys_.qlogKeyMaterial);
  if (!data) return Fail(data.error());

  const std::string_view base = baseName(path);
  // Keeps the trailing slash, so "/a.qlog" gives "/" and not an empty directory. The temporary
  // file is made beside the target, so the move does not cross file systems.
  std::string dir(std::string_view(path).substr(0, path.size() - base.size()));
  if (dir.empty()) dir = ".";
  auto temp = files::CreateTemp(dir, ".veltrin-*.tmp", 0600);
  if (!temp) return Fail(temp.error());
  const std::string tempPath = temp->path();
  // Close runs even after a failed write or sync, and all their errors are reported together. The
  // target is touched only when all three succeeded.
  std::vector<Error> failures;
  if (auto w = temp->Write(*data); !w) failures.push_back(w.error());
  if (auto s = temp->Sync(); !s) failures.push_back(s.error());
  if (auto c = temp->Close(); !c) failures.push_back(c.error());
  Status done = failures.empty() ? Status() : Fail(errors::Join(std::move(failures)));
  if (done) done = files::MoveReplace(tempPath, path);
  if (!done) {
    (void)files::Remove(tempPath);  // gone already after a move
    return Fail(done.error());
  }
  return std::string(base);
}

Result<std::optional<JournalView>> Desktop::ImportJournal() {
  std::function<Result<std::string>()> open;
  {
    MutexLock lock(mu_);
    open = journalDialogs_.Open;
  }
  if (!open) return Fail(kNoDialog);
  auto chosen = open();
  if (!chosen) return Fail(chosen.error());
  if (chosen->empty()) return std::optional<JournalView>();
  const std::string& path = *chosen;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(errors::FromErrno("stat", path));
  if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxArchiveFile) return Fail(kArchiveDamaged);
  auto file = files::OpenRead(path);
  if (!file) {
    if (errors::Is(file.error(), files::ErrNotRegular)) return Fail(kArchiveDamaged);
    return Fail(file.error());
  }
  // One byte more than allowed, so that a file grown since the stat is still seen as too large by
  // decodeArchive.
  auto data = json::ReadAtMost(file->fd(), kMaxArchiveFile + 1);
  if (!data) return Fail(data.error());
  auto decoded = decodeArchive(data->data, keys_.qlogKeyMaterial);
  if (!decoded) return Fail(decoded.error());
  decoded->view.Name = std::string(baseName(path));
  // Copied before the archive is moved from: the caller gets its own view while archive_ keeps the
  // exchanges as well.
  JournalView view = decoded->view;
  auto opened = std::make_shared<const journalArchive>(std::move(*decoded));
  {
    MutexLock lock(mu_);
    // Reached only after a full decode, so a failed import leaves the archive opened before in
    // place.
    archive_ = std::move(opened);
  }
  return std::optional<JournalView>(std::move(view));
}

Result<std::vector<FGISExchange>> Desktop::GetArchiveExchanges(const std::string& id) {
  MutexLock lock(mu_);
  if (!archive_) return Fail(kNotInArchive);
  auto it = archive_->exchanges.find(id);
  if (it == archive_->exchanges.end()) return Fail(kNotInArchive);
  // Returns a copy, which stays valid when the archive is closed or replaced after the lock is
  // released.
  return it->second;
}

void Desktop::CloseArchive() {
  // Declared before the lock and so destroyed after it: if this is the last reference, the archive
  // is freed with mu_ already released.
  std::shared_ptr<const journalArchive> closing;
  MutexLock lock(mu_);
  closing.swap(archive_);
}

}  // namespace veltrin::quillon
