#include "storage/folder_sharing.hpp"

#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <acl/libacl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/quote.hpp"

namespace veltrin::storage {
namespace {

// Write and search together: what renaming or creating an entry needs.
constexpr mode_t kOthersChange = S_IWOTH | S_IXOTH;
constexpr mode_t kGroupChange = S_IWGRP | S_IXGRP;

}  // namespace

std::string localUserName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

namespace {

std::optional<uid_t> userID(const char* name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_uid;
  return std::nullopt;
}

// getpwent walks one list per process.
std::mutex userListMu;

// The group's name and the users in it other than `except`: named in its
// member list or having it as their primary group. None when the system
// does not know the group.
struct groupMembers {
  std::string name;
  std::vector<std::string> others;
};
std::optional<groupMembers> membersBesides(gid_t gid, const std::vector<uid_t>& except) {
  auto excepted = [&](uid_t u) { return std::find(except.begin(), except.end(), u) != except.end(); };
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  int rc = 0;
  while ((rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || !found) return std::nullopt;
  groupMembers m{.name = found->gr_name, .others = {}};
  for (char** p = found->gr_mem; p && *p; ++p) {
    auto uid = userID(*p);
    if (!uid || !excepted(*uid)) m.others.emplace_back(*p);  // an unknown name cannot be shown to be nobody else
  }
  {
    std::lock_guard lock(userListMu);
    std::vector<char> pbuf(16384);
    passwd pw{};
    passwd* next = nullptr;
    ::setpwent();
    while (::getpwent_r(&pw, pbuf.data(), pbuf.size(), &next) == 0 && next) {
      if (next->pw_gid == gid && !excepted(next->pw_uid)) m.others.emplace_back(next->pw_name);
    }
    ::endpwent();
  }
  std::sort(m.others.begin(), m.others.end());
  m.others.erase(std::unique(m.others.begin(), m.others.end()), m.others.end());
  return m;
}

std::string quotedList(const std::vector<std::string>& names) {
  constexpr size_t kShown = 3;
  std::string out;
  for (size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i) out += ", ";
    out += text::Quote(names[i]);
  }
  if (names.size() > kShown) out += fmt::format(" и ещё {}", names.size() - kShown);
  return out;
}

// Why the group `gid` that may write counts, or "" when it is nobody else's.
std::string groupWriters(gid_t gid, const std::vector<uid_t>& except) {
  auto members = membersBesides(gid, except);
  if (!members) return fmt::format("запись разрешена группе с номером {}, состав которой неизвестен", gid);
  if (members->others.empty()) return {};
  return fmt::format("запись разрешена группе {}, в которой есть и другие пользователи: {}", text::Quote(members->name),
                     quotedList(members->others));
}

struct AclHolder {
  acl_t acl = nullptr;
  ~AclHolder() {
    if (acl) acl_free(acl);
  }
};

// Who may change entries by the access list: the owning group's, the named
// users' and groups' (each cut by the mask) and everyone's write and search.
struct writers {
  bool others = false;
  bool owningGroup = false;
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
};

bool changes(acl_permset_t perms) {
  return acl_get_perm(perms, ACL_WRITE) == 1 && acl_get_perm(perms, ACL_EXECUTE) == 1;
}

Result<writers> writersOf(const std::string& path, const struct stat& st) {
  writers w;
  AclHolder acl{acl_get_file(path.c_str(), ACL_TYPE_ACCESS)};
  if (!acl.acl) {
    if (errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS) {
      return Fail(errors::FromErrno("acl_get_file", path));
    }
    // No access lists here: the mode bits are the whole story.
    w.others = (st.st_mode & kOthersChange) == kOthersChange;
    w.owningGroup = (st.st_mode & kGroupChange) == kGroupChange;
    return w;
  }
  bool maskChanges = true;
  struct named {
    acl_tag_t tag;
    id_t id;
  };
  std::vector<named> entries;
  bool groupObj = false;
  acl_entry_t entry;
  for (int r = acl_get_entry(acl.acl, ACL_FIRST_ENTRY, &entry); r == 1;
       r = acl_get_entry(acl.acl, ACL_NEXT_ENTRY, &entry)) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t perms;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &perms) != 0) {
      return Fail(errors::FromErrno("acl_get_entry", path));
    }
    switch (tag) {
      case ACL_MASK: maskChanges = changes(perms); break;
      case ACL_OTHER: w.others = changes(perms); break;
      case ACL_GROUP_OBJ: groupObj = changes(perms); break;
      case ACL_USER:
      case ACL_GROUP:
        if (changes(perms)) {
          void* q = acl_get_qualifier(entry);
          if (!q) return Fail(errors::FromErrno("acl_get_qualifier", path));
          entries.push_back({tag, tag == ACL_USER ? *static_cast<uid_t*>(q) : *static_cast<gid_t*>(q)});
          acl_free(q);
        }
        break;
      default: break;
    }
  }
  w.owningGroup = groupObj && maskChanges;
  if (maskChanges) {
    for (const named& n : entries) {
      if (n.tag == ACL_USER)
        w.users.push_back(static_cast<uid_t>(n.id));
      else
        w.groups.push_back(static_cast<gid_t>(n.id));
    }
  }
  return w;
}

bool cifsMount(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return false;
  auto type = static_cast<unsigned long>(fs.f_type);
  return type == SMB_SUPER_MAGIC || type == 0xFF534D42ul /* CIFS */ || type == 0xFE534D42ul /* SMB2 */;
}

}  // namespace

Result<FolderSharing> folderSharing(const std::string& path, const struct stat& st, bool stickyGuards) {
  const uid_t me = ::geteuid();
  FolderSharing out;
  out.owner = st.st_uid;
  out.ownedByMe = st.st_uid == me;
  out.networkMount = cifsMount(path);
  if (st.st_uid != me && st.st_uid != 0) {
    out.who = fmt::format("папка принадлежит пользователю {}", text::Quote(localUserName(st.st_uid)));
    return out;
  }
  if (stickyGuards && (st.st_mode & S_ISVTX) != 0) return out;
  auto w = writersOf(path, st);
  if (!w) return Fail(w.error());
  if (w->others) {
    out.who = "запись разрешена всем пользователям компьютера";
    return out;
  }
  const std::vector<uid_t> nobodyElse{me, 0, st.st_uid};
  for (uid_t u : w->users) {
    if (std::find(nobodyElse.begin(), nobodyElse.end(), u) == nobodyElse.end()) {
      out.who = fmt::format("запись разрешена пользователю {}", text::Quote(localUserName(u)));
      return out;
    }
  }
  std::vector<gid_t> groups = w->groups;
  if (w->owningGroup) groups.insert(groups.begin(), st.st_gid);
  for (gid_t g : groups) {
    if (std::string why = groupWriters(g, nobodyElse); !why.empty()) {
      out.who = std::move(why);
      return out;
    }
  }
  return out;
}

}  // namespace veltrin::storage
