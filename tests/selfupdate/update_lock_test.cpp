// Whose update lock counts (needs root: the users run in children with the
// test's own account lists, storage/private_users.hpp). In each install
// folder a laboratory uses (the user's own, a shared 2775 root:lab, a sticky
// 1777 one) something is put under the lock file's name beforehand (by
// another user, or by a member of the group), and alice then checks for an
// update and installs one with the real helper. Only another update of this
// installation at work holds her back; whatever else lies there is left as
// it was, and another legitimate updater who takes the lock afterwards still
// keeps her out.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "core/files_fault.hpp"
#include "core/sha256.hpp"
#include "fakes/eventually.hpp"
#include "fakes/test_ca.hpp"
#include "platform/child_process.hpp"
#include "selfupdate/stage.hpp"
#include "selfupdate/update_lock.hpp"
#include "storage/private_users.hpp"

extern char** environ;

namespace veltrin::selfupdate::locktest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veltrin::testing::PrivateGroup;
using veltrin::testing::PrivateUser;
using veltrin::testing::PrivateUsers;

constexpr uid_t kAlice = 41001, kBob = 41002, kCarol = 41003;
constexpr gid_t kLab = 41100;
const std::string kBusy = "Не удалось получить исключительный доступ для обновления";
// The refusal while another update of the program in `exe`'s folder holds the lock.
std::string HeldFor(const fs::path& exe) {
  return kBusy + ": программу в папке «" + exe.parent_path().string() +
         "» сейчас обновляет другой пользователь или другое окно программы. Дождитесь окончания того обновления "
         "или узнайте, кто его запустил, и повторите попытку";
}

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A lock held by a process of its own until the test lets it go.
class Holder {
 public:
  Holder() = default;
  Holder(int socket, pid_t pid) : socket_(socket), pid_(pid) {}
  Holder(Holder&& o) noexcept : socket_(std::exchange(o.socket_, -1)), pid_(std::exchange(o.pid_, -1)) {}
  ~Holder() { Release(); }
  bool Held() const { return pid_ > 0; }
  // Lets the holder end and waits (bounded) until it has.
  void Release() {
    if (socket_ >= 0) ::close(std::exchange(socket_, -1));
    if (pid_ <= 0) return;
    const pid_t pid = std::exchange(pid_, -1);
    EXPECT_TRUE(veltrin::testing::Eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; },
                                             "the lock's holder to end", 30s, 5ms));
  }

 private:
  int socket_ = -1;
  pid_t pid_ = -1;
};

struct Layout {
  std::string name;
  uid_t dirOwner;
  mode_t dirMode;
  gid_t dirGroup;
  uid_t programOwner;
  gid_t programGroup;
  mode_t programMode;
  std::string planter;  // who puts things under the lock's name
  std::string peer;     // another legitimate updater (its lock keeps alice out)
};

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> all{
      {"own folder", kAlice, 0755, kAlice, kAlice, kAlice, 0755, "carol", "alice"},
      {"2775 root:lab", 0, 02775, kLab, 0, kLab, 0775, "bob", "bob"},
      {"1777 sticky", 0, 01777, 0, kAlice, kAlice, 0755, "carol", "alice"},
  };
  return all;
}

class UpdateLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    fs::permissions(base_.path(), static_cast<fs::perms>(0755));
    for (const char* d : {"users", "pkg", "logs", "elsewhere"}) fs::create_directory(base_.path() / d);
    fs::permissions(base_.path() / "logs", static_cast<fs::perms>(0777));
    fs::copy_file(FAKE_NEW_APP, base_.path() / "pkg" / "new.bin");
    fs::permissions(base_.path() / "pkg" / "new.bin", static_cast<fs::perms>(0644));
    users_ = std::make_unique<PrivateUsers>(
        (base_.path() / "users").string(),
        std::vector<PrivateUser>{{"alice", kAlice, kAlice}, {"bob", kBob, kBob}, {"carol", kCarol, kCarol}},
        std::vector<PrivateGroup>{
            {"alice", kAlice, {}}, {"bob", kBob, {}}, {"carol", kCarol, {}}, {"lab", kLab, {"alice", "bob"}}});
  }
  void TearDown() override {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
  }

  // A folder of `layout` holding the installed old version.
  fs::path Installed(const std::string& dir, const Layout& layout) {
    const fs::path folder = base_.path() / dir;
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), layout.dirOwner, layout.dirGroup), 0);
    EXPECT_EQ(::chmod(folder.c_str(), layout.dirMode), 0);
    const fs::path exe = folder / "veltrin-quillon";
    fs::copy_file(FAKE_OLD_APP, exe);
    EXPECT_EQ(::chown(exe.c_str(), layout.programOwner, layout.programGroup), 0);
    EXPECT_EQ(::chmod(exe.c_str(), layout.programMode), 0);
    return exe;
  }

  std::vector<std::string> Env(const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("FAKE_LOG=" + log.string());
    return env;
  }

  // As `user`: whether an update would be offered ("ok" or the reason).
  std::string FolderCheckAs(const std::string& user, const fs::path& exe) {
    const fs::path log = base_.path() / "logs" / (user + "-folder-" + std::to_string(++runs_) + ".log");
    users_->Run(&users_->user(user), 022, nullptr, [&]() -> std::string {
      std::vector<std::string> env = Env(log);
      env.push_back("FAKE_CHECK_FOLDER=1000");
      auto ran = platform::Start({.path = exe.string(), .argv = {exe.string()}, .env = env});
      if (ran) ran->WaitFor(60s);
      return "";
    });
    std::string text = Bytes(log);
    const auto at = text.find("folder: ");
    return at == std::string::npos ? text : text.substr(at + 8, text.size() - at - 9);
  }

  // As `user`, installs the new version with the real helper. "" when the
  // new version confirmed and cleared its stage, else the events.
  std::string UpdateAs(const std::string& user, const fs::path& exe) {
    const fs::path log = base_.path() / "logs" / (user + "-update-" + std::to_string(++runs_) + ".log");
    const fs::path package = base_.path() / "pkg" / "new.bin";
    const std::string digest = sha256::ToHex(*sha256::File(package.string()));
    return users_->Run(&users_->user(user), 022, nullptr, [&]() -> std::string {
      std::vector<std::string> env = Env(log);
      for (const std::string& v : {"FAKE_PACKAGE=" + package.string(), "FAKE_SHA256=" + digest,
                                   std::string("FAKE_TARGET_VERSION=3.0.6"), std::string("FAKE_NEW_MODE=confirm")}) {
        env.push_back(v);
      }
      auto started = platform::Start({.path = exe.string(), .argv = {exe.string()}, .env = env});
      if (!started) return "start: " + started.error().Text();
      started->WaitFor(60s);
      auto done = veltrin::testing::Eventually(
          [&] {
            const std::string text = Bytes(log);
            return text.find("3.0.6 stage gone\n") != std::string::npos ||
                   (text.find("launch: ") != std::string::npos && text.find("launch: ok\n") == std::string::npos);
          },
          "the new version to clear the stage, or the refusal", 60s, 20ms);
      const std::string text = Bytes(log);
      if (!done || text.find("3.0.6 stage gone\n") == std::string::npos) return "events:\n" + text;
      return "";
    });
  }

  // Runs `take` as `user` (nullptr: root) in a process that keeps what it
  // took until the Holder is released. Not held when `take` failed.
  Holder HoldAs(const PrivateUser* user, const std::function<bool()>& take) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {};
    std::string ran = users_->Run(user, 022, nullptr, [&]() -> std::string {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(sv[0]);
        char took = take() ? 'y' : 'n';
        pid_t self = ::getpid();
        (void)!::write(sv[1], &took, 1);
        (void)!::write(sv[1], &self, sizeof self);
        char c;
        while (::read(sv[1], &c, 1) > 0) {}  // until the test lets go
        ::_exit(0);
      }
      return pid > 0 ? "" : "fork failed";
    });
    ::close(sv[1]);
    EXPECT_EQ(ran, "");
    char took = 'n';
    pid_t pid = -1;
    pollfd p{sv[0], POLLIN, 0};
    if (::poll(&p, 1, 30000) == 1 && ::read(sv[0], &took, 1) == 1) {
      if (::read(sv[0], &pid, sizeof pid) != sizeof pid) pid = -1;
    }
    EXPECT_GT(pid, 0) << "the holder did not answer";
    if (pid <= 0) {
      ::close(sv[0]);
      return {};
    }
    Holder holder(sv[0], pid);
    if (took != 'y') holder.Release();
    return holder;
  }

  // Another update of the program at `exe`, by `user`, at work: it holds the
  // update lock as the helper does.
  Holder UpdatingAs(const std::string& user, const fs::path& exe) {
    return HoldAs(&users_->user(user), [exe] {
      auto lock = detail::OpenUpdateLock(exe.string());
      if (!lock) return false;
      new detail::UpdateLock(std::move(*lock));  // kept until the process ends
      return true;
    });
  }

  fakes::TempDir base_;
  std::unique_ptr<PrivateUsers> users_;
  int runs_ = 0;
};

std::string Row(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
  return fmt::format("{:<44}| {:<9}| {:<14}| {}\n", a, b, c, d);
}

// What is at a path, to see that it was left as it was.
std::string Describe(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "nothing";
  std::string d = std::to_string(st.st_ino) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                  std::to_string(st.st_mode);
  if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(p).string();
  return d;
}

class LockTableTest : public UpdateLockTest, public ::testing::WithParamInterface<int> {};

TEST_P(LockTableTest, OnlyAnotherUpdateAtWorkHoldsAnUpdateBackWhateverLiesUnderTheLocksName) {
  struct Plant {
    std::string what;
    // Makes it at `at` in the install folder of `exe`, owned by `planter`;
    // may hold something until the Holder is released.
    std::function<Holder(const fs::path& at, const fs::path& exe, const PrivateUser& planter, const Layout&)> make;
    bool ownLock = false;      // alice's own lock file (it may be brought to its shared form)
    bool legitHolder = false;  // another update holds it: the only case that refuses
  };
  auto owned = [](const fs::path& at, const PrivateUser& u, gid_t g) {
    EXPECT_EQ(::lchown(at.c_str(), u.uid, g), 0) << at;
  };
  auto groupOf = [](const Layout& l, const PrivateUser& u) { return l.dirGroup == kLab ? kLab : u.gid; };
  auto file = [&](const fs::path& at, const PrivateUser& u, gid_t g, mode_t mode) {
    std::ofstream(at).put('x');
    owned(at, u, g);
    EXPECT_EQ(::chmod(at.c_str(), mode), 0);
  };
  auto symlinkTo = [&](std::function<fs::path(const fs::path& exe, const PrivateUser&)> target) {
    return [&, target](const fs::path& at, const fs::path& exe, const PrivateUser& u, const Layout& l) {
      fs::create_symlink(target(exe, u), at);
      owned(at, u, groupOf(l, u));
      return Holder();
    };
  };
  const std::vector<Plant> plants{
      {"folder",
       [&](const fs::path& at, const fs::path&, const PrivateUser& u, const Layout& l) {
         fs::create_directory(at);
         std::ofstream(at / "inside").put('x');
         owned(at, u, groupOf(l, u));
         return Holder();
       }},
      {"symlink to the program", symlinkTo([](const fs::path& exe, const PrivateUser&) { return exe; })},
      {"symlink to the planter's file", symlinkTo([&](const fs::path&, const PrivateUser& u) {
         const fs::path target = base_.path() / "elsewhere" / (u.name + "-file");
         if (!fs::exists(target)) file(target, u, u.gid, 0666);
         return target;
       })},
      {"symlink to a folder", symlinkTo([](const fs::path&, const PrivateUser&) { return fs::path("/"); })},
      {"dangling symlink",
       symlinkTo([this](const fs::path&, const PrivateUser&) { return base_.path() / "elsewhere" / "missing"; })},
      {"FIFO",
       [&](const fs::path& at, const fs::path&, const PrivateUser& u, const Layout& l) {
         EXPECT_EQ(::mkfifo(at.c_str(), 0666), 0);
         owned(at, u, groupOf(l, u));
         return Holder();
       }},
      {"planter's file 0644",
       [&](const fs::path& at, const fs::path&, const PrivateUser& u, const Layout& l) {
         file(at, u, groupOf(l, u), 0644);
         return Holder();
       }},
      {"planter's file 0666, locked, folder locked",
       [&](const fs::path& at, const fs::path&, const PrivateUser& u, const Layout& l) {
         file(at, u, groupOf(l, u), 0666);
         const fs::path dir = at.parent_path();
         Holder h = HoldAs(&u, [at, dir] {
           const int fd = ::open(at.c_str(), O_RDWR | O_CLOEXEC);
           const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
           struct flock fl {};
           fl.l_type = F_WRLCK;
           fl.l_whence = SEEK_SET;
           fl.l_len = 1;
           return fd >= 0 && dfd >= 0 && ::flock(dfd, LOCK_EX | LOCK_NB) == 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
         });
         EXPECT_TRUE(h.Held()) << "the planter could not lock its file";
         return h;
       }},
      {"0600 lock of another user",
       [&](const fs::path& at, const fs::path&, const PrivateUser& u, const Layout& l) {
         file(at, u, groupOf(l, u), 0600);
         return Holder();
       }},
      {"peer's lock + ACL entry, held by carol",
       [&](const fs::path& at, const fs::path&, const PrivateUser&, const Layout& l) {
         // Mode bits of a lock file that counts (0660 with the shared
         // folder's group, where the group bits show the mask), yet carol,
         // who may not replace the program, opens it through its own entry.
         const PrivateUser& peer = users_->user(l.peer);
         const bool lab = l.dirGroup == kLab;
         file(at, peer, lab ? kLab : peer.gid, lab ? 0660 : 0600);
         const std::string text = fmt::format("u::rw-,u:{}:rw-,g::{},m::rw-,o::---", kCarol, lab ? "rw-" : "---");
         acl_t acl = ::acl_from_text(text.c_str());
         EXPECT_NE(acl, nullptr);
         EXPECT_EQ(::acl_set_file(at.c_str(), ACL_TYPE_ACCESS, acl), 0) << text;
         ::acl_free(acl);
         Holder h = HoldAs(&users_->user("carol"), [at] {
           const int fd = ::open(at.c_str(), O_RDWR | O_CLOEXEC);
           struct flock fl {};
           fl.l_type = F_WRLCK;
           fl.l_whence = SEEK_SET;
           fl.l_len = 1;
           return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
         });
         EXPECT_TRUE(h.Held()) << "carol could not lock the file her entry opens";
         return h;
       }},
      {"alice's own lock",
       [&](const fs::path& at, const fs::path&, const PrivateUser&, const Layout& l) {
         file(at, PrivateUser{"alice", kAlice, kAlice}, l.dirGroup == kLab ? kLab : kAlice,
              l.dirGroup == kLab ? 0660 : 0600);
         return Holder();
       },
       true},
      {"alice's own lock, held by another update",
       [&](const fs::path& at, const fs::path& exe, const PrivateUser&, const Layout& l) {
         file(at, PrivateUser{"alice", kAlice, kAlice}, l.dirGroup == kLab ? kLab : kAlice,
              l.dirGroup == kLab ? 0660 : 0600);
         Holder h = UpdatingAs(l.peer, exe);
         EXPECT_TRUE(h.Held()) << "the other update could not take the lock";
         return h;
       },
       true, true},
  };

  const Layout& layout = Layouts()[static_cast<std::size_t>(GetParam())];
  std::map<std::string, std::array<std::string, 3>> table;
  int cell = 0;
  for (const Plant& plant : plants) {
    SCOPED_TRACE(layout.name + " / " + plant.what);
    const fs::path exe = Installed("cell-" + std::to_string(++cell), layout);
    const fs::path at = exe.parent_path() / std::string(detail::kLockName);
    Holder held = plant.make(at, exe, users_->user(layout.planter), layout);
    const std::string before = Describe(at);

    const std::string check = FolderCheckAs("alice", exe);
    const std::string update = UpdateAs("alice", exe);
    const bool updated = update.empty();
    const bool installedNew = Bytes(exe) == Bytes(FAKE_NEW_APP);
    held.Release();

    // The reference: refused only where another update holds the lock.
    if (plant.legitHolder) {
      EXPECT_EQ(check, HeldFor(exe));
      EXPECT_NE(update.find("launch: " + HeldFor(exe)), std::string::npos) << update;
      EXPECT_FALSE(installedNew);
    } else {
      EXPECT_EQ(check, "ok");
      EXPECT_EQ(update, "");
      EXPECT_TRUE(installedNew);
    }
    if (!plant.ownLock) {
      EXPECT_EQ(Describe(at), before) << "what lay there was changed";
    }

    // Another legitimate updater at work still keeps alice out.
    std::string excluded = "-";
    {
      Holder peer = UpdatingAs(layout.peer, exe);
      EXPECT_TRUE(peer.Held());
      excluded = FolderCheckAs("alice", exe);
      EXPECT_EQ(excluded, HeldFor(exe));
    }
    EXPECT_EQ(FolderCheckAs("alice", exe), "ok") << "the lock stayed taken after its holder ended";

    const std::string offered = check == "ok" ? "yes" : check == HeldFor(exe) ? "no: busy" : "no: " + check;
    const std::string result =
        updated ? "installed" : (update.find(kBusy) != std::string::npos ? "refused: busy" : "FAILED");
    const std::string others = excluded == HeldFor(exe) ? "alice not offered: busy" : "NOT EXCLUDED: " + excluded;
    table[plant.what] = {offered, result, others};
  }

  std::ostringstream out;
  out << "\nlock table, " << layout.name << ": alice checks for an update and installs it; then " << layout.peer
      << "'s update holds the lock and alice checks again\n";
  out << Row("planted under .veltrin-quillon-update.lock", "offered", "update", "other update at work");
  for (const Plant& plant : plants) {
    const auto& [offered, update, others] = table[plant.what];
    out << Row(plant.what, offered, update, others);
  }
  std::cout << out.str() << std::flush;
}

std::string LayoutTag(const ::testing::TestParamInfo<int>& info) {
  static const char* const kTags[] = {"OwnFolder", "SharedGroupFolder", "StickyFolder"};
  return kTags[info.param];
}
INSTANTIATE_TEST_SUITE_P(Layouts, LockTableTest, ::testing::Values(0, 1, 2), LayoutTag);

// Every lock file of a generated owner, group and mode, held by its owner,
// judged against what the kernel lets each user do: alice is never held back
// by a file that someone who may not replace the program could open (and so
// hold), and always by one only they can open, that she can open to see its
// lock, and whose group access, if any, is the shared folder's own (a file
// of another group counts as no one's: its members are not known from the
// folder). Who may replace the program is found by trying it: a file of the
// program's owner beside it is renamed over by each user.
TEST_P(LockTableTest, AHeldLockFileHoldsAliceBackOnlyWhenNobodyElseCouldHoldIt) {
  const Layout& layout = Layouts()[static_cast<std::size_t>(GetParam())];
  const fs::path exe = Installed("generated", layout);
  const fs::path dir = exe.parent_path();
  const fs::path lockFile = dir / std::string(detail::kLockName);
  const std::vector<std::string> names{"alice", "bob", "carol"};

  std::map<std::string, bool> mayReplace;
  for (const std::string& name : names) {
    const fs::path target = dir / "stand-in";
    fs::copy_file(exe, target, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(target.c_str(), layout.programOwner, layout.programGroup), 0);
    const fs::path mine = dir / ("from-" + name);
    const std::string r = users_->Run(&users_->user(name), 022, nullptr, [&]() -> std::string {
      const int fd = ::open(mine.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return "n";
      ::close(fd);
      return ::rename(mine.c_str(), target.c_str()) == 0 ? "y" : "n";
    });
    mayReplace[name] = r == "y";
    fs::remove(mine);
    fs::remove(target);
  }

  struct Owner {
    std::string name;  // "root" or a user
    uid_t uid;
    gid_t ownGroup;
  };
  const std::vector<Owner> owners{
      {"alice", kAlice, kAlice}, {"bob", kBob, kBob}, {"carol", kCarol, kCarol}, {"root", 0, 0}};
  int held = 0, states = 0;
  for (const Owner& owner : owners) {
    const bool ownerMay = owner.uid == 0 || mayReplace[owner.name];
    for (const gid_t group : {kLab, owner.ownGroup}) {
      for (const mode_t mode : {0600, 0640, 0660, 0604, 0606, 0666}) {
        SCOPED_TRACE(fmt::format("{} owner {} group {} mode {:o}", layout.name, owner.name, group, mode));
        fs::remove(lockFile);
        std::ofstream(lockFile).put('x');
        ASSERT_EQ(::chown(lockFile.c_str(), owner.uid, group), 0);
        ASSERT_EQ(::chmod(lockFile.c_str(), mode), 0);
        const fs::path at = lockFile;
        Holder holder = HoldAs(owner.uid == 0 ? nullptr : &users_->user(owner.name), [at] {
          const int fd = ::open(at.c_str(), O_RDWR | O_CLOEXEC);
          struct flock fl {};
          fl.l_type = F_WRLCK;
          fl.l_whence = SEEK_SET;
          fl.l_len = 1;
          return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
        });
        ASSERT_TRUE(holder.Held());

        // Who could open it (and so hold a lock on it), and alice's probe.
        bool strangerCould = !ownerMay;
        bool aliceOpens = false;
        std::string probe;
        for (const std::string& name : names) {
          const std::string r = users_->Run(&users_->user(name), 022, nullptr, [&]() -> std::string {
            const int rd = ::open(at.c_str(), O_RDONLY | O_CLOEXEC);
            const int rw = ::open(at.c_str(), O_RDWR | O_CLOEXEC);
            std::string out = std::string(rd >= 0 || rw >= 0 ? "o" : "-") + (rw >= 0 ? "w" : "-");
            if (name == "alice") {
              auto s = detail::ProbeUpdateLock(exe.string());
              out += s ? "free" : s.error().Text();
            }
            return out;
          });
          if (r[0] == 'o' && !mayReplace[name]) strangerCould = true;
          if (name == "alice") {
            aliceOpens = r[1] == 'w';
            probe = r.substr(2);
          }
        }
        // Never held back by a file someone else could hold.
        if (strangerCould) {
          EXPECT_EQ(probe, "free");
        }
        // Held back by any such file alice can open that is provably
        // theirs: no group access, or only the shared folder's own group.
        const bool provable = (mode & 0060) == 0 || (layout.dirGroup == kLab && group == kLab);
        if (!strangerCould && aliceOpens && provable) {
          EXPECT_EQ(probe, HeldFor(at));
        }
        held += probe == HeldFor(at);
        ++states;
      }
    }
  }
  std::cout << fmt::format(
      "{}: {} of {} held lock files hold alice back; may replace the program: alice {}, bob {}, "
      "carol {}\n",
      layout.name, held, states, mayReplace["alice"], mayReplace["bob"], mayReplace["carol"]);
  EXPECT_GT(held, 0);
}

// An earlier version made the lock file 0600 for its user. In a shared
// folder the other members still update (they lock apart from it, on a
// lock file of the group), its owner brings it to the group's form, and
// each member's update keeps the other out.
// A disk error or a full disk at any durable step of taking the lock is
// told as such, with the folder and the remedy, never as another update at
// work; and the lock is then free for the next try.
// A probe left by a check killed between making and removing it is taken
// away by the next check, when it is this account's and old enough that no
// check at work can still hold it; a fresh one and another account's stay.
TEST(UpdateLockProbeTest, AProbeAKilledCheckLeftIsTakenAwayByTheNext) {
  fakes::TempDir dir;
  const fs::path exe = dir.path() / "veltrin-quillon";
  std::ofstream(exe).put('x');
  const std::string prefix = std::string(detail::kLockName) + "-probe.";
  const fs::path left = dir.path() / (prefix + "0123456789abcdef0123456789abcdef");
  const fs::path fresh = dir.path() / (prefix + "fedcba9876543210fedcba9876543210");
  const fs::path theirs = dir.path() / (prefix + "00000000000000000000000000000000");
  for (const fs::path& p : {left, fresh, theirs}) std::ofstream(p).put('x');
  const struct timespec old[2] = {{.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0},
                                  {.tv_sec = ::time(nullptr) - 3600, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, theirs.c_str(), old, 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(theirs.c_str(), 51002, 51002), 0);
  }
  (void)detail::ProbeUpdateLock(exe.string());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(fs::exists(theirs), root);
}

TEST(UpdateLockFaultTest, ADiskErrorOrFullDiskOnTheLockFileIsToldAsSuch) {
  fakes::TempDir dir;
  const fs::path exe = dir.path() / "veltrin-quillon";
  std::ofstream(exe).put('x');
  files::fault::Reset();
  ASSERT_TRUE(detail::OpenUpdateLock(exe.string()));
  const int steps = files::fault::Count();
  files::fault::Disarm();
  ASSERT_GE(steps, 1);
  for (int err : {EIO, ENOSPC}) {
    int refused = 0;
    for (int i = 1; i <= steps; ++i) {
      for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path() != exe) fs::remove_all(e.path());
      }
      files::fault::Arm(i, err);
      auto lock = detail::OpenUpdateLock(exe.string());
      files::fault::Disarm();
      SCOPED_TRACE("errno " + std::to_string(err) + ", step " + std::to_string(i));
      if (lock) continue;
      const std::string want = kBusy + ": " +
                               (err == EIO ? "ошибка диска в папке программы «" + dir.path().string() +
                                                 "». Проверьте диск и повторите обновление"
                                           : "недостаточно места на диске в папке программы «" + dir.path().string() +
                                                 "». Освободите место и повторите обновление");
      EXPECT_EQ(lock.error().Text(), want);
      EXPECT_TRUE(detail::OpenUpdateLock(exe.string())) << "the lock stayed taken after a failed step";
      ++refused;
    }
    EXPECT_GE(refused, 1) << "no step of taking the lock could fail";
  }
}

TEST_F(UpdateLockTest, AnEarlierOwnerOnlyLockFileInASharedFolderShutsNoMemberOut) {
  const fs::path exe = Installed("lab", Layouts()[1]);
  const fs::path old = exe.parent_path() / std::string(detail::kLockName);
  std::ofstream(old).put('x');
  ASSERT_EQ(::chown(old.c_str(), kAlice, kLab), 0);
  ASSERT_EQ(::chmod(old.c_str(), 0600), 0);

  EXPECT_EQ(FolderCheckAs("bob", exe), "ok");
  ASSERT_EQ(UpdateAs("bob", exe), "");
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_NEW_APP));
  ASSERT_EQ(::chmod(exe.c_str(), 0775), 0);
  fs::copy_file(FAKE_OLD_APP, exe, fs::copy_options::overwrite_existing);
  ASSERT_EQ(UpdateAs("alice", exe), "");
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_NEW_APP));

  // The old file is the group's now; bob's lock file beside it too.
  std::vector<std::string> locks;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(std::string(detail::kLockName))) continue;
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, kLab) << name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
    locks.push_back(name);
  }
  EXPECT_EQ(locks.size(), 2u);

  for (const auto& [holding, asking] : {std::pair{"alice", "bob"}, std::pair{"bob", "alice"}}) {
    Holder h = UpdatingAs(holding, exe);
    ASSERT_TRUE(h.Held()) << holding;
    EXPECT_EQ(FolderCheckAs(asking, exe), HeldFor(exe)) << holding << " holds";
  }
  EXPECT_EQ(FolderCheckAs("bob", exe), "ok");
}

// The owner of a shared folder who is not in its group updates as well (the
// folder gives their lock file its group), and so do the members after
// them; each keeps the other out.
TEST_F(UpdateLockTest, TheOwnerOfASharedFolderOutsideItsGroupUpdatesToo) {
  const fs::path exe =
      Installed("carols", Layout{"carol's 2775 carol:lab", kCarol, 02775, kLab, 0, kLab, 0775, "", ""});
  EXPECT_EQ(FolderCheckAs("carol", exe), "ok");
  ASSERT_EQ(UpdateAs("carol", exe), "");
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_NEW_APP));
  fs::copy_file(FAKE_OLD_APP, exe, fs::copy_options::overwrite_existing);
  ASSERT_EQ(UpdateAs("alice", exe), "");
  EXPECT_EQ(Bytes(exe), Bytes(FAKE_NEW_APP));
  for (const auto& [holding, asking] : {std::pair{"alice", "carol"}, std::pair{"carol", "alice"}}) {
    Holder h = UpdatingAs(holding, exe);
    ASSERT_TRUE(h.Held()) << holding;
    EXPECT_EQ(FolderCheckAs(asking, exe), HeldFor(exe)) << holding << " holds";
  }
}

// Updaters that all find no lock file to share (something else lies under
// the first name) make their own at the same moment, each then looking once
// more: however they interleave, no two of them hold the lock at once.
TEST(UpdateLockRaceTest, UpdatersMakingLockFilesAtOnceStillExcludeEachOther) {
  constexpr int kRounds = 40, kUpdaters = 6;
  auto* inside = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  std::atomic<int>* both = inside + 1;
  int took = 0;
  for (int round = 0; round < kRounds; ++round) {
    fakes::TempDir dir;
    const std::string target = (dir.path() / "veltrin-quillon").string();
    std::ofstream(target).put('x');
    fs::create_directory(dir.path() / std::string(detail::kLockName));
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kUpdaters; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)!::read(go[0], &c, 1);  // all start together
        auto lock = detail::OpenUpdateLock(target);
        if (!lock) ::_exit(1);
        if (inside->fetch_add(1) != 0) both->fetch_add(1);
        ::usleep(2000);
        inside->fetch_sub(1);
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      took += WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
  }
  EXPECT_EQ(both->load(), 0) << "two updaters held the lock at once";
  EXPECT_GT(took, 0) << "no updater ever took the lock";
  std::cout << took << " of " << kRounds * kUpdaters << " updaters took the lock; " << both->load()
            << " took it while another held it\n";
  ::munmap(inside, 2 * sizeof(std::atomic<int>));
}

}  // namespace
}  // namespace veltrin::selfupdate::locktest
