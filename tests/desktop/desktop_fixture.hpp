// A Desktop over a fresh quillon folder with an in-memory credential store.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/temp_dir.hpp"
#include "desktop/desktop.hpp"
#include "fakes/memory_credentials.hpp"

namespace veltrin::quillon::testing {

// What a note of a journal file read short tells the user to do.
inline const std::string kNoteRemedy =
    "Всё, что удалось прочитать, показано в журнале. Результаты, которых в нём не хватает, проверьте в ФГИС или на "
    "сервере лаборатории; копию можно передать в техническую поддержку. Затем закройте это сообщение";
inline const std::string kNoteRemedyRights =
    "Чтобы открыть копию, верните вашей учётной записи право на её чтение (или попросите об этом администратора). " +
    kNoteRemedy;

class DesktopTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp / "VeltrinQuillon"; }
  std::string settingsFile() const { return root() + "/settings.json"; }

  Result<std::unique_ptr<Desktop>> Make(std::string address = "127.0.0.1:0") {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = std::move(address);
    return newDesktopWithSecrets(root(), std::move(config), newProxySecretStore(store));
  }

  std::unique_ptr<Desktop> MustMake(std::string address = "127.0.0.1:0") {
    auto d = Make(std::move(address));
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }

  // Lays out a file of the quillon folder before the Desktop is built.
  void Put(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(root());
    std::ofstream(root() + "/" + name, std::ios::binary) << content;
  }
  static std::string Read(const std::string& path) { return veltrin::testing::TempDir::Read(path); }

  static json::Value State(Desktop& d) {
    auto text = json::Marshal(d.GetState());
    EXPECT_TRUE(text);
    auto v = json::Parse(*text);
    EXPECT_TRUE(v);
    return *v;
  }

  veltrin::testing::TempDir tmp;
  fakes::MemoryCredentialStore store;
};

}  // namespace veltrin::quillon::testing
