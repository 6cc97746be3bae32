// File systems mounted the ways a machine really mounts them, for the folder
// rules' tests: root's NTFS disk through ntfs-3g, the same disk mounted for a
// user, a disk a desktop user's disk service mounted for that user, a disk
// the file system table lets users mount, a bindfs view, root's own ext4
// disk and tmpfs, exFAT disks through exfat-fuse for root and for a clerk,
// root's FAT disk where the kernel has vfat, an overlay, and exFAT as root
// mounts it with no options. Each is made in the calling process's mount namespace,
// which must be a private one of the test's (root_place.hpp makes it): the
// disks are loop devices over images, and the mount helper's notes and the
// file system table are the test's own (a fresh /run, a bound /etc/fstab).
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltrin::testing {

// A loop device over the image file `image`, or "" where none can be had.
// The caller detaches it (losetup -d).
inline std::string AttachLoop(const std::string& image) {
  std::string loop;
  if (FILE* p = ::popen(("losetup -f --show '" + image + "' 2>/dev/null").c_str(), "r")) {
    char buf[64] = {};
    if (std::fgets(buf, sizeof buf, p)) loop = buf;
    ::pclose(p);
  }
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  return loop;
}

enum class MountKind {
  rootsNtfs,     // ntfs-3g as root with permissions: fuseblk, user_id=0, default_permissions
  plainNtfs,     // ntfs-3g as root without them: everyone may write whatever the rights shown
  usersNtfs,     // ntfs-3g as root for a user (uid=, gid=): the user's files
  desktopMount,  // ext4 a desktop disk service mounted for a user under /media/<user>
  fstabUser,     // ext4 root mounted through an fstab entry that lets users mount it
  bindfs,        // a FUSE view of a folder of root's, run by root
  rootsExt4,     // ext4 on a loop device of root's image
  rootsTmpfs,    // tmpfs
  rootsExfat,    // exfat-fuse as root (umask=022): every file root's, 0755 or 0644
  clerksExfat,   // exfat-fuse for the test's clerk (uid=, gid= 51201, umask=077)
  rootsVfat,     // the kernel's vfat as root (umask=022), where the kernel has it
  rootsOverlay,  // an overlay of root's (lower and upper folders on the test's tmpfs)
  plainExfat,    // exfat-fuse as root with no options: every folder shows 0777
  imageNtfs,     // ntfs-3g as root over an image file (no loop device), without permissions
};

inline const char* MountKindName(MountKind k) {
  switch (k) {
    case MountKind::rootsNtfs: return "root's NTFS disk through ntfs-3g";
    case MountKind::plainNtfs: return "root's NTFS disk through ntfs-3g without permission checks";
    case MountKind::usersNtfs: return "an NTFS disk mounted for a user (uid=)";
    case MountKind::desktopMount: return "a disk a desktop user's disk service mounted";
    case MountKind::fstabUser: return "an fstab entry users may mount";
    case MountKind::bindfs: return "bindfs run by root";
    case MountKind::rootsExt4: return "root's ext4 disk";
    case MountKind::rootsTmpfs: return "root's tmpfs";
    case MountKind::rootsExfat: return "root's exFAT disk through exfat-fuse";
    case MountKind::clerksExfat: return "an exFAT disk through exfat-fuse for a clerk (uid=)";
    case MountKind::rootsVfat: return "root's FAT disk (vfat)";
    case MountKind::rootsOverlay: return "root's overlay";
    case MountKind::plainExfat: return "root's exFAT disk through exfat-fuse with no options";
    case MountKind::imageNtfs: return "root's NTFS image file through ntfs-3g without permissions";
  }
  return "";
}

// The mounts made, taken away (with their loop devices) at the end.
class TestMounts {
 public:
  // `base` is a folder of root's alone (root_place.hpp) for the images and
  // the mount points.
  explicit TestMounts(std::string base) : base_(std::move(base)) {}
  ~TestMounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    for (const std::string& loop : loops_) std::system(("losetup -d " + loop + " 2>/dev/null").c_str());
    if (runMounted_) ::umount2("/run", MNT_DETACH);
    if (mediaMounted_) ::umount2("/media", MNT_DETACH);
    if (fstabBound_) ::umount2("/etc/fstab", MNT_DETACH);
  }
  TestMounts(const TestMounts&) = delete;
  TestMounts& operator=(const TestMounts&) = delete;

  // Make's mount point, or "" after a "[ SKIPPED  ]" line saying why this
  // machine cannot make it.
  std::string MakeOrSkip(MountKind kind, const std::optional<std::string>& options = std::nullopt) {
    std::string why;
    std::string point = Make(kind, why, options);
    if (point.empty()) std::cout << "[ SKIPPED  ] " << MountKindName(kind) << ": " << why << "\n";
    return point;
  }

  // Mounts the disk of the FUSE mount at `point` (an NTFS or exFAT kind)
  // again with `options` ("-o permissions"), as its administrator would
  // after a refusal; false when the program refused.
  bool Remount(const std::string& point, const std::string& options) {
    auto it = remount_.find(point);
    if (it == remount_.end() || ::umount2(point.c_str(), 0) != 0) return false;
    return std::system(
               (it->second.first + " " + options + " '" + it->second.second + "' '" + point + "' >/dev/null 2>&1")
                   .c_str()) == 0;
  }

  // The mount point of a fresh mount of `kind` whose root folder is root's
  // with mode 0755 (unless the kind says otherwise), or "" with `why` set
  // when this machine cannot make it. `options` replaces the kind's own
  // options of exfat-fuse or ntfs-3g ("-o uid=…").
  std::string Make(MountKind kind, std::string& why, const std::optional<std::string>& options = std::nullopt) {
    const std::string name = "m" + std::to_string(points_.size() + loops_.size() + 1);
    std::string point = base_ + "/" + name;
    auto run = [&](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    auto loopOf = [&](const std::string& mkfs) -> std::string {
      const std::string image = base_ + "/" + name + ".img";
      if (!run("truncate -s 8M '" + image + "'") || !run(mkfs + " '" + image + "'")) {
        why = "cannot make the image (" + mkfs + ")";
        return "";
      }
      std::string loop = AttachLoop(image);
      if (loop.empty()) why = "no loop device here";
      if (!loop.empty()) loops_.push_back(loop);
      return loop;
    };
    switch (kind) {
      case MountKind::rootsNtfs:
      case MountKind::plainNtfs:
      case MountKind::usersNtfs:
      case MountKind::imageNtfs: {
        if (::access("/usr/bin/ntfs-3g", X_OK) != 0) {
          why = "ntfs-3g is not installed";
          return "";
        }
        std::string source;
        if (kind == MountKind::imageNtfs) {
          source = base_ + "/" + name + ".img";
          if (!run("truncate -s 8M '" + source + "'") || !run("mkntfs -q -F -f '" + source + "'")) {
            why = "cannot make the image (mkntfs)";
            return "";
          }
        } else {
          source = loopOf("mkntfs -q -F -f");
          if (source.empty()) return "";
        }
        std::filesystem::create_directories(point);
        const std::string given = options                        ? *options
                                  : kind == MountKind::rootsNtfs ? "-o permissions"
                                  : kind == MountKind::usersNtfs ? "-o uid=65534,gid=65534,umask=022"
                                                                 : "";
        if (!run("ntfs-3g " + given + " '" + source + "' '" + point + "'")) {
          why = "ntfs-3g cannot mount here";
          return "";
        }
        points_.push_back(point);
        remount_[point] = {"ntfs-3g", source};
        if (kind == MountKind::rootsNtfs) ::chmod(point.c_str(), 0755);  // as its administrator set it
        return point;
      }
      case MountKind::desktopMount:
      case MountKind::fstabUser:
      case MountKind::rootsExt4: {
        const std::string loop = loopOf("mkfs.ext4 -q -F");
        if (loop.empty()) return "";
        if (kind == MountKind::desktopMount) {
          if (!freshRun(why) || !freshMedia(why)) return "";
          point = "/media/nobody/DISK";
        }
        std::filesystem::create_directories(point);
        if (::mount(loop.c_str(), point.c_str(), "ext4", 0, nullptr) != 0) {
          why = "cannot mount ext4 here";
          return "";
        }
        points_.push_back(point);
        if (kind == MountKind::desktopMount) {
          std::filesystem::create_directories("/run/mount");
          std::ofstream("/run/mount/utab", std::ios::app)
              << "SRC=" << loop << " TARGET=" << point << " ROOT=/ OPTS=uhelper=udisks2\n";
        }
        if (kind == MountKind::fstabUser) {
          if (!ownFstab(why)) return "";
          std::ofstream(base_ + "/fstab", std::ios::app) << loop << " " << point << " ext4 user,noauto 0 0\n";
        }
        return point;
      }
      case MountKind::bindfs: {
        if (::access("/usr/bin/bindfs", X_OK) != 0) {
          why = "bindfs is not installed";
          return "";
        }
        const std::string shown = point + "-source";
        std::filesystem::create_directories(shown);
        std::filesystem::create_directories(point);
        ::chmod(shown.c_str(), 0755);
        if (!run("/usr/bin/bindfs '" + shown + "' '" + point + "'")) {
          why = "no FUSE mount can be made here";
          return "";
        }
        points_.push_back(point);
        return point;
      }
      case MountKind::rootsExfat:
      case MountKind::clerksExfat:
      case MountKind::plainExfat: {
        if (::access("/usr/sbin/mount.exfat-fuse", X_OK) != 0 || ::access("/usr/sbin/mkfs.exfat", X_OK) != 0) {
          why = "exfat-fuse or exfatprogs is not installed";
          return "";
        }
        const std::string loop = loopOf("mkfs.exfat");
        if (loop.empty()) return "";
        std::filesystem::create_directories(point);
        const std::string given = options                         ? *options
                                  : kind == MountKind::rootsExfat ? "-o umask=022"
                                  : kind == MountKind::plainExfat ? ""
                                                                  : "-o uid=51201,gid=51201,umask=077";
        if (!run("/usr/sbin/mount.exfat-fuse " + given + " " + loop + " '" + point + "'")) {
          why = "exfat-fuse cannot mount here";
          return "";
        }
        points_.push_back(point);
        remount_[point] = {"/usr/sbin/mount.exfat-fuse", loop};
        return point;
      }
      case MountKind::rootsVfat: {
        if (::access("/usr/sbin/mkfs.vfat", X_OK) != 0) {
          why = "dosfstools is not installed";
          return "";
        }
        const std::string loop = loopOf("mkfs.vfat");
        if (loop.empty()) return "";
        std::filesystem::create_directories(point);
        if (::mount(loop.c_str(), point.c_str(), "vfat", 0, "umask=022") != 0) {
          why = std::string("the kernel cannot mount vfat here: ") + std::strerror(errno);
          return "";
        }
        points_.push_back(point);
        return point;
      }
      case MountKind::rootsOverlay: {
        const std::string lower = point + "-lower", upper = point + "-upper", work = point + "-work";
        for (const std::string& d : {lower, upper, work, point}) std::filesystem::create_directories(d);
        ::chmod(lower.c_str(), 0755);
        ::chmod(upper.c_str(), 0755);
        const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
        if (::mount("veltrin-overlay", point.c_str(), "overlay", 0, options.c_str()) != 0) {
          why = std::string("cannot mount an overlay here: ") + std::strerror(errno);
          return "";
        }
        points_.push_back(point);
        return point;
      }
      case MountKind::rootsTmpfs: {
        std::filesystem::create_directories(point);
        if (::mount("veltrin-test", point.c_str(), "tmpfs", 0, "mode=0755,size=8m") != 0) {
          why = "cannot mount tmpfs here";
          return "";
        }
        points_.push_back(point);
        return point;
      }
    }
    return "";
  }

 private:
  // A /run of the test's own, for the mount helper's notes and the desktop
  // mount's folders.
  bool freshRun(std::string& why) { return runMounted_ || freshTmpfs("/run", runMounted_, why); }
  // A /media of the test's own (unless the test's base already lies in one).
  bool freshMedia(std::string& why) {
    return mediaMounted_ || base_.starts_with("/media/") || freshTmpfs("/media", mediaMounted_, why);
  }
  // An empty tmpfs on `target` (root's, 0755), noted in `mounted`.
  static bool freshTmpfs(const std::string& target, bool& mounted, std::string& why) {
    if (::mount(("veltrin-" + target.substr(1)).c_str(), target.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      why = "cannot mount a fresh " + target;
      return false;
    }
    mounted = true;
    return true;
  }
  bool ownFstab(std::string& why) {
    if (fstabBound_) return true;
    const std::string table = base_ + "/fstab";
    std::ofstream(table) << "# the test's own\n";
    ::chmod(table.c_str(), 0644);
    if (::mount(table.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr) != 0) {
      why = "cannot bind /etc/fstab";
      return false;
    }
    fstabBound_ = true;
    return true;
  }

  std::string base_;
  std::vector<std::string> points_;
  std::vector<std::string> loops_;
  std::map<std::string, std::pair<std::string, std::string>> remount_;  // point: program, disk
  bool runMounted_ = false;
  bool mediaMounted_ = false;
  bool fstabBound_ = false;
};

}  // namespace veltrin::testing
