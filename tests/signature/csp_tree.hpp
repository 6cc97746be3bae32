// A private installation of the stand-in CryptoPro tools for one test: a
// program files folder whose "Crypto Pro/CSP/" links to the built tools, a
// state folder with a test root CA (VELTRIN_CSP_HOME points at it), and the
// provider over both.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/test_ca.hpp"
#include "platform/known_folders.hpp"
#include "signature/provider.hpp"
#include "tools/csp/csp.hpp"

namespace veltrin::signature::testing {

namespace fs = std::filesystem;

class CspTree {
 public:
  explicit CspTree(bool withTools = true) {
    fs::create_directories(programs() / "Crypto Pro" / "CSP");
    if (withTools) {
      fs::create_symlink(VELTRIN_CRYPTCP, programs() / "Crypto Pro" / "CSP" / "cryptcp.exe");
      fs::create_symlink(VELTRIN_CERTMGR, programs() / "Crypto Pro" / "CSP" / "certmgr.exe");
    }
    ::setenv("VELTRIN_CSP_HOME", home().c_str(), 1);
    EXPECT_TRUE(csp::Init(home().string()));
    platform::KnownFolders::MachineFolders m;
    m.programFiles = programs().string();
    provider = New(platform::KnownFolders({}, m));
  }

  fs::path root() const { return dir_.path(); }
  fs::path programs() const { return dir_.path() / "programs"; }
  fs::path home() const { return dir_.path() / "csp"; }
  fs::path work() const {
    fs::create_directories(dir_.path() / "work");
    return dir_.path() / "work";
  }

  std::string Issue(csp::IssueOptions o = {.cn = "Тестовый подписант"}) const {
    auto t = csp::Issue(home().string(), o);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : "";
  }

  std::string Write(const std::string& name, const std::string& content) const {
    std::ofstream(work() / name, std::ios::binary) << content;
    return (work() / name).string();
  }

  void Scenario(const std::string& json) const { std::ofstream(home() / "scenario.json") << json; }

  std::string CallLog() const {
    std::ifstream in(home() / "calls.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Whether a staging folder is left anywhere under the work folder.
  bool StagingLeft() const {
    for (const auto& e : fs::recursive_directory_iterator(work())) {
      if (e.path().filename().string().starts_with(".veltrin-crypto-")) return true;
    }
    return false;
  }

  std::shared_ptr<cryptoPro> provider;

 private:
  fakes::TempDir dir_;
};

}  // namespace veltrin::signature::testing
