// What judging the archive folder costs a clerk on a machine with a large
// user database: 20,000 users and 5,000 groups (the test's own lists, bound
// over /etc/passwd and /etc/group in a private mount namespace, as the
// tests' private users are). Each case saves the archive folder in the
// settings, or polls the archive's status, for a folder of the clerk's
// private group opened to it (0775, the file chooser under umask 002) and a
// laboratory group's 02770 folder whose group lists 2,000 members, against
// the same for a 0755 folder (the baseline: no group to judge). "cold"
// forgets the user list read before, as a fresh process would.
//
// Needs root (the namespace and the switch to the clerk):
//   sudo build/bin/folder_judge_bench --benchmark_min_time=0.5s
#include <benchmark/benchmark.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "jobs/folder_judge.hpp"
#include "platform/known_folders.hpp"
#include "storage/app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veltrin;

constexpr uid_t kClerk = 200000;
constexpr gid_t kLab = 300000;
constexpr int kUsers = 20000, kGroups = 5000, kLabMembers = 2000;

std::string base;

std::shared_ptr<storage::App> appFor() {
  platform::KnownFolders::Environment env;
  env.home = base + "/home";
  env.uid = ::getuid();
  platform::KnownFolders::MachineFolders machine;
  machine.programData = base + "/home/programdata";
  auto app = storage::App::New(base + "/home/profile", nullptr);
  app->WithEdition("archive").WithFolders(platform::KnownFolders(env, machine));
  return app;
}

std::string folderOf(int kind) { return base + "/home/" + (kind == 0 ? "plain" : kind == 1 ? "private" : "lab"); }

// kind: 0 = 0755, 1 = 0775 of the private group, 2 = 02770 of the lab group.
void BM_Save(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  auto app = appFor();
  storage::Settings s;
  s.archiveFolder = folderOf(kind);
  s.archiveServer = "https://lab.example";
  for (auto _ : state) {
    if (cold) jobs::ForgetUserList();
    auto saved = app->SaveSettings(s);
    // The laboratory's folder is refused: the cost is finding out why.
    if (!saved && kind != 2) state.SkipWithError(saved.error().Text().c_str());
  }
}
BENCHMARK(BM_Save)
    ->ArgNames({"kind", "cold"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Unit(benchmark::kMillisecond);

void BM_Poll(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  auto app = appFor();
  storage::Settings s;
  s.archiveEnabled = true;
  s.archiveFolder = folderOf(kind);
  s.archiveServer = "https://lab.example";
  if (auto saved = app->SaveSettings(s); !saved) {
    state.SkipWithError(saved.error().Text().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(app->GetStatus("archive"));
}
BENCHMARK(BM_Poll)->ArgName("kind")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

bool setUp() {
  ::chmod(base.c_str(), 0755);
  {
    std::ofstream passwd(base + "/passwd");
    passwd << "root:x:0:0:root:/root:/bin/sh\n";
    passwd << "clerk:x:" << kClerk << ":" << kClerk << "::" << base << "/home:/bin/sh\n";
    for (int i = 1; i < kUsers; ++i) {
      passwd << "user" << i << ":x:" << kClerk + i << ":" << kClerk + i << "::/nonexistent:/bin/sh\n";
    }
    std::ofstream group(base + "/group");
    group << "root:x:0:\n";
    group << "clerk:x:" << kClerk << ":\n";
    group << "lab:x:" << kLab << ":clerk";
    for (int i = 1; i < kLabMembers; ++i) group << ",user" << i;
    group << "\n";
    for (int i = 1; i < kGroups - 1; ++i) group << "user" << i << ":x:" << kClerk + i << ":\n";
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* name : {"passwd", "group"}) {
    if (::mount((base + "/" + name).c_str(), (std::string("/etc/") + name).c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
  }
  const std::string home = base + "/home";
  fs::create_directories(home + "/programdata");
  struct {
    int kind;
    gid_t group;
    mode_t mode;
  } folders[] = {{0, kClerk, 0755}, {1, kClerk, 0775}, {2, kLab, 02770}};
  for (const auto& f : folders) {
    fs::create_directories(folderOf(f.kind));
    if (::chown(folderOf(f.kind).c_str(), kClerk, f.group) != 0 || ::chmod(folderOf(f.kind).c_str(), f.mode) != 0) {
      return false;
    }
  }
  for (const auto& p : fs::recursive_directory_iterator(home)) ::chown(p.path().c_str(), kClerk, kClerk);
  ::chown(home.c_str(), kClerk, kClerk);
  ::chown(folderOf(2).c_str(), kClerk, kLab);
  const gid_t groups[] = {kLab};
  return ::setgroups(1, groups) == 0 && ::setresgid(kClerk, kClerk, kClerk) == 0 &&
         ::setresuid(kClerk, kClerk, kClerk) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "folder_judge_bench needs root (a private mount namespace and a switch of user)\n");
    return 0;
  }
  char tmpl[] = "/tmp/folder-judge-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  base = tmpl;
  // The clerk's run in a child; root takes its folder away afterwards.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!setUp()) {
      std::fprintf(stderr, "folder_judge_bench: the private user lists could not be set up\n");
      ::_exit(1);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(base, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
