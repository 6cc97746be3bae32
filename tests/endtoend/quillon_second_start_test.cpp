// The real quillon executable holds its profile while a protocol batch runs,
// and second copies start on the same folder by other paths: a link, the
// configuration folder, a bind mount in a private mount namespace, each in
// the first copy's runtime folder and in another one. Those that can reach
// the first hand over to it and end with status 0; the others say that the
// profile is in use and end with status 1. None of them touches a file of
// the profile, and the batch loses nothing, also across a restart.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "endtoend/quillon_process.hpp"

namespace veltrin::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class QuillonSecondStart : public QuillonProcess {
 protected:
  // Every file and folder of the profile with what a write would change.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "profile")) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      out[e.path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return out;
  }

  // The executable started once more with `changes` to the first copy's
  // environment (an empty value removes the variable), after `wrapper`
  // when given; its exit status and standard error.
  platform::RunResult StartAgain(const std::map<std::string, std::string>& changes,
                                 std::vector<std::string> wrapper = {}) {
    std::vector<std::string> env;
    for (const auto& entry : env_) {
      if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
      if (!value.empty()) env.push_back(name + "=" + value);
    }
    wrapper.push_back(VELTRIN_QUILLON_EXE);
    platform::Command command{.path = wrapper.front(), .argv = wrapper, .env = env};
    command.err = platform::Stream::kPipe;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
    auto ran = platform::Run(ctx, command);
    cancel();
    EXPECT_TRUE(ran) << ran.error().Text();
    return ran ? *ran : platform::RunResult{};
  }
};

TEST_F(QuillonSecondStart, OtherPathsToTheProfileNeverRunBesideABatch) {
  const fs::path root = dir_.path();
  const std::string profile = (root / "profile").string();
  const std::string link = (root / "link").string();
  const std::string otherRuntime = (root / "runtime2").string();
  fs::create_directory_symlink(profile, link);
  fs::create_directory(otherRuntime);
  fs::permissions(otherRuntime, fs::perms::owner_all);
  // The refusal names the folder as the second copy was told it.
  auto inUse = [](const std::string& folder) {
    return "папка профиля \"" + folder +
           "/VeltrinQuillon\" уже используется другой запущенной копией программы (возможно, в другом сеансе): "
           "закройте её и запустите программу снова";
  };

  constexpr int kProtocols = 30;
  std::vector<int64_t> ids;
  for (int i = 1; i <= kProtocols; ++i) {
    const int64_t id = 5000 + i;
    ids.push_back(id);
    lab_.AddProtocol({.id = id,
                      .number = "П-" + std::to_string(id),
                      .package = Package("П-" + std::to_string(id)),
                      .scan = "%PDF-1.4 scan of " + std::to_string(id)});
  }
  Start();
  ASSERT_FALSE(HasFatalFailure());
  // The batch held at its 11th create, ten results in.
  auto gate = std::make_shared<fakes::Gate>();
  fgis_->Inject("POST api/v1/rpi/common/protocols", {.count = 10});
  fgis_->Inject("POST api/v1/rpi/common/protocols", {.gate = gate});
  std::map<int64_t, json::Value> results;
  ASSERT_FALSE(RunBatch(ids, gate.get(), results));
  const auto before = Snapshot();

  struct Route {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> wrapper;
    bool handsOver;
    std::string shown;  // the data folder as the second copy names it
  };
  std::vector<Route> routes;
  for (bool own : {true, false}) {
    const std::map<std::string, std::string> runtime{
        {"XDG_RUNTIME_DIR", own ? (root / "runtime").string() : otherRuntime}};
    auto with = [&](std::map<std::string, std::string> env) {
      env.insert(runtime.begin(), runtime.end());
      return env;
    };
    const std::string where = own ? " in the same runtime folder" : " in another runtime folder";
    routes.push_back({"the same path" + where, with({}), {}, own, profile});
    routes.push_back({"a link" + where, with({{"VELTRIN_QUILLON_PROFILE", link + "/"}}), {}, own, link});
    // Root's configuration folder is its account's, whatever the environment.
    if (geteuid() != 0) {
      routes.push_back({"the configuration folder" + where,
                        with({{"VELTRIN_QUILLON_PROFILE", ""}, {"XDG_CONFIG_HOME", profile}}),
                        {},
                        own,
                        profile});
    }
    if (geteuid() == 0) {
      // Another folder with the profile bound over it, seen only by the
      // second copy.
      const std::string bound = (root / (own ? "bound1" : "bound2")).string();
      fs::create_directory(bound);
      routes.push_back({"a bind mount in a private mount namespace" + where,
                        with({{"VELTRIN_QUILLON_PROFILE", bound}}),
                        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         R"(mount --bind "$0" "$1" && exec "$2")", profile, bound},
                        own,
                        bound});
    }
  }
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    const auto second = StartAgain(route.env, route.wrapper);
    if (route.handsOver) {
      EXPECT_EQ(second.exit.code, 0) << second.err;
      EXPECT_EQ(second.err, "");
    } else {
      EXPECT_EQ(second.exit.code, 1) << second.err;
      EXPECT_TRUE(second.err.ends_with(" " + inUse(route.shown) + "\n")) << second.err;
    }
    EXPECT_EQ(Snapshot(), before);
  }

  // The batch goes on to its end; every result it gave is in the journal,
  // and still there after a restart.
  gate->Release();
  EXPECT_TRUE(Eventually(
      [&] {
        auto m = Next(200ms);
        if (!m) return false;
        const std::string cmd = TextOf(Member(*m, "cmd"));
        if (cmd == "protocolResult") results[IntOf(Member(*m, "id"))] = *m;
        return cmd == "editMessage" && m->AsObject() && m->AsObject()->Contains("title");
      },
      "the batch's summary", 120s, 0ms))
      << ErrorLog();
  ASSERT_EQ(results.size(), ids.size());
  auto journaled = [&] {
    std::set<int64_t> logged;
    for (const auto& e : Journal()) {
      if (TextOf(Member(e, "command")) == "sendProt") logged.insert(IntOf(Member(e, "protocolId")));
    }
    return logged;
  };
  const std::set<int64_t> all(ids.begin(), ids.end());
  auto includesAll = [&] {
    const auto logged = journaled();
    return std::includes(logged.begin(), logged.end(), all.begin(), all.end());
  };
  EXPECT_TRUE(Eventually(includesAll, "a journal entry for every protocol")) << ErrorLog();
  Kill();
  ASSERT_FALSE(HasFatalFailure());
  Start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(includesAll());
  for (const auto& [id, r] : results) EXPECT_TRUE(TrueOf(Member(r, "ok"))) << json::Encode(r);
}

}  // namespace
}  // namespace veltrin::testing
