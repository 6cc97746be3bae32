/*
 * Builds errors as shared const nodes that hold a technical text for logs and, where one is known,
 * a separate text and remedy for people. Wrapping keeps the cause inside the new node, so a
 * sentinel can still be found under any number of prefixes. System failures enter through
 * FromErrno, which turns the code into sentinels, a phrase, a remedy and a SysError payload.
 * UserText later walks the causes, swaps each technical text for its shown one and adds the
 * remedies at the end.
 */
#include "core/error.hpp"

#include <cstring>

#include "core/quote.hpp"
#include "core/text.hpp"

namespace veltrin {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

namespace errors {

// fromErrno attaches these to matching codes, so Is(err, ErrNotExist) holds for an ENOENT failure
// although its text is worded differently.
const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");

Error New(std::string text) { return Error(std::move(text)); }

Error WithCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->causes.push_back(cause);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

// The result ends with the cause's exact text, as in "open log: file does not exist". shownOf
// searches for that text to replace it, so a change of format here must keep it whole.
Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WithCause(std::move(text), cause);
}

// A single error comes back unchanged, without a node around it. An empty list gives an error with
// an empty text and no causes.
Error Join(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  auto n = std::make_shared<Error::Node>();
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) n->text += '\n';
    n->text += errs[i].Text();
  }
  // Moved only after the loop above has read every text.
  n->causes = std::move(errs);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

// Entries in also count for Is but are not consulted by shownOf; causes count for both.
Error Tagged(std::string text, std::vector<Error> also, std::vector<Error> causes) {
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->also = std::move(also);
  n->causes = std::move(causes);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

// Searches depth first: the error itself, then its also list, then its causes. The also entries
// are searched recursively, so whatever they wrap matches too.
bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const auto& a : err.node().also) {
    if (Is(a, target)) return true;
  }
  for (const auto& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

namespace {

// The program's own temporary and staging names: what starts with one of
// these is never a name the user chose and never outlives the operation
// that made it. Lasting names of the program (the key folder, the archive's
// owner marker and lock, the update lock) are shown as they are: they say
// what was affected.
constexpr std::string_view kTransientPrefixes[] = {
    ".write-",
    ".quillon-",
    ".receipts-",
    ".key-",
    ".signature-",
    ".import-",
    ".event-",
    ".lifecycle-",
    ".destroy-",
    ".crypto-",
    ".projection-",
    ".veltrin-export-",
    ".veltrin-issue-projection-",
    ".veltrin-transfer-",
    ".veltrin-backup-",
    ".veltrin-crypto-",
    ".veltrin-excel-",
    ".veltrin-storage-",
    ".veltrin-entry-",
    ".veltrin-quillon-update-",
    ".veltrin-archive-owner.write-",
    "veltrin-archive-",
    "veltrin-backup-",
    "veltrin-fsa-scans-",
};

bool internalName(std::string_view name) {
  for (std::string_view p : kTransientPrefixes) {
    if (name.starts_with(p)) return true;
  }
  // Temporary files of the journal archive: ".veltrin-<random>.tmp".
  return name.starts_with(".veltrin-") && name.ends_with(".tmp");
}

// A failure as people read it: what happened with the path, what happened
// without one, and the usual remedy.
struct sysPhrase {
  std::string_view withPath;  // "{}" stands for the quoted path; empty: bare + " при работе с " + path
  std::string_view bare;
  std::string_view remedy;
};

constexpr std::string_view kRightsRemedy = "Попросите администратора выдать права или выберите другую папку.";
constexpr std::string_view kSpaceRemedy = "Освободите место на диске или выберите другую папку.";
constexpr std::string_view kNetworkRemedy = "Проверьте подключение к сети.";

sysPhrase phraseOf(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return {"нет доступа к {}", "нет доступа", kRightsRemedy};
    case ENOSPC: return {"на диске не хватает места для {}", "на диске не хватает места", kSpaceRemedy};
    case EDQUOT:
      return {"превышена дисковая квота для {}", "превышена дисковая квота",
              "Освободите место или попросите администратора увеличить квоту."};
    case ENOENT: return {"не найдено: {}", "файл или папка не найдены", ""};
    case EROFS:
      return {"диск с {} доступен только для чтения", "диск доступен только для чтения", "Выберите другую папку."};
    case ENAMETOOLONG:
      return {"слишком длинное имя файла или пути: {}", "слишком длинное имя файла или пути",
              "Выберите папку с более коротким путём."};
    case EIO: return {"ошибка ввода-вывода на диске с {}", "ошибка ввода-вывода на диске", "Проверьте диск."};
    case EFBIG:
      return {"файл слишком велик для диска с {}", "файл слишком велик для этого диска", "Выберите другую папку."};
    case EEXIST:
    case ENOTEMPTY: return {"уже существует: {}", "файл или папка уже существуют", ""};
    case ENOTDIR:
      return {"не является папкой: {}", "путь не является папкой",
              "Одна из папок на этом пути оказалась файлом: переименуйте или удалите его, на его месте программа "
              "хранит папку."};
    case EISDIR:
      return {"является папкой, а не файлом: {}", "путь является папкой, а не файлом",
              "Переименуйте или удалите эту папку: на её месте программа хранит свой файл."};
    case ELOOP:
      return {"слишком много символических ссылок в пути {}", "слишком много символических ссылок в пути", ""};
    case EXDEV: return {"перенос на другой диск невозможен: {}", "перенос на другой диск невозможен", ""};
    case EBUSY:
    case ETXTBSY:
      return {"занято другой программой: {}", "файл занят другой программой",
              "Закройте программу, которая его использует, и повторите."};
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EAGAIN:
      return {"не хватает системных ресурсов для {}", "не хватает системных ресурсов",
              "Закройте лишние программы и повторите."};
    case ECONNREFUSED: return {"", "сервер отклонил подключение", kNetworkRemedy};
    case ETIMEDOUT: return {"", "сервер не ответил вовремя", kNetworkRemedy};
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
    case EHOSTDOWN: return {"", "сеть или сервер недоступны", kNetworkRemedy};
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return {"", "соединение прервано", kNetworkRemedy};
    case EINTR:
    case ECANCELED: return {"", "операция прервана", ""};
    // The empty bare phrase is the signal by which sysShown recognises a code without wording of
    // its own; the remedy still applies.
    default: return {"", "", "Повторите действие; если ошибка повторяется, сообщите администратору компьютера."};
  }
}

// Total: every code, with or without a path, gives a text.
std::string sysShown(int code, std::string_view path) {
  const sysPhrase p = phraseOf(code);
  const std::string quoted = path.empty() ? std::string() : text::Quote(path);
  if (p.bare.empty()) {
    // The code's name stays in the error's own text, for the log.
    std::string what = "непредвиденная ошибка системы";
    return quoted.empty() ? what : what + " при работе с " + quoted;
  }
  if (quoted.empty()) return std::string(p.bare);
  const size_t at = p.withPath.find("{}");
  // Network and interruption phrases have no place for a path, so a given path is appended to the
  // bare phrase.
  if (at == std::string_view::npos) return std::string(p.bare) + " при работе с " + quoted;
  std::string out(p.withPath);
  out.replace(at, 2, quoted);
  return out;
}

// Here text is the operation with its full paths, shownPath is the shortened path for people, and
// path goes unshortened into the payload. For ENOENT, "open /a" becomes "open /a: no such file or
// directory".
Error fromErrno(int code, std::string text, std::string shownPath, std::string path, std::string_view op) {
  // This description is not translated, so the log text does not depend on the locale. It is null
  // for an unknown code, which then reads like "errno 9999".
  const char* desc = strerrordesc_np(code);
  std::string lower = desc ? std::string(desc) : "errno " + std::to_string(code);
  if (!lower.empty()) lower[0] = text::ToLowerASCII(lower[0]);
  text += ": ";
  text += lower;
  std::vector<Error> also;
  switch (code) {
    case ENOENT: also.push_back(ErrNotExist); break;
    case EEXIST:
    case ENOTEMPTY: also.push_back(ErrExist); break;
    case EACCES:
    case EPERM: also.push_back(ErrPermission); break;
    default: break;
  }
  auto n = std::make_shared<Error::Node>();
  n->text = std::move(text);
  n->also = std::move(also);
  n->shown = sysShown(code, shownPath);
  n->remedy = std::string(phraseOf(code).remedy);
  n->payload = SysError{code, std::string(op), std::move(path)};
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

// Keeps the order of first appearance and drops repeats, so a remedy shared by several joined
// failures is given once.
void note(std::vector<std::string>& remedies, const std::string& remedy) {
  if (remedy.empty()) return;
  for (const auto& r : remedies) {
    if (r == remedy) return;
  }
  remedies.push_back(remedy);
}

// The shown text of one node: its own, or its text with every cause that
// appears in it shown its own way (a wrapping ends with its cause, a join
// lists its causes).
std::string shownOf(const Error& e, std::vector<std::string>& remedies) {
  const Error::Node& n = e.node();
  note(remedies, n.remedy);
  // A shown text of its own ends the descent: the causes below add neither text nor remedies.
  // WithRemedy and WrapShown depend on this.
  if (!n.shown.empty()) return n.shown;
  std::string text = n.text;
  size_t end = text.size();
  // Goes from the last cause to the first, so a replacement never moves text still to be searched.
  // For a join "x\nx" the second cause matches at 2, end becomes 2, and the first cause can then
  // match only at 0.
  for (auto it = n.causes.rbegin(); it != n.causes.rend(); ++it) {
    const std::string& ct = it->Text();
    // The size check also keeps end - ct.size() from wrapping below zero.
    if (ct.empty() || ct.size() > end) continue;
    const size_t at = text.rfind(ct, end - ct.size());
    // A cause whose text does not occur is skipped together with its remedies.
    if (at == std::string::npos) continue;
    text.replace(at, ct.size(), shownOf(*it, remedies));
    end = at;
  }
  return text;
}

}  // namespace

// Keeps the path up to the first internal name and drops that name with everything under it:
// "/data/.write-7/x" gives "/data". The result is empty when nothing is left, as for "/.write-7",
// and callers then word the failure without a path.
std::string ShownPath(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(pos, slash - pos);
    if (internalName(part)) break;
    // An empty part at the start stands for the leading slash of an absolute path. Later empty
    // parts are skipped, so "/a//b/" gives "/a/b".
    if (!part.empty() || pos == 0) {
      if (pos != 0) out += '/';
      out.append(part);
    }
    pos = slash + 1;
  }
  return out == "/" ? std::string() : out;
}

std::string UserText(const Error& err) {
  std::vector<std::string> remedies;
  std::string text = shownOf(err, remedies);
  for (const auto& r : remedies) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    // Makes the message a sentence before the remedy follows: "нет доступа" gets a full stop and a
    // space. An empty message leaves the remedy standing alone.
    if (!text.empty() && text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
    if (!text.empty()) text += ' ';
    text += r;
  }
  return text;
}

// The technical text stays the same and err becomes a cause, so Is still matches what it matched
// before. With an empty shown text, shownOf falls through to the cause, and the new remedy comes
// before the cause's own.
Error WithUserText(const Error& err, std::string shown, std::string remedy) {
  auto n = std::make_shared<Error::Node>();
  n->text = err.Text();
  n->causes.push_back(err);
  n->shown = std::move(shown);
  n->remedy = std::move(remedy);
  return Error(std::shared_ptr<const Error::Node>(std::move(n)));
}

Error WithRemedy(const Error& err, std::string remedy) {
  std::vector<std::string> replaced;
  // The old remedies are collected only to be discarded. Fixing the shown text in the new node
  // stops shownOf from reaching them again.
  return WithUserText(err, shownOf(err, replaced), std::move(remedy));
}

Error WrapShown(const Error& cause, std::string_view prefix, std::string_view shownPrefix) {
  std::vector<std::string> remedies;
  std::string shown(shownPrefix);
  shown += ": ";
  shown += shownOf(cause, remedies);
  // The new shown text hides the causes from later walks, so their remedies are joined into one
  // string here or they would be lost.
  std::string remedy;
  for (const auto& r : remedies) {
    if (!remedy.empty()) remedy += ' ';
    remedy += r;
  }
  return WithUserText(Wrap(cause, prefix), std::move(shown), std::move(remedy));
}

Error FromErrno(int code, std::string_view op, std::string_view path) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  return fromErrno(code, std::move(text), ShownPath(path), std::string(path), op);
}

Error FromErrno(int code, std::string_view op, std::string_view from, std::string_view to) {
  std::string text(op);
  text += ' ';
  text += from;
  text += ' ';
  text += to;
  std::string shown = ShownPath(to);
  // The destination is preferred for people; the source stands in when the destination is empty or
  // has only internal names.
  if (shown.empty()) shown = ShownPath(from);
  return fromErrno(code, std::move(text), std::move(shown), std::string(from) + " " + std::string(to), op);
}

int ErrnoOf(const Error& err) {
  // Zero marks an error without a SysError.
  if (const auto* s = As<SysError>(err)) return s->code;
  return 0;
}

// True also for a relative or empty path, which cannot be compared with the folder. Without any
// SysError the answer is false.
bool FailedInside(const Error& err, std::string_view folder) {
  const auto* sys = As<SysError>(err);
  if (!sys) return false;
  std::string_view base = folder;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  const std::string_view path = sys->path;
  // The character after the folder must be a slash: for "/data", "/data/x" is inside and
  // "/database" is not. Equality is tested first, so path is longer than base when it is indexed.
  return !path.starts_with('/') || path == base ||
         (path.starts_with(base) && (base == "/" || path[base.size()] == '/'));
}

// Restates a failure of the disk as one of the whole folder, so a full disk at "/data/x/y" is
// reported for "/data". Other codes, and failures outside the folder, come back unchanged.
Error DiskFailureIn(const Error& err, std::string_view folder) {
  const auto* sys = As<SysError>(err);
  if (!sys || folder.empty()) return err;
  switch (sys->code) {
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EFBIG:
    case EIO: break;
    default: return err;
  }
  if (!FailedInside(err, folder)) return err;
  // UserText has already put the remedy into the shown text, so none is passed separately. The
  // original error remains as the cause.
  return WithUserText(err, UserText(FromErrno(sys->code, sys->op, folder)));
}

}  // namespace errors
}  // namespace veltrin
