// The texts people are shown of failures: system errors as Russian sentences
// without the call's name, the user's own folder in place of the program's
// temporary names, the usual remedy once at the end, and the texts around
// them as they were. The same under the C and a Russian locale, while the
// log's texts keep the call, the full path and the English description.
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace veltrin {
namespace {

struct httpStatusError {
  int code;
};

// One failure and the exact text UserText must give for it, remedy included; `name` only labels a
// failed comparison.
struct textCase {
  const char* name;
  Error err;
  std::string shown;
};

// Built the way the modules build their failures.
std::vector<textCase> Cases() {
  // The user text is left empty and only the remedy is given, so the error's own text stays and
  // the remedy follows it as a new sentence.
  const Error refused = errors::WithUserText(errors::WithPayload("check: сервер вернул HTTP 403", httpStatusError{403}),
                                             {}, "Проверьте код доступа.");
  // The locale test picks the second entry by its index, so new entries belong after it. Paths
  // appear as ShownPath leaves them: "/home/u/arch/.write-cf4f0a.json" becomes "/home/u/arch",
  // while ".veltrin-backup-x/0.new" leaves nothing and the sentence names no place. Where a
  // composed text already quotes the system error, as in the "Пакет 1 из 1" entry, the quoted
  // English part gives way to the Russian sentence. With two paths the destination is the one
  // shown.
  return {
      {"no rights on the chosen folder", errors::Wrap(errors::FromErrno(EACCES, "lstat", "/home/u/dest"), "папка"),
       "папка: нет доступа к \"/home/u/dest\". Попросите администратора выдать права или выберите другую папку."},
      {"no space, temporary file beside the settings",
       errors::FromErrno(ENOSPC, "write", "/home/u/arch/.write-cf4f0a.json"),
       "на диске не хватает места для \"/home/u/arch\". Освободите место на диске или выберите другую папку."},
      {"no space while writing a hand-out",
       errors::Wrap(errors::FromErrno(ENOSPC, "write", "/home/u/out/.veltrin-export-1a2b"),
                    "запись выдаваемого комплекта"),
       "запись выдаваемого комплекта: на диске не хватает места для \"/home/u/out\". Освободите место на диске или "
       "выберите другую папку."},
      {"no space in a staging folder only the program knows",
       errors::WithCause("Пакет 1 из 1: не удалось подготовить файл \"BD/db.dump\": write .veltrin-backup-x/0.new: no "
                         "space left on device",
                         errors::FromErrno(ENOSPC, "write", ".veltrin-backup-x/0.new")),
       "Пакет 1 из 1: не удалось подготовить файл \"BD/db.dump\": на диске не хватает места. Освободите место на "
       "диске или выберите другую папку."},
      {"not found", errors::FromErrno(ENOENT, "open", "/srv/arch/sets.json"), "не найдено: \"/srv/arch/sets.json\""},
      {"read-only disk", errors::FromErrno(EROFS, "mkdir", "/media/cd/arch"),
       "диск с \"/media/cd/arch\" доступен только для чтения. Выберите другую папку."},
      {"quota", errors::FromErrno(EDQUOT, "write", "/home/u/a.zip"),
       "превышена дисковая квота для \"/home/u/a.zip\". Освободите место или попросите администратора увеличить "
       "квоту."},
      {"name too long", errors::FromErrno(ENAMETOOLONG, "open", "/x/y"),
       "слишком длинное имя файла или пути: \"/x/y\". Выберите папку с более коротким путём."},
      {"I/O error", errors::FromErrno(EIO, "read", "/mnt/usb/a.zip"),
       "ошибка ввода-вывода на диске с \"/mnt/usb/a.zip\". Проверьте диск."},
      {"connection refused", errors::FromErrno(ECONNREFUSED, "connect"),
       "сервер отклонил подключение. Проверьте подключение к сети."},
      {"timed out", errors::FromErrno(ETIMEDOUT, "connect"),
       "сервер не ответил вовремя. Проверьте подключение к сети."},
      {"any other code by its class", errors::FromErrno(EINVAL, "ioctl", "/dev/x"),
       "непредвиденная ошибка системы при работе с \"/dev/x\". Повторите действие; если ошибка повторяется, "
       "сообщите администратору компьютера."},
      {"rename shows the destination's folder",
       errors::FromErrno(EACCES, "rename", "/p/.write-1.json", "/p/settings.json"),
       "нет доступа к \"/p/settings.json\". Попросите администратора выдать права или выберите другую папку."},
      {"rename inside the program's own folders shows the user's folder",
       errors::FromErrno(ENOSPC, "rename", "/d/.veltrin-transfer-1/a", "/d/.veltrin-transfer-1/b"),
       "на диске не хватает места для \"/d\". Освободите место на диске или выберите другую папку."},
      {"a remedy is said once for two failures",
       errors::Join({errors::FromErrno(ENOSPC, "write", "/a/f"), errors::FromErrno(ENOSPC, "close", "/a/f")}),
       "на диске не хватает места для \"/a/f\"\nна диске не хватает места для \"/a/f\". Освободите место на диске "
       "или выберите другую папку."},
      {"the access code on the code check", refused, "check: сервер вернул HTTP 403. Проверьте код доступа."},
      {"a failure without a system cause stays as it is", errors::Wrap(errors::New("нет ключа"), "настройки"),
       "настройки: нет ключа"},
  };
}

// Builds the cases anew on each call, so the errors are both made and rendered under the locale
// set at that moment. Rendering one stored list would miss a text already fixed when the error was
// built.
std::vector<std::string> Shown() {
  std::vector<std::string> out;
  for (const auto& c : Cases()) out.push_back(errors::UserText(c.err));
  return out;
}

// Same order as Shown(), so one index means the same case in both lists.
std::vector<std::string> Logged() {
  std::vector<std::string> out;
  for (const auto& c : Cases()) out.push_back(c.err.Text());
  return out;
}

// The locale belongs to the whole process, so it must be put back for later tests. A destructor
// does that on the early returns of ASSERT_NE and GTEST_SKIP too.
class LocaleGuard {
 public:
  // A null locale only asks for the current one. The answer is copied into a string because a
  // later setlocale call may overwrite the storage it points to.
  LocaleGuard() : saved_(std::setlocale(LC_ALL, nullptr)) {}
  ~LocaleGuard() { std::setlocale(LC_ALL, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST(ErrorText, ComposedTextsAreRussianAndTheSameUnderTheCAndARussianLocale) {
  LocaleGuard guard;
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  // Supplies the expected texts and the labels; the errors behind shownC and loggedC come from
  // their own calls of Cases().
  const auto cases = Cases();
  const auto shownC = Shown();
  const auto loggedC = Logged();
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(shownC[i], cases[i].shown) << cases[i].name;
  // The same failure is shown to the user with the folder alone; here the temporary name and the
  // call must remain.
  EXPECT_EQ(loggedC[1], "write /home/u/arch/.write-cf4f0a.json: no space left on device") << "the log keeps all";

  // Null means the locale is not installed. The checks under the C locale have already run by
  // then, so the skip gives up only the comparison between locales.
  if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) {
    GTEST_SKIP() << "the locale ru_RU.UTF-8 is not installed (localedef -i ru_RU -f UTF-8 ru_RU.UTF-8)";
  }
  EXPECT_EQ(Shown(), shownC);
  EXPECT_EQ(Logged(), loggedC);
  // If strerror still answers in English under the Russian locale, the comparison above could not
  // have caught a translated system text slipping in. That is noted, not failed, since it depends
  // on the installed packages.
  if (std::strcmp(strerror(ENOSPC), "No space left on device") == 0) {
    std::printf("note: the system's own texts are not translated here (libc-l10n missing)\n");
  }
}

TEST(ErrorText, SentinelsAndPayloadsStayReachable) {
  Error e = errors::Wrap(errors::FromErrno(EACCES, "open", "/x/.write-1.json"), "запись");
  EXPECT_TRUE(errors::Is(e, errors::ErrPermission));
  EXPECT_EQ(errors::ErrnoOf(e), EACCES);
  const auto* sys = errors::As<errors::SysError>(e);
  ASSERT_NE(sys, nullptr);
  // The payload keeps the full path, temporary name included; shortening is left to the text for
  // the user.
  EXPECT_EQ(sys->path, "/x/.write-1.json");

  // WithUserText changes only what the user reads: the sentinel and the log text below are still
  // those of the ENOENT error. The two parts are joined with a full stop, giving "нет файла.
  // Проверьте путь."
  Error tagged = errors::WithUserText(errors::FromErrno(ENOENT, "open", "/y"), "нет файла", "Проверьте путь.");
  EXPECT_TRUE(errors::Is(tagged, errors::ErrNotExist));
  EXPECT_EQ(tagged.Text(), "open /y: no such file or directory");
  EXPECT_EQ(errors::UserText(tagged), "нет файла. Проверьте путь.");
}

// Every system error code, with a path, with only the program's own names
// and without one, gives a text and never throws; a path that is shown is
// in it, and the log's text keeps the call and the path.
TEST(ErrorText, EveryCodeGivesAText) {
  // Goes by number and not by named constants, so codes that have no sentence of their own are
  // covered as well.
  for (int code = 1; code <= 133; ++code) {
    for (const std::string path : {"/mnt/share/arch/sets.json", ".veltrin-backup-x.zip", ""}) {
      const std::string shownPath = errors::ShownPath(path);
      // Declared outside the macro because its block is a scope of its own, and the checks after
      // it need the results.
      std::string shown;
      std::string twoPaths;
      EXPECT_NO_THROW({
        const Error e = errors::Wrap(errors::FromErrno(code, "open", path), "чтение");
        shown = errors::UserText(e);
        EXPECT_EQ(e.Text().rfind("чтение: open", 0), 0u) << code;
        twoPaths = errors::UserText(errors::FromErrno(code, "rename", path, "/mnt/share/b"));
      }) << "code "
         << code << " path " << path;
      // Searching backwards from position 0 can match only at the start, so this asks whether the
      // text begins with the wrap's prefix.
      EXPECT_EQ(shown.rfind("чтение: ", 0), 0u) << code << " " << shown;
      // Longer than the prefix alone: the code itself must have added something.
      EXPECT_GT(shown.size(), std::string("чтение: ").size()) << code;
      if (!shownPath.empty()) {
        EXPECT_NE(shown.find("\"" + shownPath + "\""), std::string::npos) << code << " " << shown;
      }
      // The destination must be named even when the first path is empty or a temporary name.
      EXPECT_NE(twoPaths.find("\"/mnt/share/b\""), std::string::npos) << code << " " << twoPaths;
    }
  }
  // A connection failure that has a path names it with "при работе с", and the remedy stays the
  // one about the network.
  EXPECT_EQ(errors::UserText(errors::FromErrno(EPIPE, "write", "/mnt/share/a.zip")),
            "соединение прервано при работе с \"/mnt/share/a.zip\". Проверьте подключение к сети.");
  EXPECT_EQ(errors::UserText(errors::FromErrno(ECONNREFUSED, "connect", "/run/user/1/x.sock")),
            "сервер отклонил подключение при работе с \"/run/user/1/x.sock\". Проверьте подключение к сети.");
}

TEST(ErrorText, ARemedyThatFitsReplacesTheUsualOne) {
  // The remedy is set outside the wrap, yet it must displace the usual advice that EACCES brings
  // from within.
  const Error e = errors::WithRemedy(
      errors::Wrap(errors::FromErrno(EACCES, "open", "/home/u/.veltrin-keys/user.key"), "ключ"), "Верните права.");
  EXPECT_EQ(errors::UserText(e), "ключ: нет доступа к \"/home/u/.veltrin-keys/user.key\". Верните права.");
  EXPECT_TRUE(errors::Is(e, errors::ErrPermission));
  // A wrap added afterwards only lengthens the front; the remedy still comes once, at the end.
  EXPECT_EQ(errors::UserText(errors::Wrap(e, "сохранение")),
            "сохранение: ключ: нет доступа к \"/home/u/.veltrin-keys/user.key\". Верните права.");
}

TEST(ErrorText, ShownPathStopsAtTheProgramsOwnNames) {
  // The path is cut before the first part that is a temporary name, and everything below that part
  // goes with it: "/home/u/.veltrin-export-1/a/b" leaves "/home/u".
  EXPECT_EQ(errors::ShownPath("/home/u/arch/.write-1.json"), "/home/u/arch");
  EXPECT_EQ(errors::ShownPath("/home/u/.veltrin-export-1/a/b"), "/home/u");
  // Nothing stands before the temporary name, so the result is empty. The root is treated alike:
  // "/.write-1.json" gives an empty text and not "/".
  EXPECT_EQ(errors::ShownPath(".veltrin-backup-x/0.new"), "");
  EXPECT_EQ(errors::ShownPath("/.write-1.json"), "");
  // Only the closing slash is dropped; spaces and Cyrillic letters pass unchanged.
  EXPECT_EQ(errors::ShownPath("/home/u/Мой архив/"), "/home/u/Мой архив");
  EXPECT_EQ(errors::ShownPath("BD/db.dump"), "BD/db.dump");
  // Temporary names need not begin with a dot.
  EXPECT_EQ(errors::ShownPath("/tmp/veltrin-archive-1.zip"), "/tmp");
  EXPECT_EQ(errors::ShownPath("/tmp/veltrin-backup-list"), "/tmp");
  EXPECT_EQ(errors::ShownPath("/home/u/out/.veltrin-backup-ABC.zip"), "/home/u/out");
  // The folder "VeltrinQuillon" is the user's and stays; only the last part is cut.
  EXPECT_EQ(errors::ShownPath("/home/u/VeltrinQuillon/.veltrin-3f9a.tmp"), "/home/u/VeltrinQuillon");
  // A lasting name with a ".write-" ending is a temporary file again, so recognising
  // ".veltrin-archive-owner" by its beginning alone would show too much.
  EXPECT_EQ(errors::ShownPath("/a/.veltrin-archive-owner.write-x.json"), "/a");
  // The program's lasting names say what was affected: they stay.
  for (const char* lasting : {"/home/u/.veltrin-keys/user.key", "/srv/arch/.veltrin-archive-owner",
                              "/srv/arch/.veltrin-archive-lock", "/home/u/q/.veltrin-quillon-update.lock"}) {
    EXPECT_EQ(errors::ShownPath(lasting), lasting);
  }
  EXPECT_EQ(errors::UserText(errors::FromErrno(EACCES, "open", "/home/u/.veltrin-keys/user.key")),
            "нет доступа к \"/home/u/.veltrin-keys/user.key\". Попросите администратора выдать права или выберите "
            "другую папку.");
}

// A failure of the disk is shown for the folder a person chose when the path
// that failed lies in it (relative paths count as inside); other failures,
// and failures elsewhere (a temporary file), are shown as they were.
TEST(ErrorText, ADiskFailureInAFolderIsShownForTheFolder) {
  const std::string folder = "/srv/backup";
  // `forFolder` tells whether the failure must be shown for the folder. Both conditions are tried
  // apart: "/srv/backup2/a" shares the folder's leading characters but lies outside it, and
  // "BD/db.dump" counts as inside but EACCES is no disk failure.
  struct Case {
    int code;
    std::string path;
    bool forFolder;
  } cases[] = {
      {ENOSPC, ".veltrin-backup-x/0.new", true},
      {EDQUOT, "/srv/backup/a/b", true},
      {EROFS, "/srv/backup", true},
      {EIO, "a b", true},
      {EFBIG, "/srv/backup/big", true},
      {ENOSPC, "/srv/backup2/a", false},
      {ENOSPC, "/tmp/veltrin-backup-list", false},
      {EACCES, "BD/db.dump", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.code));
    const Error err = errors::Wrap(errors::FromErrno(c.code, "write", c.path), "не удалось подготовить файл");
    // The folder is passed with a closing slash, while the expected text below is built without
    // one: the slash must make no difference. The folder itself counts as inside, as the EROFS
    // case shows.
    const Error shown = errors::DiskFailureIn(err, folder + "/");
    // Whichever way the case goes, the log text and the error code must come through untouched.
    EXPECT_EQ(shown.Text(), err.Text());
    EXPECT_EQ(errors::ErrnoOf(shown), c.code);
    if (c.forFolder) {
      // The expected text has no wrap prefix: for ENOSPC the whole message is the sentence about
      // "/srv/backup" with its remedy, and "не удалось подготовить файл" is gone.
      EXPECT_EQ(errors::UserText(shown), errors::UserText(errors::FromErrno(c.code, "write", folder)));
    } else {
      EXPECT_EQ(errors::UserText(shown), errors::UserText(err));
    }
  }
  // An error that carries no system code passes through with its text as it was.
  EXPECT_EQ(errors::UserText(errors::DiskFailureIn(errors::New("сервер недоступен"), folder)), "сервер недоступен");
}

}  // namespace
}  // namespace veltrin
