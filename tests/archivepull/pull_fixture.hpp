// The fake archive server, a client that trusts its CA, an archive folder
// and a private folder for downloads, for the pull's tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/archive_destroy.hpp"
#include "archive/archive_folder.hpp"
#include "archive/archive_record.hpp"
#include "archive/archive_retention.hpp"
#include "archivepull/archivepull_run.hpp"
#include "core/temp_dir.hpp"
#include "core/time.hpp"
#include "fakes/archive_server.hpp"
#include "net/client.hpp"

namespace veltrin::archivepull::testing {

using fakes::ArchiveServer;
using fakes::PackageSpec;

// A set with source id `id`, its number the id in decimal.
inline fakes::ArchiveSet set(int64_t id, int64_t version = 1, int64_t acknowledged = 0) {
  auto s =
      ArchiveServer::Set(id, version, PackageSpec{.number = std::to_string(id), .version = version, .sourceId = id});
  s.acknowledgedVersion = acknowledged;
  return s;
}

class PullTest : public ::testing::Test {
 protected:
  PullTest() {
    std::filesystem::create_directories(downloads);
    auto c = net::Client::New({.proxyFromEnvironment = false, .extraCAFile = ca.WriteCAFile(dir.path())});
    if (!c) throw std::runtime_error(c.error().Text());
    http = *c;
  }

  ~PullTest() override {
    // No run leaves a download behind, whatever happened to it.
    EXPECT_TRUE(std::filesystem::is_empty(downloads)) << "a temporary ZIP survived";
  }

  Connection connection() const {
    return Connection{.Server = server.Address(),
                      .AccessCode = std::string(ArchiveServer::kCode),
                      .Device = {.Token = std::string(ArchiveServer::kToken), .ComputerName = "A&B"},
                      .Progress = [this](const Progress& p) { progress.push_back(p); }};
  }

  runOutcome run(std::chrono::milliseconds interval = std::chrono::minutes(5),
                 const Context& ctx = Context::Background()) {
    return runConnected(ctx, http, connection(), store, interval, seams());
  }

  runSeams seams() const { return runSeams{.tempDir = downloads, .limits = limits}; }

  veltrin::Result<remoteArchive> remote() const {
    auto r = newRemote(http, server.Address(), ArchiveServer::kCode,
                       {.Token = std::string(ArchiveServer::kToken), .ComputerName = "A&B"});
    if (r) r->limits = limits;
    return r;
  }

  // Imports set `id` into the store as the server would send it.
  std::string hold(int64_t id, int64_t version = 1) {
    const std::string path = dir / ("held-" + std::to_string(id) + ".zip");
    fakes::writePackage(path, PackageSpec{.number = std::to_string(id), .version = version, .sourceId = id});
    auto e = store.Import(path);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->ID : "";
  }

  // Imports set `id` and destroys it by act.
  void destroy(int64_t id) {
    const std::string entry = hold(id);
    const Moment now = Moment::Now().Local();
    ASSERT_TRUE(store.SetRetention(entry, {now.Day().AddDays(-1).Format(), "Приказ"}, "a", now));
    ASSERT_TRUE(store.Destroy(entry, {"А-1", now.Day().Format(), "Истёк срок", std::to_string(id)}, "a", now));
  }

  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& p : progress) out.emplace_back(phaseName(p.Phase));
    return out;
  }

  veltrin::testing::TempDir dir;
  fakes::TestCA ca;
  ArchiveServer server{ca};
  net::Client http = *net::Client::New({.proxyFromEnvironment = false});
  std::string downloads = dir / "downloads";
  archive::Store store{dir / "archive/server", dir / "archive"};
  callLimits limits;
  mutable std::vector<Progress> progress;
};

}  // namespace veltrin::archivepull::testing
