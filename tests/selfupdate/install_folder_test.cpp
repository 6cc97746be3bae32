// What stops an update is found before anything is fetched (needs root: the
// disks are real mounts, core/test_mounts.hpp). The program lies on a disk
// whose rights come from its mount options (exFAT, FAT), or carries an
// attribute that stops its change ("i", "a"); root, the owner of each disk
// here, checks for an update and then installs one anyway with the real
// helper. The check says what stops it and what to do; a disk that keeps a
// private lock file and stage updates; a refused attempt leaves neither
// lock files nor stages behind. Prints the table it checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "core/root_place.hpp"
#include "core/sha256.hpp"
#include "core/test_mounts.hpp"
#include "fakes/eventually.hpp"
#include "platform/child_process.hpp"

extern char** environ;

namespace veltrin::selfupdate::foldertest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrin::testing::MountKind;

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Has(const std::string& log, const std::string& line) { return log.find(line + "\n") != std::string::npos; }

// Sets or clears attribute flags of `path`; false where its disk has none.
bool SetFlags(const fs::path& path, int add, int drop) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = (flags | add) & ~drop;
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class InstallFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!place_.skip.empty()) GTEST_SKIP() << place_.skip;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    mounts_ = std::make_unique<veltrin::testing::TestMounts>(place_.path());
    fs::create_directory(place_ / "pkg");
    package_ = place_ / "pkg/new.bin";
    fs::copy_file(FAKE_NEW_APP, package_);
    digest_ = sha256::ToHex(*sha256::File(package_));
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }

  std::vector<std::string> Env(const fs::path& log, const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("FAKE_LOG=" + log.string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Whether an update would be offered: "ok" or the reason.
  std::string FolderCheck(const fs::path& exe) {
    const fs::path log = place_ / ("check-" + std::to_string(++runs_) + ".log");
    auto ran =
        platform::Start({.path = exe.string(), .argv = {exe.string()}, .env = Env(log, {"FAKE_CHECK_FOLDER=1000"})});
    EXPECT_TRUE(ran) << ran.error().Text();
    if (ran) {
      EXPECT_TRUE(ran->WaitFor(60s));
    }
    const std::string text = Bytes(log);
    const auto at = text.find("folder: ");
    return at == std::string::npos ? text : text.substr(at + 8, text.size() - at - 9);
  }

  // Installs the new version with the real helper whatever the check said;
  // the event log once the stage is gone or the launch was refused.
  std::string Install(const fs::path& exe, const std::string& mode = "confirm") {
    const fs::path log = place_ / ("install-" + std::to_string(++runs_) + ".log");
    auto ran = platform::Start({.path = exe.string(),
                                .argv = {exe.string()},
                                .env = Env(log, {"FAKE_PACKAGE=" + package_.string(), "FAKE_SHA256=" + digest_,
                                                 "FAKE_TARGET_VERSION=3.0.6", "FAKE_NEW_MODE=" + mode})});
    EXPECT_TRUE(ran) << ran.error().Text();
    if (ran) {
      EXPECT_TRUE(ran->WaitFor(60s));
    }
    EXPECT_TRUE(veltrin::testing::Eventually(
        [&] {
          const std::string text = Bytes(log);
          return Has(text, "3.0.6 stage gone") || Has(text, "3.0.5 stage gone") || Has(text, "3.0.5 stage left") ||
                 (text.find("launch: ") != std::string::npos && !Has(text, "3.0.5 launch: ok"));
        },
        "the stage to go or the launch to be refused", 60s, 20ms));
    return Bytes(log);
  }

  // What the install folder holds besides the program and the lock file
  // an update made and keeps (which this layout may count on).
  static std::string Left(const fs::path& dir, bool lockKept) {
    std::string left;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name == "veltrin-quillon" || (lockKept && name == ".veltrin-quillon-update.lock")) continue;
      left += (left.empty() ? "" : " ") + name;
    }
    return left.empty() ? "nothing" : left;
  }

  veltrin::testing::RootPlace place_;
  std::unique_ptr<veltrin::testing::TestMounts> mounts_;
  fs::path package_;
  std::string digest_;
  int runs_ = 0;
};

TEST_F(InstallFolderTest, WhatStopsAnUpdateIsToldBeforeItIsFetchedAndNothingIsLeft) {
  struct Layout {
    std::string name;
    MountKind disk;
    std::optional<std::string> options;
    int folderFlags;   // attributes of the install folder
    int programFlags;  // attributes of the program
    // The check's answer for the folder `dir` and the program `exe`; "ok"
    // when the update may go ahead.
    std::function<std::string(const std::string& dir, const std::string& exe)> check;
    bool install;  // the forced install (for refused layouts: what the helper says)
  };
  auto diskModes = [](std::string_view what, std::string_view mode) {
    return [what = std::string(what), mode = std::string(mode)](const std::string& dir, const std::string&) {
      if (what == "lock") {
        return "Не удалось получить исключительный доступ для обновления: на диске с папкой программы «" + dir +
               "» права файлов задают параметры подключения диска, а не программа: файл блокировки получил права " +
               mode +
               " и открыт другим пользователям, поэтому они могли бы остановить или подменить обновление. "
               "Подключите диск с параметрами uid= (пользователь, который обновляет программу) и umask=077 или "
               "перенесите программу на другой диск";
      }
      return "Нет доступа к каталогу установки для обновления: на диске с папкой программы «" + dir +
             "» права задают параметры подключения диска, а не программа: каталог подготовки получил права " + mode +
             " и открыт другим пользователям. Подключите диск с параметрами uid= (пользователь, который обновляет "
             "программу) и umask=077 или перенесите программу на другой диск";
    };
  };
  auto ok = [](const std::string&, const std::string&) { return std::string("ok"); };
  const std::vector<Layout> layouts{
      {"ext4, the program's own folder", MountKind::rootsExt4, std::nullopt, 0, 0, ok, true},
      {"exFAT, umask=077", MountKind::rootsExfat, "-o umask=077", 0, 0, ok, true},
      {"exFAT, umask=022 (files 0755)", MountKind::rootsExfat, std::nullopt, 0, 0, diskModes("lock", "0755"), true},
      {"exFAT, no options (0777)", MountKind::plainExfat, std::nullopt, 0, 0, diskModes("stage", "0777"), true},
      {"FAT (vfat), umask=022", MountKind::rootsVfat, std::nullopt, 0, 0, diskModes("lock", "0755"), true},
      {"ext4, program chattr +i", MountKind::rootsExt4, std::nullopt, 0, FS_IMMUTABLE_FL,
       [](const std::string&, const std::string& exe) {
         return "Обновление не может заменить программу: файл программы «" + exe +
                "» защищён от изменений атрибутом «i» (неизменяемый): заменить его не может никто, даже "
                "администратор. Снимите атрибут командой chattr -i «" +
                exe + "» (нужны права администратора) и повторите обновление";
       },
       true},
      {"ext4, folder chattr +a", MountKind::rootsExt4, std::nullopt, FS_APPEND_FL, 0,
       [](const std::string& dir, const std::string&) {
         return "Обновление не может заменить программу: в папку программы «" + dir +
                "» можно только добавлять файлы (атрибут «a»): заменить программу и убрать временные файлы "
                "обновления в ней не может никто, даже администратор. Снимите атрибут командой chattr -a «" +
                dir + "» (нужны права администратора) и повторите обновление";
       },
       // Its helper could not take the stage away: only the check counts here.
       false},
      {"ext4, folder chattr +i", MountKind::rootsExt4, std::nullopt, FS_IMMUTABLE_FL, 0,
       [](const std::string& dir, const std::string&) {
         return "Обновление не может заменить программу: папка программы «" + dir +
                "» защищена от изменений атрибутом «i» (неизменяемая): в ней никто, даже администратор, не может "
                "создать, заменить или удалить файл. Снимите атрибут командой chattr -i «" +
                dir + "» (нужны права администратора) и повторите обновление";
       },
       true},
  };

  std::ostringstream table;
  table << "\ninstall folders (root, the disk's owner, checks, then installs anyway):\n";
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    const std::string point = mounts_->MakeOrSkip(l.disk, l.options);
    if (point.empty()) {
      table << fmt::format("  {:<32} skipped: this machine cannot mount it\n", l.name);
      continue;
    }
    const fs::path dir = fs::path(point) / "app";
    fs::create_directory(dir);
    const fs::path exe = dir / "veltrin-quillon";
    fs::copy_file(FAKE_OLD_APP, exe);
    ::chmod(exe.c_str(), 0755);
    if ((l.programFlags && !SetFlags(exe, l.programFlags, 0)) || (l.folderFlags && !SetFlags(dir, l.folderFlags, 0))) {
      ADD_FAILURE() << "cannot set the attributes";
      continue;
    }
    const std::string want = l.check(dir.string(), exe.string());
    const bool offered = want == "ok";

    const std::string check = FolderCheck(exe);
    EXPECT_EQ(check, want);
    // The check made nothing it left behind.
    EXPECT_EQ(Left(dir, false), "nothing");

    std::string install = "-";
    if (l.install) {
      const std::string log = Install(exe);
      SCOPED_TRACE(log);
      const bool installed = Bytes(exe) == Bytes(FAKE_NEW_APP);
      EXPECT_EQ(installed, offered);
      if (offered) {
        EXPECT_TRUE(Has(log, "3.0.6 confirm: ok"));
        install = "installed";
      } else {
        // Refused at once, or stopped in the helper (the version started
        // again tells why): either way for the reason the check gave.
        const std::string reason = want.substr(want.find(": ") + 2);
        auto said = [&](const std::string& head) -> std::string {
          const auto at = log.find(head);
          return at == std::string::npos ? "" : log.substr(at + head.size(), log.find('\n', at) - at - head.size());
        };
        install = said("3.0.5 launch: ");
        if (install == "ok") install = said("3.0.5 confirm: ");
        EXPECT_TRUE(install.ends_with(": " + reason)) << install;
        EXPECT_TRUE(install.starts_with("Не удалось получить исключительный доступ для обновления: ") ||
                    install.starts_with("Нет доступа к каталогу установки для обновления: ") ||
                    install.starts_with("Файл приложения занят или недоступен. Запущена установленная версия: "))
            << install;
      }
      // A lock file the disk keeps private stays, as lock files do; none
      // that does not count, no probe and no stage.
      EXPECT_EQ(Left(dir, offered || !want.starts_with("Не удалось получить исключительный доступ")), "nothing");
    }
    table << fmt::format("  {:<32} check: {}\n  {:<32} install: {}; left: {}\n", l.name, check, "", install,
                         Left(dir, true));
    SetFlags(exe, 0, FS_IMMUTABLE_FL | FS_APPEND_FL);
    SetFlags(dir, 0, FS_IMMUTABLE_FL | FS_APPEND_FL);
  }
  std::cout << table.str() << std::flush;
}

// The disk fills up as the new version starts, so it cannot write its
// confirmation: it says it started and could not confirm, naming the full
// disk and the folder; the version put back says the same, never that the
// new one did not start.
TEST_F(InstallFolderTest, ANewVersionThatCannotConfirmOnAFullDiskSaysItStarted) {
  const std::string point = mounts_->MakeOrSkip(MountKind::rootsTmpfs);
  if (point.empty()) GTEST_SKIP() << "no tmpfs here";
  const fs::path dir = fs::path(point) / "app";
  fs::create_directory(dir);
  const fs::path exe = dir / "veltrin-quillon";
  fs::copy_file(FAKE_OLD_APP, exe);
  ::chmod(exe.c_str(), 0755);
  const std::string log = Install(exe, "fill");
  SCOPED_TRACE(log);
  EXPECT_TRUE(Has(log,
                  "3.0.6 confirm: Не удалось подтвердить запуск новой версии: новая версия запустилась, но не "
                  "смогла записать подтверждение: недостаточно места на диске в папке программы «" +
                      dir.string() +
                      "». Освободите место и повторите обновление. Прежняя версия будет восстановлена "
                      "автоматически"));
  EXPECT_TRUE(Has(log,
                  "3.0.5 confirm: Новая версия запустилась, но не смогла подтвердить запуск: недостаточно места "
                  "на диске в папке программы «" +
                      dir.string() + "». Предыдущая версия восстановлена. Освободите место и повторите обновление"));
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_OLD_APP));
  fs::remove(dir / "filler");
}

}  // namespace
}  // namespace veltrin::selfupdate::foldertest
