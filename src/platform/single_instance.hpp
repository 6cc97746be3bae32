// One running copy per instance identity.
//
// The first process to claim an identity holds a lock file and listens on a
// Unix socket beside it, both in the user's private runtime folder. A later
// process with the same identity finds the lock taken, connects to the socket
// and asks the first to show itself; the first answers once it has passed the
// request on. Both ends check that the peer runs as the same user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"
#include "core/files.hpp"

namespace veltrin::platform {

class PrimaryInstance {
 public:
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Starts answering later launches: `on_second_launch` runs on a listener
  // thread once per accepted hand-over. Launches that arrive before Serve
  // wait in the socket's queue. Call once.
  void Serve(std::function<void()> on_second_launch);

 private:
  friend Result<std::unique_ptr<PrimaryInstance>> ClaimInstance(const std::string&, const std::string&);
  PrimaryInstance(files::File lock, files::File listen, files::File stop, std::string socket_path);
  void Listen(const std::function<void()>& on_second_launch);

  // Declared first, closed last: the lock is released after the socket is gone.
  files::File lock_;
  files::File listen_;
  files::File stop_;  // eventfd that ends the listener
  std::string socketPath_;
  std::jthread listener_;
};

// Claims `identity` (letters, digits, '.', '-', '_') in `runtime_dir`, a
// folder private to the user (refused when it is not; see
// CheckPrivateFolder). The socket is made there with mode 0600. Returns the primary instance when this process
// is the first; returns nullptr when another process holds the identity and
// accepted the hand-over (this process should then end with success); fails
// when neither works out.
Result<std::unique_ptr<PrimaryInstance>> ClaimInstance(const std::string& runtime_dir, const std::string& identity);

}  // namespace veltrin::platform
