// Starts the way the editions' entry does, runs "sh -c 'exit 7'" through the
// child-process runner and prints what it learned: "code 7", or the error.
#include <cstdio>

#include "platform/child_process.hpp"

int main(int argc, char** argv) {
  using namespace veltrin;
  // "--as-started" leaves the signals as the parent left them.
  if (argc < 2 || std::string_view(argv[1]) != "--as-started") platform::ResetInheritedSignals();
  auto r = platform::Run(Context::Background(), {.path = "/bin/sh", .argv = {"sh", "-c", "exit 7"}});
  if (!r) {
    std::printf("error %s\n", r.error().Text().c_str());
    return 1;
  }
  std::printf("code %d\n", r->exit.code);
  return 0;
}
