// Connections to SMB network shares: who a share is connected as, adding a
// connection with a login and password, cancelling it, and where the share
// is reachable on this computer.
//
// A share is named by its root "\\server\share" (backslashes). Outcomes are
// codes as the Windows network calls give them, so callers decide on the
// same numbers everywhere:
//   0     done / connected
//   1203  no network or a bad path (kNoNetOrBadPath)
//   1219  the server is already connected under other credentials
//   2250  the share is not connected (kNotConnected)
//   other a failure, described by `text`
//
// On Linux the implementation is CIFS mounts (NewCifsShares): a connection
// is a cifs entry of /proc/self/mountinfo; adding one runs mount.cifs (root
// only) and records the mount it made; cancelling one unmounts it. Only a
// mount whose record names it (its mount id, mount point and source, in
// this boot) is ever taken down; any other, wherever it is, stays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace veltrin::platform {

inline constexpr int kNoNetOrBadPath = 1203;
inline constexpr int kSessionCredentialConflict = 1219;
inline constexpr int kNotConnected = 2250;
inline constexpr int kInvalidParameter = 87;
inline constexpr int kAccessDenied = 5;
// The server refused the user name or the password (ERROR_LOGON_FAILURE).
inline constexpr int kLogonFailure = 1326;
inline constexpr int kExtendedError = 1208;

// A code and, for a failure, what went wrong (never a password).
struct ShareOutcome {
  int code = 0;
  std::string text;
  bool ok() const { return code == 0; }
};

// The user a share is connected as, or the code that says why none.
struct ShareUser {
  std::string user;  // "DOMAIN\user" when the connection names a domain
  int code = 0;
  std::string text;
  // Connected, but by this layer for a run that no longer holds it (a run
  // killed while it used the share): add() takes it down and connects the
  // share anew with the credentials it is given.
  bool leftover = false;
  // Set for a connection in this layer's own folder that its records do not
  // prove it made (an administrator's mount there, or one made again after
  // a reboot): what to tell about it. Such a connection is left in place.
  std::string notOurs;
};

class NetworkShares {
 public:
  virtual ~NetworkShares() = default;
  virtual ShareUser connectionUser(std::string_view root) = 0;
  // Connects the share with `login` ("user", "DOMAIN\user" or
  // "user@domain") and `password`; not remembered, never interactive. A
  // leftover connection of the share (see ShareUser) is dropped first. The
  // connection is held for the caller until it cancels it (or its process
  // ends), so no other process takes it for a leftover meanwhile.
  virtual ShareOutcome add(std::string_view root, std::string_view login, std::string_view password) = 0;
  // Drops the connection add() made, without forcing open files closed,
  // and the hold add() took on it. A connection of the share that this
  // layer cannot prove it made is left in place and the outcome says so.
  virtual ShareOutcome cancel(std::string_view root) = 0;
  // The local folder through which the share is reached; the absence of a
  // connection is an error that counts as errors::ErrNotExist.
  virtual Result<std::string> localPath(std::string_view root) = 0;
};

// "DOMAIN\user" and "user@domain" as their two parts; a plain name has no
// domain.
struct NetworkLogin {
  std::string domain;
  std::string user;
};
NetworkLogin splitNetworkLogin(std::string_view login);

// Whether two logins name the same account, letter case aside: the user
// parts are equal, and so are the domains when both name one.
bool sameNetworkUser(std::string_view a, std::string_view b);

// Values that cannot be handed on to a mount safely: a server or share with
// ",", "=" or a control character gives "некорректный адрес сетевой папки",
// such a login "некорректное имя пользователя сетевой папки", a password
// with CR or LF "некорректный пароль сетевой папки".
Status checkShareRoot(std::string_view root);
Status checkShareLogin(std::string_view login);
Status checkSharePassword(std::string_view password);

// The share's server and share name from a root "\\server\share".
struct ShareName {
  std::string server;
  std::string share;
};
Result<ShareName> parseShareRoot(std::string_view root);

struct CifsOptions {
  std::string mountinfo = "/proc/self/mountinfo";
  std::string mountProgram = "/sbin/mount.cifs";
  // Our mount points: <mountBase>/<24 hex of the lower-cased root>, 0700.
  // Each mount made is recorded in "<mount point>.mount" beside it (its
  // mount id, mount point, source and the boot it was made in), written
  // durably before add() reports the connection. A mount of ours is held by
  // the process that made it through an open-file-description lock on
  // "<mount point>.lock" beside it; a mount that its record names and whose
  // lock no one holds is a leftover. Nothing else under the base is ours.
  std::string mountBase = "/run/veltrin-storage/smb";
  // The running boot's identity, which a record must carry.
  std::string bootId = "/proc/sys/kernel/random/boot_id";
  // Mounting needs root; a process without it uses only the shares that
  // are already mounted.
  bool canMount = false;
  // umount2; replaced in tests, which never mount.
  std::function<int(const std::string& mountPoint)> unmount;
};

// The CIFS implementation; `options.canMount` defaults to whether the
// process runs with euid 0 when built by NewCifsSharesForProcess.
std::shared_ptr<NetworkShares> NewCifsShares(CifsOptions options);
std::shared_ptr<NetworkShares> NewCifsSharesForProcess();

// One cifs entry of a mountinfo text.
struct CifsMount {
  uint64_t id = 0;         // the mount id (first field)
  uint64_t parent = 0;     // the mount id of the mount it sits on
  std::string source;      // "//server/share", escapes decoded
  std::string root;        // the folder of the share shown at the mount point ("/" for the whole share)
  std::string mountPoint;  // escapes decoded
  std::string user;        // "DOMAIN\user" or "user"
};
std::vector<CifsMount> parseCifsMounts(std::string_view mountinfo);

// The local folder at which `m` shows the folder `sharePath` of its share
// ("/" for the share's root, "/a/b" below it), composed from the mount's
// root field; nothing when the mount shows only another part of the share
// (a bind mount of a subfolder shows that subfolder, never the root).
std::optional<std::string> cifsFolderOf(const CifsMount& m, std::string_view sharePath);

}  // namespace veltrin::platform
