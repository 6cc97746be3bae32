// A folder for root's tests of the folder rules, every folder above which is
// root's alone wherever the project was cloned (a clone under /tmp too): the
// test process moves into a private mount namespace of its own (once) and
// mounts a fresh root-only tmpfs over an empty folder of root's right below
// "/"; only this process sees it, and the mount goes with the object.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace veltrin::testing {

class RootPlace {
 public:
  RootPlace() {
    if (geteuid() != 0) {
      skip = "needs root";
      return;
    }
    static const std::string entered = [] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("mount --make-rprivate /: ") + std::strerror(errno);
      }
      return std::string();
    }();
    if (!entered.empty()) {
      skip = "no private mount namespace here: " + entered;
      return;
    }
    for (const char* candidate : {"/srv", "/media", "/opt", "/mnt"}) {
      struct stat st {};
      if (::lstat(candidate, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        continue;
      }
      if (::mount("veltrin-test", candidate, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,uid=0,gid=0,size=64m") != 0) {
        continue;
      }
      mountPoint_ = candidate;
      path_ = mountPoint_ + "/place";
      ::mkdir(path_.c_str(), 0755);
      return;
    }
    skip = "no folder of root's below / to mount a private tmpfs over";
  }
  ~RootPlace() {
    if (!mountPoint_.empty()) ::umount2(mountPoint_.c_str(), MNT_DETACH);
  }
  RootPlace(const RootPlace&) = delete;
  RootPlace& operator=(const RootPlace&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  std::string skip;  // why there is no such folder here, or ""

 private:
  std::string mountPoint_;
  std::string path_;
};

}  // namespace veltrin::testing
