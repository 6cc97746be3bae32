// veltrin-csp-admin: prepares the stand-in tools' state folder and serves
// the test time-stamp authority.
//   init
//   issue --cn NAME [--no-key|--expired|--future|--no-cn]
//   import CERT.pem [KEY.pem]
//   tsa --listen 127.0.0.1:0
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/csp/csp.hpp"

namespace {

// Returns 2 where Failed returns 1, so a caller can tell a malformed command line from an
// operation that failed.
int Usage() {
  std::fputs(
      "usage: veltrin-csp-admin init | issue --cn NAME [--no-key|--expired|--future|--no-cn] | import CERT.pem "
      "[KEY.pem] | tsa --listen 127.0.0.1:0\n",
      stderr);
  return 2;
}

int Failed(const veltrin::Error& e) {
  std::fprintf(stderr, "veltrin-csp-admin: %s\n", e.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace veltrin::csp;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string home = Home();
  const std::string& cmd = args[0];
  if (cmd == "init" && args.size() == 1) {
    if (auto s = Init(home); !s) return Failed(s.error());
    return 0;
  }
  if (cmd == "issue") {
    IssueOptions o;
    bool named = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      // The value is consumed by ++i. A trailing "--cn" fails the bound check, matches no later
      // branch and ends in Usage.
      if (args[i] == "--cn" && i + 1 < args.size()) {
        o.cn = args[++i];
        named = true;
      } else if (args[i] == "--no-key") {
        o.noKey = true;
      } else if (args[i] == "--expired") {
        o.expired = true;
      } else if (args[i] == "--future") {
        o.future = true;
      } else if (args[i] == "--no-cn") {
        o.noCN = true;
      } else {
        return Usage();
      }
    }
    // The name is required even with --no-cn, which only keeps it out of the certificate's
    // subject.
    if (!named) return Usage();
    auto thumb = Issue(home, o);
    if (!thumb) return Failed(thumb.error());
    std::printf("%s\n", thumb->c_str());
    return 0;
  }
  if (cmd == "import" && (args.size() == 2 || args.size() == 3)) {
    // An empty key path makes Import store the certificate alone.
    auto thumb = Import(home, args[1], args.size() == 3 ? args[2] : "");
    if (!thumb) return Failed(thumb.error());
    std::printf("%s\n", thumb->c_str());
    return 0;
  }
  if (cmd == "tsa" && args.size() == 3 && args[1] == "--listen") {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Threads inherit the signal mask, so this comes before Start creates any. Otherwise SIGTERM
    // could reach a server thread and kill the process instead of waking sigwait.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto tsa = TimeStampAuthority::FromHome(home);
    if (!tsa) return Failed(tsa.error());
    auto server = TsaServer::Start(*tsa, args[2]);
    if (!server) return Failed(server.error());
    std::printf("%s\n", (*server)->URL().c_str());
    // A piped stdout is fully buffered. Without the flush, a caller that asked for port 0 would
    // wait for the real port while this process sits in sigwait.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    (*server)->Stop();
    return 0;
  }
  return Usage();
}
