// A Desktop whose journal keys are the test's own: a fresh support key pair
// (the private half opens what was sealed) and fixed .qlog key material.
#pragma once

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "desktop_fixture.hpp"
#include "quillon/bridge_config.hpp"

namespace veltrin::quillon::testing {

inline constexpr char kTestKeyMaterial[] = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

class JournalTest : public DesktopTest {
 protected:
  JournalTest() {
    EXPECT_GE(sodium_init(), 0);
    publicKey.resize(crypto_box_PUBLICKEYBYTES);
    secretKey.resize(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(reinterpret_cast<unsigned char*>(publicKey.data()),
                       reinterpret_cast<unsigned char*>(secretKey.data()));
    keys.supportPublicKey = base64::Encode(publicKey, base64::Encoding::RawURL);
    keys.qlogKeyMaterial = kTestKeyMaterial;
  }

  Result<std::unique_ptr<Desktop>> TryMakeJournal() {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:0";
    return newDesktopWithSecrets(root(), std::move(config), newProxySecretStore(store), keys);
  }
  // The journal, newest first, and the running operations by id, as the
  // page is given them.
  static std::vector<DesktopEntry> Log(Desktop& d) { return d.GetState().Journal; }
  static std::map<std::string, DesktopEntry> Jobs(Desktop& d) {
    std::map<std::string, DesktopEntry> jobs;
    for (auto& entry : d.GetState().Jobs) jobs[entry.ID] = std::move(entry);
    return jobs;
  }

  std::unique_ptr<Desktop> MakeJournal() {
    auto d = TryMakeJournal();
    EXPECT_TRUE(d) << d.error().Text();
    return d ? std::move(*d) : nullptr;
  }

  std::string exchanges() const { return root() + "/exchanges"; }

  // Ends `d` as a killed run would: the journal's files as its last write
  // left them (its close folds the log into journal.json).
  void Kill(std::unique_ptr<Desktop>& d) {
    struct kept {
      std::string path;
      std::optional<std::string> bytes;
      std::filesystem::perms perms{};
    };
    std::vector<kept> files;
    for (const char* name : {"journal.json", "journal.log", "journal.log.folded"}) {
      kept k{root() + "/" + name, std::nullopt};
      if (std::filesystem::exists(k.path)) {
        k.bytes = Read(k.path);
        k.perms = std::filesystem::status(k.path).permissions();
      }
      files.push_back(std::move(k));
    }
    d.reset();
    for (const auto& k : files) {
      std::filesystem::remove(k.path);
      if (!k.bytes) continue;
      std::ofstream(k.path, std::ios::binary) << *k.bytes;
      std::filesystem::permissions(k.path, k.perms);
    }
  }

  // The names in the exchange folder (every kind of entry).
  std::vector<std::string> ExchangeFolder() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(exchanges(), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Opens a sealed request with the test's private key: the message, or ""
  // when the text is not a sealed request of this key.
  std::string Unseal(const std::string& sealed) const {
    const std::string prefix = "VLCLIENT1.";
    if (!sealed.starts_with(prefix) || sealed.size() < prefix.size() + 17) return "";
    auto box = base64::Decode(sealed.substr(prefix.size() + 17), base64::Encoding::RawURL);
    if (!box || box->size() < crypto_box_SEALBYTES) return "";
    std::string message(box->size() - crypto_box_SEALBYTES, '\0');
    if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(message.data()),
                             reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                             reinterpret_cast<const unsigned char*>(publicKey.data()),
                             reinterpret_cast<const unsigned char*>(secretKey.data())) != 0) {
      return "";
    }
    return message;
  }

  static Event JobEvent(std::string op, std::string level, std::string text, std::string command = "sendProt") {
    Event ev;
    ev.Server = "https://lab.example.ru";
    ev.Lab = "Лаборатория";
    ev.Command = std::move(command);
    ev.OperationID = std::move(op);
    ev.Level = std::move(level);
    ev.Text = std::move(text);
    return ev;
  }
  static Event ItemEvent(std::string op, int64_t protocol, std::vector<FGISExchange> exchanges = {}) {
    Event ev = JobEvent(std::move(op), "success", "Протокол отправлен");
    ev.ProtocolID = protocol;
    ev.Exchanges = std::move(exchanges);
    return ev;
  }
  static FGISExchange Exchange(std::string path, std::string body = "{}", std::string response = "{\"ok\":true}") {
    FGISExchange x;
    x.Technical.Method = "POST";
    x.Technical.Path = std::move(path);
    x.Technical.Status = 200;
    x.RequestBody = std::move(body);
    x.ResponseBody = std::move(response);
    return x;
  }

  std::string publicKey;
  std::string secretKey;
  JournalKeys keys;
};

}  // namespace veltrin::quillon::testing
