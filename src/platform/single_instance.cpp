#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/known_folders.hpp"

namespace veltrin::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "show\n";
constexpr std::string_view kAnswer = "ok\n";
// How long a later launch keeps trying to reach the first one, which may be
// between taking the lock and listening, or still starting up.
constexpr auto kConnectPatience = std::chrono::seconds(10);
constexpr auto kAnswerPatience = std::chrono::seconds(30);
// How long the first instance waits for a connected peer to send its request.
constexpr int kRequestPatienceMs = 2000;

using files::File;

bool ValidIdentity(const std::string& id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return id.front() != '.';
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Fail("путь сокета слишком длинный: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

// The user on the other end of a connected Unix socket.
Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Fail(errors::FromErrno("getsockopt SO_PEERCRED"));
  return cred.uid;
}

// Reads until `want` is complete, the peer closes, or the time is up.
bool ReadExactly(int fd, std::string_view want, Clock::time_point deadline) {
  std::string got;
  char buf[16];
  while (got.size() < want.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd, buf, std::min(sizeof buf, want.size() - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == want;
}

// Asks the process listening on `socket_path` to show itself. Fails with the
// connect error (errno kept) when nobody listens there yet.
Status HandOver(const std::string& socket_path) {
  auto addr = SocketAddress(socket_path);
  if (!addr) return Fail(addr.error());
  File fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.IsOpen()) return Fail(errors::FromErrno("socket"));
  if (connect(fd.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(errors::FromErrno("connect", socket_path));
  }
  auto uid = PeerUid(fd.fd());
  if (!uid) return Fail(uid.error());
  if (*uid != getuid()) return Fail("запущенный экземпляр принадлежит другому пользователю: " + socket_path);
  if (auto sent = files::SendAll(fd.fd(), kRequest, socket_path); !sent) return Fail(sent.error());
  if (!ReadExactly(fd.fd(), kAnswer, Clock::now() + kAnswerPatience)) {
    return Fail("запущенный экземпляр не ответил на запрос показать окно");
  }
  return {};
}

}  // namespace

PrimaryInstance::PrimaryInstance(File lock, File listen, File stop, std::string socket_path)
    : lock_(std::move(lock)), listen_(std::move(listen)), stop_(std::move(stop)), socketPath_(std::move(socket_path)) {}

PrimaryInstance::~PrimaryInstance() {
  uint64_t one = 1;
  if (write(stop_.fd(), &one, sizeof one) < 0) {
    // The listener also ends when the process does; nothing else to do.
  }
  if (listener_.joinable()) listener_.join();
  unlink(socketPath_.c_str());
  // The members close the socket, then the lock.
}

void PrimaryInstance::Serve(std::function<void()> on_second_launch) {
  listener_ = std::jthread([this, cb = std::move(on_second_launch)] { Listen(cb); });
}

void PrimaryInstance::Listen(const std::function<void()>& on_second_launch) {
  const uid_t self = getuid();
  for (;;) {
    pollfd fds[2] = {{listen_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    File conn(accept4(listen_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.IsOpen()) continue;
    auto uid = PeerUid(conn.fd());
    if (!uid || *uid != self) continue;  // only our own user may ask
    if (!ReadExactly(conn.fd(), kRequest, Clock::now() + std::chrono::milliseconds(kRequestPatienceMs))) continue;
    on_second_launch();
    (void)files::SendAll(conn.fd(), kAnswer, "");  // a peer that has gone needs no answer
  }
}

Result<std::unique_ptr<PrimaryInstance>> ClaimInstance(const std::string& runtime_dir, const std::string& identity) {
  if (!ValidIdentity(identity)) return Fail("недопустимый идентификатор экземпляра: " + identity);
  const std::string lock_path = runtime_dir + "/" + identity + ".lock";
  const std::string socket_path = runtime_dir + "/" + identity + ".sock";
  if (auto addr = SocketAddress(socket_path); !addr) return Fail(addr.error());
  // Only this user can reach the folder, so the socket is never open to
  // anyone else, not even between its creation and the change of its mode.
  if (auto s = CheckPrivateFolder(runtime_dir, getuid()); !s) return Fail(s.error());

  File lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), lock_path);
  if (!lock.IsOpen()) return Fail(errors::FromErrno("open", lock_path));

  const auto give_up = Clock::now() + kConnectPatience;
  for (;;) {
    if (flock(lock.fd(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(errors::FromErrno("flock", lock_path));
    // Someone holds the identity: hand over to it. It may not be listening
    // yet; try again (and retry the lock, in case it has just ended).
    auto handed = HandOver(socket_path);
    if (handed) return std::unique_ptr<PrimaryInstance>();
    int code = errors::ErrnoOf(handed.error());
    bool not_yet = code == ENOENT || code == ECONNREFUSED;
    if (!not_yet || Clock::now() >= give_up) {
      return Fail(errors::Wrap(handed.error(), "передача запуска уже работающему экземпляру"));
    }
    usleep(50 * 1000);
  }

  // This process is the first: a socket left by a process that ended is stale.
  if (unlink(socket_path.c_str()) != 0 && errno != ENOENT) return Fail(errors::FromErrno("unlink", socket_path));
  auto addr = SocketAddress(socket_path);
  File listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), socket_path);
  if (!listener.IsOpen()) return Fail(errors::FromErrno("socket"));
  if (bind(listener.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(errors::FromErrno("bind", socket_path));
  }
  if (chmod(socket_path.c_str(), 0600) != 0) return Fail(errors::FromErrno("chmod", socket_path));
  if (listen(listener.fd(), 16) != 0) return Fail(errors::FromErrno("listen", socket_path));
  File stop(eventfd(0, EFD_CLOEXEC));
  if (!stop.IsOpen()) return Fail(errors::FromErrno("eventfd"));
  return std::unique_ptr<PrimaryInstance>(
      new PrimaryInstance(std::move(lock), std::move(listener), std::move(stop), socket_path));
}

}  // namespace veltrin::platform
