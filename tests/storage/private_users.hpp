// Local users of a test's own. A forked child gets a mount namespace of its
// own in which /etc/passwd and /etc/group are the test's lists (bind
// mounts), so the accounts, their private groups and a shared laboratory
// group exist for that child alone; it then works as root or becomes one of
// the users (its groups, uid, gid and umask), as that user's login would.
// Needs root (the namespace and the switch of user).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace veltrin::testing {

struct PrivateUser {
  std::string name;
  uid_t uid;
  gid_t gid;  // the primary group
};

struct PrivateGroup {
  std::string name;
  gid_t gid;
  std::vector<std::string> members;  // the group's own member list
};

class PrivateUsers {
 public:
  // The lists are written into `folder` (which must exist); root and its
  // group are always there.
  PrivateUsers(std::string folder, std::vector<PrivateUser> users, std::vector<PrivateGroup> groups)
      : folder_(std::move(folder)), users_(std::move(users)), groups_(std::move(groups)) {
    std::ofstream passwd(folder_ + "/passwd");
    passwd << "root:x:0:0:root:/root:/bin/sh\n";
    for (const PrivateUser& u : users_) {
      passwd << u.name << ":x:" << u.uid << ":" << u.gid << "::" << folder_ << ":/bin/sh\n";
    }
    std::ofstream group(folder_ + "/group");
    group << "root:x:0:\n";
    for (const PrivateGroup& g : groups_) {
      group << g.name << ":x:" << g.gid << ":";
      for (size_t i = 0; i < g.members.size(); ++i) group << (i ? "," : "") << g.members[i];
      group << "\n";
    }
  }

  const PrivateUser& user(const std::string& name) const {
    for (const PrivateUser& u : users_) {
      if (u.name == name) return u;
    }
    throw std::runtime_error("no such user: " + name);
  }
  gid_t group(const std::string& name) const {
    for (const PrivateGroup& g : groups_) {
      if (g.name == name) return g.gid;
    }
    throw std::runtime_error("no such group: " + name);
  }

  // Runs `asRoot` and then `body` in a child that sees the lists; `body` runs
  // as `as` (nullptr: root) with `mask` as its umask. The result is what the
  // two returned, joined ("" when all held), or "skip: ..." when the child
  // could not be set up.
  std::string Run(const PrivateUser* as, mode_t mask, const std::function<std::string()>& asRoot,
                  const std::function<std::string()>& body) const {
    const std::string report = folder_ + "/report-" + std::to_string(++runs_);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Opened as root: the report is written whoever the child became.
      const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      auto leave = [&](const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
          ssize_t n = ::write(fd, text.data() + done, text.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        std::fflush(nullptr);
        ::_exit(0);
      };
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        leave("skip: no mount namespace here");
      }
      for (const char* name : {"passwd", "group"}) {
        const std::string list = folder_ + "/" + name;
        const std::string target = std::string("/etc/") + name;
        // What an earlier test of this process bound there (its file since
        // removed) is taken away first, in this namespace only.
        while (::umount2(target.c_str(), MNT_DETACH) == 0) {}
        if (::mount(list.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          leave("skip: cannot bind " + target);
        }
      }
      std::string out = asRoot ? asRoot() : "";
      if (as) {
        std::vector<gid_t> extra;
        for (const PrivateGroup& g : groups_) {
          for (const std::string& m : g.members) {
            if (m == as->name) extra.push_back(g.gid);
          }
        }
        if (::setgroups(extra.size(), extra.data()) != 0 || ::setresgid(as->gid, as->gid, as->gid) != 0 ||
            ::setresuid(as->uid, as->uid, as->uid) != 0) {
          leave("switching to " + as->name + " failed");
        }
      }
      ::umask(mask);
      out += body();
      leave(out);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(report);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "\nthe child ended abnormally";
    return text;
  }

 private:
  std::string folder_;
  std::vector<PrivateUser> users_;
  std::vector<PrivateGroup> groups_;
  mutable int runs_ = 0;
};

}  // namespace veltrin::testing
