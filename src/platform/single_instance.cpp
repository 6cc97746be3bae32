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

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool ValidIdentity(const std::string& id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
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
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(errors::FromErrno("getsockopt SO_PEERCRED"));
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

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Asks the process listening on `socket_path` to show itself. Fails with the
// connect error (errno kept) when nobody listens there yet.
Status HandOver(const std::string& socket_path) {
  auto addr = SocketAddress(socket_path);
  if (!addr) return Fail(addr.error());
  Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Fail(errors::FromErrno("socket"));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(errors::FromErrno("connect", socket_path));
  }
  auto uid = PeerUid(fd.get());
  if (!uid) return Fail(uid.error());
  if (*uid != getuid()) return Fail("запущенный экземпляр принадлежит другому пользователю: " + socket_path);
  if (!WriteAll(fd.get(), kRequest)) return Fail(errors::FromErrno("send", socket_path));
  if (!ReadExactly(fd.get(), kAnswer, Clock::now() + kAnswerPatience)) {
    return Fail("запущенный экземпляр не ответил на запрос показать окно");
  }
  return {};
}

}  // namespace

PrimaryInstance::PrimaryInstance(int lock_fd, int listen_fd, int stop_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), stop_fd_(stop_fd), socket_path_(std::move(socket_path)) {}

PrimaryInstance::~PrimaryInstance() {
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // The listener also ends when the process does; nothing else to do.
  }
  if (listener_.joinable()) listener_.join();
  unlink(socket_path_.c_str());
  close(listen_fd_);
  close(stop_fd_);
  close(lock_fd_);  // releases the lock last, after the socket is gone
}

void PrimaryInstance::Serve(std::function<void()> on_second_launch) {
  listener_ = std::jthread([this, cb = std::move(on_second_launch)] { Listen(cb); });
}

void PrimaryInstance::Listen(const std::function<void()>& on_second_launch) {
  const uid_t self = getuid();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    Fd conn(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) continue;
    auto uid = PeerUid(conn.get());
    if (!uid || *uid != self) continue;  // only our own user may ask
    if (!ReadExactly(conn.get(), kRequest, Clock::now() + std::chrono::milliseconds(kRequestPatienceMs))) continue;
    on_second_launch();
    WriteAll(conn.get(), kAnswer);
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

  Fd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return Fail(errors::FromErrno("open", lock_path));

  const auto give_up = Clock::now() + kConnectPatience;
  for (;;) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) break;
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
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return Fail(errors::FromErrno("socket"));
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return Fail(errors::FromErrno("bind", socket_path));
  }
  if (chmod(socket_path.c_str(), 0600) != 0) return Fail(errors::FromErrno("chmod", socket_path));
  if (listen(listener.get(), 16) != 0) return Fail(errors::FromErrno("listen", socket_path));
  Fd stop(eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0) return Fail(errors::FromErrno("eventfd"));
  return std::unique_ptr<PrimaryInstance>(
      new PrimaryInstance(lock.release(), listener.release(), stop.release(), socket_path));
}

}  // namespace veltrin::platform
