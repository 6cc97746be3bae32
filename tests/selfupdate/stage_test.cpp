/*
 * Exercises the update stage's helpers on real folders, ACLs, ELF files and a live process.
 * Results pass through ErrorOf, so many checks compare the exact error text: a refusal for the
 * wrong reason fails, and so does a reworded message. The tests share no state, but the steps
 * within one build on each other, since each reuses the stage or file as the step before left it.
 */
#include "selfupdate/stage.hpp"

#include <acl/libacl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"

namespace veltrin::selfupdate::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Turns success into a fixed text that can be compared like a message, so one EXPECT_EQ covers
// both outcomes and prints the actual reason on a mismatch.
template <typename T>
std::string ErrorOf(const Result<T>& s) {
  return s ? "(no error)" : s.error().Text();
}

// Replaces the whole ACL of the given type, so entries absent from the text are dropped. A default
// ACL applies to folders only and is inherited by what is created inside them.
void SetAcl(const fs::path& p, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr);
  ASSERT_EQ(acl_set_file(p.c_str(), type, acl), 0) << std::strerror(errno);
  acl_free(acl);
}

std::string AclText(const fs::path& p) {
  acl_t acl = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "";
  char* t = acl_to_any_text(acl, nullptr, ',', 0);
  // The text belongs to libacl, so it is copied before it is freed.
  std::string out = t;
  acl_free(t);
  acl_free(acl);
  return out;
}

TEST(StageTest, OnlyAPrivateFolderOfThisUserPassesAsTheStage) {
  fakes::TempDir dir;
  // Resolved first because a symlink among the parent folders is itself a reason for refusal, as
  // the parent-link case below shows.
  const fs::path installDir = fs::canonical(dir.path());
  // The install folder hands everyone access by default; the stage takes none of it.
  SetAcl(installDir, "u::rwx,g::rwx,o::rwx", ACL_TYPE_DEFAULT);
  const std::string stage = (installDir / ".veltrin-quillon-update-AAAA").string();
  ASSERT_TRUE(MakeInstallerStage(stage));
  EXPECT_EQ(fs::status(stage).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(CheckInstallerStage(stage)) << ErrorOf(CheckInstallerStage(stage));
  EXPECT_FALSE(MakeInstallerStage(stage));  // never over something that is there

  const std::string unsafe = "Каталог подготовки Linux использует небезопасные разрешения";
  fs::permissions(stage, static_cast<fs::perms>(0750));
  EXPECT_EQ(ErrorOf(CheckInstallerStage(stage)), unsafe);
  fs::permissions(stage, static_cast<fs::perms>(0700));
  // With a mask present, the group bits of the mode show the mask, so this stage reads as 0770
  // although g::--- gives the owning group nothing.
  SetAcl(stage, "u::rwx,u:65534:rwx,g::---,m::rwx,o::---");
  EXPECT_EQ(ErrorOf(CheckInstallerStage(stage)), unsafe);
  // Three base entries need no mask, so the mode is 0700 again and the same folder passes.
  SetAcl(stage, "u::rwx,g::---,o::---");
  EXPECT_TRUE(CheckInstallerStage(stage));

  const fs::path link = installDir / "link";
  fs::create_directory_symlink(stage, link);
  EXPECT_EQ(ErrorOf(CheckInstallerStage(link.string())), "Ожидался каталог подготовки обновления");
  // Here the last component is a real folder and only its parent is a link, which gets a different
  // message from a stage that is itself a link.
  const fs::path linkedParent = installDir / "parent-link";
  fs::create_directory_symlink(installDir, linkedParent);
  EXPECT_EQ(ErrorOf(CheckInstallerStage((linkedParent / ".veltrin-quillon-update-AAAA").string())),
            "Путь к каталогу подготовки изменён");

  // Giving a folder away needs root, so other users skip this. It comes last because the stage no
  // longer belongs to the test's user afterwards.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(stage.c_str(), 65534, 65534), 0);
    EXPECT_EQ(ErrorOf(CheckInstallerStage(stage)),
              "Каталог подготовки обновления не принадлежит текущему пользователю");
  }
}

TEST(StageTest, MarkersAreReadAndWrittenOnlyInsideTheStage) {
  fakes::TempDir dir;
  const std::string stage = (fs::canonical(dir.path()) / "stage").string();
  ASSERT_TRUE(MakeInstallerStage(stage));
  ASSERT_TRUE(WriteInstallerMarker(stage, "confirmed", "TOKEN:3.0.6"));
  EXPECT_EQ(fs::status(fs::path(stage) / "confirmed").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadInstallerMarker(stage, "confirmed").value_or("?"), "TOKEN:3.0.6");
  EXPECT_FALSE(WriteInstallerMarker(stage, "confirmed", "TOKEN:3.0.7"));  // created exclusively

  const std::string outside = dir.WriteFile("outside", "TOKEN");
  fs::create_symlink(outside, fs::path(stage) / "cleanup");
  EXPECT_FALSE(ReadInstallerMarker(stage, "cleanup"));
  EXPECT_FALSE(WriteInstallerMarker(stage, "cleanup", "X"));
  EXPECT_FALSE(ReadInstallerMarker(stage, "../outside"));
  EXPECT_FALSE(WriteInstallerMarker(stage, "../planted", "X"));
  // From the stage, ../planted would land in this folder, so its absence shows that the refused
  // write left nothing behind.
  EXPECT_FALSE(fs::exists(dir.path() / "planted"));

  std::ofstream(fs::path(stage) / "long") << std::string(129, 'x');
  EXPECT_FALSE(ReadInstallerMarker(stage, "long"));
  // A plain read-only open of a FIFO blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((fs::path(stage) / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadInstallerMarker(stage, "fifo"));  // refused, not waited on
}

TEST(StageTest, PackageMustBeAProgramForThisArchitecture) {
  auto check = [](const std::string& path, std::string_view arch) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a lambda that returns
    // a value.
    EXPECT_GE(fd, 0) << path;
    Status s = CheckInstallerExecutable(fd, arch);
    ::close(fd);
    return ErrorOf(s);
  };
  ASSERT_EQ(BuildArchitecture(), "amd64") << "the table below is written for x86-64 builds";
  EXPECT_EQ(check(FAKE_NEW_APP, "amd64"), "(no error)");
  EXPECT_EQ(check(FAKE_NEW_APP, "arm64"), "Для обновления Linux ожидается исполняемый файл ARM64");
  EXPECT_EQ(check(FAKE_NEW_APP, "386"), "Для обновления Linux ожидается исполняемый файл x86");
  EXPECT_EQ(check(FAKE_NEW_APP, "riscv64"), "Архитектура установленной сборки Linux не поддерживает обновление");
  // Finds the file libsodium was loaded from: a valid ELF of the right architecture that is still
  // not a program. This relies on libsodium being linked dynamically.
  Dl_info info{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&crypto_sign_verify_detached), &info), 0);
  EXPECT_EQ(check(info.dli_fname, "amd64"), "Для обновления Linux ожидается исполняемый файл x64");  // a library
  fakes::TempDir dir;
  EXPECT_EQ(check(dir.WriteFile("script", "#!/bin/sh\necho hi\n"), "amd64"),
            "Пакет обновления Linux не является исполняемым файлом ELF");
  // Six bytes with the right magic but far too few for an ELF header. The literal is split because
  // E is a hex digit and would otherwise be taken into the \x7f escape.
  EXPECT_EQ(check(dir.WriteFile("short",
                                "\x7f"
                                "ELF\x02\x01"),
                  "amd64"),
            "Пакет обновления Linux не является исполняемым файлом ELF");
}

TEST(StageTest, NewExecutableGetsTheInstalledOnesPermissions) {
  fakes::TempDir dir;
  const fs::path old = dir.WriteFile("old", "old");
  const fs::path fresh = dir.WriteFile("new", "new");
  fs::permissions(old, static_cast<fs::perms>(0751));
  fs::permissions(fresh, static_cast<fs::perms>(0600));
  auto apply = InstallerPermissions(old.string());
  ASSERT_TRUE(apply) << apply.error().Text();
  ASSERT_TRUE((*apply)(fresh.string()));
  EXPECT_EQ(fs::status(fresh).permissions(), static_cast<fs::perms>(0751));

  // Extra ACL entries travel with it; a new file's own extra entries go.
  SetAcl(old, "u::rwx,u:65534:r-x,g::r-x,m::r-x,o::--x");
  SetAcl(fresh, "u::rw-,u:65533:rwx,g::---,m::rwx,o::---");
  // Asked for again because the old file has gained an ACL entry since the first call.
  apply = InstallerPermissions(old.string());
  ASSERT_TRUE(apply);
  ASSERT_TRUE((*apply)(fresh.string()));
  EXPECT_EQ(AclText(fresh), AclText(old));

  const fs::path plain = dir.WriteFile("plain", "p");
  fs::permissions(plain, static_cast<fs::perms>(0755));
  apply = InstallerPermissions(plain.string());
  ASSERT_TRUE(apply);
  ASSERT_TRUE((*apply)(fresh.string()));
  // Zero means no entries beyond the mode bits; 1 would mean leftovers and -1 an error. The mode
  // check alone could miss a leftover named user.
  EXPECT_EQ(acl_extended_file(fresh.c_str()), 0);
  EXPECT_EQ(fs::status(fresh).permissions(), static_cast<fs::perms>(0755));
}

TEST(StageTest, ParentWatchChecksTheProgramAndWaits) {
  auto child = platform::Start({.path = "/bin/sleep", .argv = {"/bin/sleep", "30"}});
  ASSERT_TRUE(child) << child.error().Text();
  // The pid is alive but runs sleep, so a live process alone is not enough: its program must match
  // the given path.
  EXPECT_EQ(ErrorOf(WatchInstallerParent(child->Pid(), FAKE_OLD_APP)), "Помощник получил путь к другому приложению");
  auto parent = WatchInstallerParent(child->Pid(), "/bin/sleep");
  ASSERT_TRUE(parent) << parent.error().Text();
  // The child sleeps for 30 seconds, so 50 ms must run out. The timeout does not use up the watch,
  // which is waited on again after the kill.
  EXPECT_EQ(ErrorOf(parent->Wait(50ms)), "Истекло время ожидания завершения установленной версии");
  ASSERT_TRUE(child->Kill());
  EXPECT_TRUE(parent->Wait(10s));
  // Must still succeed after the watch has seen the exit, so watching may not take the child's
  // exit status away.
  EXPECT_TRUE(child->WaitFor(10s));
  // The child has ended by now, so the watch fails to open at all, with a different message from
  // the wrong-program case.
  EXPECT_EQ(ErrorOf(WatchInstallerParent(child->Pid(), "/bin/sleep")),
            "Не удалось открыть задачу ожидания прежней версии");
}

}  // namespace
}  // namespace veltrin::selfupdate::detail
