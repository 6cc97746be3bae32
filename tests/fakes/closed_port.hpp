// A port on 127.0.0.1 that is bound but takes no connection: every connect
// to it is refused while the object lives, and no other test can take it.
// SilentPort below listens on it too.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace veltrin::fakes {

class ClosedPort {
 public:
  ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }  // 0 when no port could be bound

 protected:
  int fd_;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that takes connections into its queue and never
// answers them: a peer that connects and then stays silent.
class SilentPort : public ClosedPort {
 public:
  SilentPort() {
    if (port_ != 0 && ::listen(fd_, 8) != 0) port_ = 0;
  }
};

}  // namespace veltrin::fakes
