// An App over a fresh profile folder, with its own key folders.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/temp_dir.hpp"
#include "platform/known_folders.hpp"
#include "storage/app.hpp"

namespace veltrin::storage {

class StorageTest : public ::testing::Test {
 protected:
  // The user's and machine folders of "computer" `name`: a profile copied
  // between two names meets keys it cannot use.
  platform::KnownFolders Folders(const std::string& name = "pc") const {
    platform::KnownFolders::Environment env;
    env.home = tmp_ / (name + "-home");
    env.uid = getuid();
    platform::KnownFolders::MachineFolders machine;
    machine.programData = tmp_ / (name + "-programdata");
    std::filesystem::create_directories(env.home);
    std::filesystem::create_directories(machine.programData);
    return platform::KnownFolders(env, machine);
  }

  std::shared_ptr<App> MakeApp(const std::string& edition = "combined", const std::string& computer = "pc") {
    auto app = App::New(root(), nullptr);
    app->WithEdition(edition).WithFolders(Folders(computer));
    return app;
  }

  platform::DataProtector Protector(const std::string& computer = "pc") const {
    return *platform::DataProtector::For(Folders(computer));
  }

  std::string root() const { return tmp_ / "profile"; }
  std::string WriteSettings(const std::string& json) {
    std::filesystem::create_directories(root());
    return tmp_.Write("profile/settings.json", json);
  }

  testing::TempDir tmp_;
};

}  // namespace veltrin::storage
