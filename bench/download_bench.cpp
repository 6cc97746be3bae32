// A large download from one loopback server, by the HTTP client and by the
// curl program: the client should come close to curl. The server answers
// GET /<size> with <size> bytes cut from a 1 MiB pattern (generated, never
// stored) and closes the connection.
//
//   build/bin/download_bench --benchmark_min_time=2
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/client.hpp"
#include "platform/child_process.hpp"

namespace veltrin {
namespace {

// Measures body throughput over loopback, with the serving side running as threads of the
// benchmark process. An accept thread hands each connection to a thread of its own, which answers
// one request and ends. ClientDownload and CurlDownload share that server through Server(), turn
// their size argument into an address with URL(), and compare the bytes received with the size, so
// a truncated transfer is reported as an error and not as a rate.
class DownloadServer {
 public:
  DownloadServer() : pattern_(1 << 20, '\0') {
    for (std::size_t i = 0; i < pattern_.size(); ++i) pattern_[i] = static_cast<char>('a' + i % 26);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel pick a free port, and getsockname reads back which one, for URL() to
    // use.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // The order matters: shutdown wakes the blocked accept4, which then fails and ends Accept().
  // Once that thread is joined, nothing uses listener_ or adds to connections_ any more.
  ~DownloadServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mu_);
    // Serve() doesn't take mu_, so joining its threads under the lock can't deadlock.
    for (auto& t : connections_) t.join();
  }

  std::string URL(std::size_t size) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(size);
  }

 private:
  void Accept() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      // Finished threads stay in the list until the destructor joins them, one for each connection
      // accepted.
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string head;
    char buf[4096];
    // The blank line may be split between two reads, so the search covers the whole head so far,
    // not just the newest bytes.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return (void)::close(fd);
      head.append(buf, static_cast<std::size_t>(n));
    }
    // "GET /<size> HTTP/1.1"
    const std::size_t size = std::strtoull(head.c_str() + head.find('/') + 1, nullptr, 10);
    std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(size) +
        "\r\nConnection: close\r\n\r\n";
    bool ok = Send(fd, reply);
    // A size of 2.5 MiB goes out as two full patterns and then half of one; a size of 0 sends the
    // head alone.
    for (std::size_t left = size; ok && left > 0;) {
      std::size_t n = std::min(left, pattern_.size());
      ok = Send(fd, std::string_view(pattern_).substr(0, n));
      left -= n;
    }
    ::close(fd);
  }

  // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
  // closed peer an error return; without it SIGPIPE would end the whole benchmark.
  static bool Send(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string pattern_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;  // guarded by mu_
};

DownloadServer& Server() {
  static DownloadServer server;
  return server;
}

std::string FindCurl() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  // With "/usr/local/bin:/usr/bin" the first directory has 14 characters, and 15 are dropped to
  // skip the colon too. The last one has no colon, hence the min.
  while (!dirs.empty()) {
    std::string dir(dirs.substr(0, dirs.find(':')));
    dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
    std::string candidate = dir + "/curl";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void ClientDownload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto client = net::Client::New({.proxyFromEnvironment = false});
  if (!client) return state.SkipWithError(client.error().Text().c_str());
  for (auto _ : state) {
    std::size_t got = 0;
    // The sink only counts the chunks and drops them, so this side adds almost no work of its own.
    auto resp = client->Do(Context::Background(),
                           {.url = Server().URL(size), .streamBody = [&](const net::Response&) -> net::BodySink {
                              return [&](std::string_view chunk) -> Status {
                                got += chunk.size();
                                return {};
                              };
                            }});
    if (!resp) return state.SkipWithError(resp.error().Text().c_str());
    if (got != size) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void CurlDownload(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string curl = FindCurl();
  if (curl.empty()) return state.SkipWithError("curl not found");
  // Each iteration starts a new curl, so process start is part of the time, unlike the client,
  // which is made once before the loop.
  for (auto _ : state) {
    // The body goes to /dev/null and --write-out prints the byte count, so the captured output is
    // that number alone.
    auto run = platform::Run(Context::Background(),
                             {.path = curl,
                              .argv = {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--output",
                                       "/dev/null", "--write-out", "%{size_download}", Server().URL(size)},
                              .out = platform::Stream::kPipe,
                              .err = platform::Stream::kPipe});
    if (!run) return state.SkipWithError(run.error().Text().c_str());
    if (!run->exit.Success()) return state.SkipWithError(run->err.c_str());
    if (run->out != std::to_string(size)) return state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Wall time: curl's work happens in another process.
BENCHMARK(ClientDownload)->Arg(256 << 20)->Arg(1 << 30)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CurlDownload)->Arg(256 << 20)->Arg(1 << 30)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrin
