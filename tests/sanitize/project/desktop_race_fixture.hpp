// A Desktop on a fresh temporary profile for the race tests. The folder is
// removed when the test ends, whatever its outcome.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "desktop/desktop.hpp"
#include "fakes/memory_credentials.hpp"

namespace veltrin::quillon {

class RaceDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltrin-race-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    folder = tmpl;
    BridgeConfig config;
    config.Address = "127.0.0.1:0";
    auto made = newDesktopWithSecrets(folder + "/VeltrinQuillon", config, newProxySecretStore(store_));
    ASSERT_TRUE(made) << made.error().Text();
    d = std::move(*made);
  }
  void TearDown() override {
    d.reset();
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  std::string folder;  // the temporary folder; the profile is its "VeltrinQuillon"

 private:
  fakes::MemoryCredentialStore store_;  // outlives `d`

 protected:
  std::unique_ptr<Desktop> d;
};

}  // namespace veltrin::quillon
