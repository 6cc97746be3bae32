// The Desktop service: construction and closing, the listener start and its
// refusals, the state record, the journal that cannot be read, and the
// bound methods.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/time.hpp"
#include "desktop/desktop_bind.hpp"
#include "desktop/desktop_files.hpp"
#include "desktop/desktop_fixture.hpp"
#include "desktop/journal.hpp"
#include "selfupdate/installer.hpp"

namespace veltrin::quillon::testing {
namespace {

namespace fs = std::filesystem;

// The mask drops the file-type bits but keeps setuid, setgid and sticky, so comparing with 0700u
// also fails on a stray special bit. A failed stat is reported without stopping the test, and the
// zeroed struct then makes the result 0.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A loopback port that nothing listens on once this returns.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero here, so the kernel picks an unused port and getsockname reads the pick
  // back. The socket is bound but never listens. After the close nothing reserves the number, so a
  // caller should use it soon.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Tries a real TCP connection to 127.0.0.1. Every failure reads as false, a socket that could not
// be created included, so false alone does not say why the connection failed.
bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The last argument makes setenv replace a value that is already there. Only the pointer to the
  // name is kept, so the name must outlive the object, as a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  // Unsets the variable and does not put back a value it had before the object was made.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(DesktopTest, FreshFolderGivesDefaultsAndARunningBridge) {
  // Three levels that do not exist yet, so the mode check below covers the parents as well as the
  // data folder itself.
  const std::string nested = tmp / "a/b/VeltrinQuillon";
  BridgeConfig config;
  config.AppVersion = "3.0.5";
  // Port 0 lets the kernel choose, so the test cannot collide with a port in use. The real port is
  // read from the state further down.
  config.Address = "127.0.0.1:0";
  auto d = newDesktopWithSecrets(nested, config, newProxySecretStore(store));
  ASSERT_TRUE(d) << d.error().Text();
  for (const auto& p : {tmp / "a", tmp / "a/b", nested}) EXPECT_EQ(ModeOf(p), 0700u) << p;

  auto text = json::Marshal((*d)->GetState());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with(R"({"legacy":true,"bridge":{)")) << *text;
  // Pins the key order and the empty forms the page receives: jobs and journal are [], while
  // allowedOrigins is null. The bridge object lies between this check and the one above and is not
  // compared, since its address changes from run to run.
  EXPECT_NE(text->find(R"("settings":{"proxyAuth":false,"proxyEnabled":false,"proxyProtocol":"http","proxyHost":"",)"
                       R"("proxyPort":"","caFile":"","allowedOrigins":null},"jobs":[],"journal":[],)"
                       R"("restartRequired":false,"journalRevision":1})"),
            std::string::npos)
      << *text;
  auto state = (*d)->GetState();
  EXPECT_TRUE(state.Bridge.running);
  EXPECT_EQ(state.Error, "");
  EXPECT_EQ(state.JournalError, "");
  EXPECT_TRUE(Listening(std::stoi(state.Bridge.address.substr(state.Bridge.address.rfind(':') + 1))));

  // A running bridge: a retry re-applies the proxy and succeeds.
  EXPECT_TRUE((*d)->RetryListener());
}

TEST_F(DesktopTest, SavedCAFileAndOriginsConfigureTheBridge) {
  // The file exists but is empty, so its path can be saved and passed on while loading
  // certificates from it must fail.
  std::ofstream(tmp / "ca.pem") << "";
  Put("settings.json", R"({"caFile":")" + (tmp / "ca.pem") + R"(","allowedOrigins":["https://lab.example"]})");
  BridgeConfig config;
  config.AppVersion = "3.0.5";
  config.Address = "127.0.0.1:0";
  config.AllowedOrigins = {"https://first.example"};
  // The saved settings do not enable a proxy, so this value has to disappear from the bridge's
  // configuration.
  config.Proxy = "http://127.0.0.1:1";
  auto d = newDesktopWithSecrets(root(), config, newProxySecretStore(store));
  ASSERT_TRUE(d);
  const BridgeConfig got = (*d)->bridgeForTesting().currentConfig();
  EXPECT_EQ(got.Root, root());
  EXPECT_EQ(got.CAFile, tmp / "ca.pem");
  // An assertion, because indexing a shorter list below would be undefined. It asks for at least
  // two origins, so further ones may follow; the order checked is the configured origin first,
  // then the saved one.
  ASSERT_GE(got.AllowedOrigins.size(), 2u);
  EXPECT_EQ(got.AllowedOrigins[0], "https://first.example");
  EXPECT_EQ(got.AllowedOrigins[1], "https://lab.example");
  // With the proxy off in the settings, both sources are shut: the environment is not consulted
  // and the address given in config is dropped.
  EXPECT_TRUE(got.DisableProxyFromEnvironment);
  EXPECT_EQ(got.Proxy, "");
  // config set neither callback. The service installs OnEvent itself and leaves OnChange empty.
  EXPECT_TRUE(got.OnEvent);
  EXPECT_FALSE(got.OnChange);
  // The empty CA file holds no certificate: the listener does not start.
  auto state = (*d)->GetState();
  EXPECT_FALSE(state.Bridge.running);
  EXPECT_NE(state.Error, "");
}

TEST_F(DesktopTest, WriterEscapesAndLeavesAnOwnerOnlyFile) {
  fs::create_directories(root());
  json::Object v;
  v.Set("text", "<a> & b");
  ASSERT_TRUE(syncDesktopWrite(root() + "/x.json", v));
  EXPECT_EQ(Read(root() + "/x.json"), "{\"text\":\"\\u003ca\\u003e \\u0026 b\"}\n");
  EXPECT_EQ(ModeOf(root() + "/x.json"), 0600u);
  json::Object back;
  ASSERT_TRUE(syncDesktopRead(root() + "/x.json", back));
  EXPECT_EQ(back.Get("text"), json::Value("<a> & b"));
  json::Object untouched;
  untouched.Set("kept", true);
  // A missing file counts as success and leaves the target as it was, so a caller can fill in
  // defaults before reading.
  ASSERT_TRUE(syncDesktopRead(root() + "/missing.json", untouched));
  EXPECT_TRUE(untouched.Contains("kept"));
}

// A writer killed mid-write leaves its ".quillon-*.json" behind, empty or
// whole, in the folder or in "exchanges"; the next start removes those and
// nothing else: not a link under such a name, not another user's file, not
// a folder, not a name the writer never makes.
TEST_F(DesktopTest, AStartRemovesTheWritersLeftoversAndNothingElse) {
  // Thirty-two lower-case hex digits, the length that the removed names carry. The cases that cut
  // it short add digits to reach 32 again, so the foreign file, the folder and the link have
  // fitting names and stay for what they are, not for how they are called.
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  Put("journal.json", "[]\n");
  fs::create_directories(root() + "/exchanges");
  // make puts the object at the full path, and removed says whether the start must delete it.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool removed;
  } cases[] = {
      {".quillon-" + hex32 + ".json", [](const std::string& p) { std::ofstream(p) << ""; }, true},
      {"exchanges/.quillon-" + hex32 + ".json", [](const std::string& p) { std::ofstream(p) << "[{\"x\":1}]\n"; },
       true},
      {".quillon-fedcba9876543210fedcba9876543210.json", [](const std::string& p) { std::ofstream(p) << "[]"; }, true},
      {".quillon-" + hex32.substr(0, 30) + "ab.json.tmp", [](const std::string& p) { std::ofstream(p) << "x"; }, false},
      {".quillon-notours.json", [](const std::string& p) { std::ofstream(p) << "x"; }, false},
      {".quillon-" + hex32.substr(0, 31) + "e.json",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         // Giving a file to another user needs root rights, so the test fails without them. The
         // assertion leaves only this lambda; the test body goes on.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       false},
      {".quillon-" + hex32.substr(0, 31) + "d.json", [](const std::string& p) { fs::create_directory(p); }, false},
      {".quillon-" + hex32.substr(0, 31) + "c.json",
       [&](const std::string& p) { fs::create_symlink(root() + "/journal.json", p); }, false},
      {"settings-backup.json", [](const std::string& p) { std::ofstream(p) << "{}"; }, false},
  };
  // Everything has to be in place before MustMake, because the removal happens while the service
  // starts.
  for (const auto& c : cases) c.make(root() + "/" + c.name);
  auto d = MustMake();
  ASSERT_TRUE(d);
  for (const auto& c : cases) {
    std::error_code ec;
    // symlink_status looks at the link itself. A status that follows links would report on
    // journal.json and miss a deleted link.
    const bool there = fs::symlink_status(root() + "/" + c.name, ec).type() != fs::file_type::not_found;
    EXPECT_EQ(there, !c.removed) << c.name;
  }
  EXPECT_EQ(Read(d->journalPath()), "[]\n") << "a link's target is untouched";
}

TEST_F(DesktopTest, NonLoopbackAddressFromTheEnvironmentKeepsTheListenerClosed) {
  const int port = FreePort();
  // Must be set before desktopBridgeConfig runs in the next statement, which picks the address up
  // from the environment.
  ScopedEnv env("VELTRIN_QUILLON_LOCAL_ADDRESS", "0.0.0.0:" + std::to_string(port));
  auto d = newDesktopWithSecrets(root(), desktopBridgeConfig("3.0.5"), newProxySecretStore(store));
  ASSERT_TRUE(d) << d.error().Text();
  // Construction still succeeds: the refusal is carried in the state's Error, and a retry returns
  // the same text instead of opening the port.
  auto state = (*d)->GetState();
  EXPECT_FALSE(state.Bridge.running);
  EXPECT_EQ(state.Error, "локальный мост должен слушать только петлевой адрес");
  EXPECT_FALSE(Listening(port));
  auto retry = (*d)->RetryListener();
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().Text(), state.Error);
}

TEST_F(DesktopTest, PendingInstallationHoldsTheListenerBack) {
  {
    // The variable lives only in this block. CaptureInstallResult remembers the value, so the
    // pending state outlasts the variable and is there when the service is made.
    ScopedEnv env("VELTRIN_QUILLON_INSTALL_RESULT", "confirm:0123");
    selfupdate::CaptureInstallResult();
  }
  auto d = Make();
  selfupdate::CaptureInstallResult();  // the variable is gone: nothing pending for later tests
  ASSERT_TRUE(d);
  auto state = (*d)->GetState();
  EXPECT_FALSE(state.Bridge.running);
  // Holding the listener back is not a failure, so Error stays empty. Only an explicit retry gives
  // the reason.
  EXPECT_EQ(state.Error, "");
  auto retry = (*d)->RetryListener();
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().Text(), "Дождитесь завершения обновления");
  EXPECT_FALSE((*d)->GetState().Bridge.running);
}

TEST_F(DesktopTest, ClosedServiceRefusesAndStopsListening) {
  auto d = MustMake();
  ASSERT_TRUE(d);
  // Checked first, so that the false after Close can only come from closing.
  ASSERT_TRUE(d->GetState().Bridge.running);
  d->Close();
  d->Close();  // a second call does nothing
  EXPECT_FALSE(d->GetState().Bridge.running);
  // Both calls run while the list is built, before the first pass of the loop, and both come after
  // Close.
  for (auto s : {d->RetryListener(), d->SaveSettings(DesktopSettings{})}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "Приложение завершает работу");
  }
  // The refused SaveSettings must not have written anything on its way out.
  EXPECT_FALSE(fs::exists(settingsFile()));
}

TEST_F(DesktopTest, JournalShowsRecomputedStaffIssuesAndRunningJobsInIdOrder) {
  // The doubled backslashes leave JSON escapes in the string, so it can be pasted into the
  // journal's JSON below. Once parsed, the text has real line breaks and quotes.
  const std::string staff =
      "Не все сотрудники синхронизированы со ФГИС ФСА\\n - Иванов - отсутствует роль Стажер для проведения "
      "испытания\\n\\nОбновите роли сотрудников во ФГИС ФСА, затем в Veltrin: Лаборатория → Синхронизация → "
      "Настройки → Сотрудники → \\\"Связать по СНИЛС\\\".";
  Put("journal.json",
      R"([{"id":"b","text":")" + staff +
          R"(","level":"error","staffIssues":[{"name":"stale"}]},{"id":"a","text":"ok","level":"success"}])");
  auto d = MustMake();
  auto state = d->GetState();
  ASSERT_EQ(state.Journal.size(), 2u);
  EXPECT_EQ(state.Journal[0].ID, "b");
  // The file stores an issue named "stale", but the service derives the list from the entry's text
  // again, which yields the one employee named there. Stored issues are therefore never what the
  // page sees here.
  EXPECT_EQ(state.Journal[0].StaffIssues, parseStaffIssues(state.Journal[0].Text));
  ASSERT_EQ(state.Journal[0].StaffIssues.size(), 1u);
  EXPECT_EQ(state.Journal[0].StaffIssues[0].Name, "Иванов");
  EXPECT_TRUE(state.Journal[1].StaffIssues.empty());
  EXPECT_EQ(state.JournalError, "");

  // The ids arrive as c, a, b, so neither arrival order nor its reverse would pass the check for a
  // first and c last.
  for (std::string id : {"op-c", "op-a", "op-b"}) {
    Event ev;
    ev.OperationID = id;
    ev.Command = "sendProt";
    ev.Text = "Задание запущено";
    ev.Level = "info";
    d->recordBridgeEvent(ev);
  }
  state = d->GetState();
  ASSERT_EQ(state.Jobs.size(), 3u);
  EXPECT_EQ(state.Jobs[0].ID, "op-a");
  EXPECT_EQ(state.Jobs[2].ID, "op-c");
  // The event was recorded with the level "info"; an operation still under way is shown as
  // "running" instead.
  EXPECT_EQ(state.Jobs[0].Level, "running");
}

// A journal that cannot be read whole is moved aside unchanged; the entries
// that decode on their own are shown.
// A journal over the bounds (an older version's, or written by hand; the
// last one larger than any file the folder's reader takes whole) is read,
// its newest entries within the bounds kept, and the file holds just those.
TEST_F(DesktopTest, AnOversizeJournalIsTrimmedAndKept) {
  struct Case {
    std::string name;
    int entries;
    size_t text;
  };
  // The first case exceeds the number of entries; the second also carries 100000 × 700 =
  // 70,000,000 bytes in its texts alone.
  const std::vector<Case> cases = {
      {"5000 entries", 5000, 20},
      {"70 MiB", 100000, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::create_directories(root());
    {
      // The stream's own block closes and flushes it before the service reads the file.
      std::ofstream out(root() + "/journal.json");
      out << "[";
      const std::string text(c.text, 'x');
      // The newest entry comes first in the journal, so e0 is the newest and the highest number
      // the oldest.
      for (int i = 0; i < c.entries; ++i) {
        out << (i ? ",\n" : "") << R"({"id":"e)" << i << R"(","command":"sendProt","text":")" << text
            << R"(","level":"success","progress":null,"updatedAt":"2024-05-06T14:03:09+03:00"})";
      }
      out << "]\n";
    }
    auto d = MustMake();
    ASSERT_TRUE(d);
    auto state = d->GetState();
    EXPECT_EQ(state.JournalError, "");
    ASSERT_FALSE(state.Journal.empty());
    EXPECT_LE(state.Journal.size(), kJournalMaxEntries);
    EXPECT_EQ(state.Journal.front().ID, "e0");
    // With e0 in front and size - 1 at the back, the kept entries fit an unbroken run from the
    // newest: three kept entries would end in e2.
    EXPECT_EQ(state.Journal.back().ID, "e" + std::to_string(state.Journal.size() - 1));
    EXPECT_LE(fs::file_size(root() + "/journal.json"), kJournalMaxBytes + 3);
    // The file must have been rewritten to the same entries as the state, not only trimmed in
    // memory.
    auto file = json::Parse(Read(root() + "/journal.json"));
    ASSERT_TRUE(file && file->AsArray());
    EXPECT_EQ(file->AsArray()->size(), state.Journal.size());
  }
}

// A journal.json that cannot be read whole keeps its bytes in a copy; every
// entry still readable in it stays, and journal.json is written anew with
// those.
TEST_F(DesktopTest, UnreadableJournalIsKeptAsideWithItsBytes) {
  struct Case {
    std::string name;
    std::string content;  // "" for a folder named journal.json
    size_t shown;
  };
  // In the last case the number used as an id and the bare string are dropped, while "a" and "c"
  // decode on their own, which gives 2 of 4.
  const std::vector<Case> cases = {
      {"garbage", "{not json", 0},
      {"not an array, one entry on its line", R"({"id":"a"})", 1},
      {"folder", "", 0},
      {"one bad entry", R"([{"id":"a","text":"t"},{"id":5},"x",{"id":"c","progress":7}])", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    // Empty content makes a folder in the journal's place, which cannot be read as a file at all.
    if (c.content.empty()) {
      fs::create_directories(root() + "/journal.json");
    } else {
      Put("journal.json", c.content);
    }
    // The name of the copy contains the start time, so the clock is fixed first: 11:03:09Z on
    // 2026-05-06 becomes 20260506T110309Z.
    ScopedClock clock(*Moment::Parse("2026-05-06T11:03:09Z"));
    auto d = MustMake();
    ASSERT_TRUE(d);
    auto state = d->GetState();
    const std::string aside = root() + "/journal.json.unreadable-20260506T110309Z";
    EXPECT_EQ(
        state.JournalNote,
        "Не удалось прочитать локальный журнал. Файл journal.json " +
            (c.content.empty() ? std::string("не читается (на его месте папка или другой объект, а не файл), "
                                             "прочитано записей: 0")
                               : fmt::format("повреждён, прочитано записей: {}, остальные не читаются", c.shown)) +
            ". Копия файла сохранена: " + aside + ". " + kNoteRemedy);
    // The loss is told in JournalNote. JournalError stays empty and writing is not blocked,
    // because the old journal is safely aside and a new one could be written.
    EXPECT_EQ(state.JournalError, "");
    EXPECT_EQ(state.Journal.size(), c.shown);
    EXPECT_FALSE(d->journalWriteBlockedForTesting());
    auto written = json::Parse(Read(root() + "/journal.json"));
    ASSERT_TRUE(written && written->AsArray()) << "journal.json holds what was read";
    EXPECT_EQ(written->AsArray()->size(), c.shown);
    if (c.content.empty()) {
      // The folder itself was moved, so the copy is a folder too and has no bytes to compare.
      EXPECT_TRUE(fs::is_directory(aside));
    } else {
      EXPECT_EQ(Read(aside), c.content);
    }
  }
  // The aside name is taken (a start in the same second put a journal
  // aside): the next free name is used and the earlier copy stays.
  fs::remove_all(root());
  Put("journal.json", "[1]");
  // Occupies the name that the fixed clock leads to, so the service has to add "-2" and must not
  // overwrite this file.
  Put("journal.json.unreadable-20260506T110309Z", "earlier");
  ScopedClock clock(*Moment::Parse("2026-05-06T11:03:09Z"));
  auto d = MustMake();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->journalWriteBlockedForTesting());
  EXPECT_EQ(Read(root() + "/journal.json.unreadable-20260506T110309Z"), "earlier");
  EXPECT_EQ(Read(root() + "/journal.json.unreadable-20260506T110309Z-2"), "[1]");
  EXPECT_EQ(d->GetState().JournalNote,
            "Не удалось прочитать локальный журнал. Файл journal.json повреждён, прочитано записей: 0, остальные не "
            "читаются. Копия файла сохранена: " +
                root() + "/journal.json.unreadable-20260506T110309Z-2. " + kNoteRemedy);
}

// The page gives back the journal revision it holds: while the journal is
// unchanged the poll leaves it out; any change (an entry, a clear) brings
// it whole with a new revision.
TEST_F(DesktopTest, ThePollLeavesAnUnchangedJournalOut) {
  std::shared_ptr<Desktop> d = MustMake();
  ASSERT_TRUE(d);
  shell::Bindings b;
  BindDesktop(b, d);
  auto ctx = Context::Background();
  // args is the JSON array of call arguments as text. A failed call is recorded and parsed as an
  // empty object, since a lambda that returns a value cannot use a fatal assertion.
  const auto poll = [&](const std::string& args) {
    auto text = b.Call(ctx, "veltrin/storage/internal/quillon.Desktop.GetState", args);
    EXPECT_TRUE(text) << text.error().Text();
    auto v = json::Parse(text ? *text : "{}");
    return v ? *v : json::Value();
  };
  // Returns the number's text, so it can be put back into the next call's arguments exactly as
  // received.
  const auto revision = [](const json::Value& state) {
    const json::Number* n = state.Get("journalRevision").AsNumber();
    return n ? n->Text() : std::string("none");
  };
  // Relies on "journal" being an array in every answer. An unchanged journal is sent as [] with
  // the flag beside it, not left out as a key.
  const auto rows = [](const json::Value& state) { return state.Get("journal").AsArray()->size(); };

  Event ev;
  ev.Command = "getStaff";
  ev.OperationID = "op1";
  ev.Level = "success";
  ev.Text = "Готово";
  d->recordBridgeEvent(ev);
  auto whole = poll("[]");
  ASSERT_EQ(rows(whole), 1u);
  const std::string first = revision(whole);
  // The same revision is given twice: polling neither uses it up nor changes it.
  for (const std::string& args : {"[" + first + "]", "[" + first + "]"}) {
    auto same = poll(args);
    EXPECT_EQ(rows(same), 0u);
    EXPECT_EQ(same.Get("journalUnchanged"), json::Value(true));
    EXPECT_EQ(revision(same), first);
  }
  // A null argument counts as holding no revision, so the journal comes whole.
  EXPECT_EQ(rows(poll("[null]")), 1u);
  EXPECT_EQ(rows(poll("[0]")), 1u) << "a revision the service never gave";

  ev.OperationID = "op2";
  d->recordBridgeEvent(ev);
  auto changed = poll("[" + first + "]");
  EXPECT_EQ(rows(changed), 2u);
  EXPECT_FALSE(changed.AsObject()->Contains("journalUnchanged"));
  EXPECT_NE(revision(changed), first);

  // Given the id of the newest entry, this removes op1 as well as op2.
  ASSERT_TRUE(d->ClearJournal("op2"));
  auto cleared = poll("[" + revision(changed) + "]");
  EXPECT_EQ(rows(cleared), 0u);
  // A cleared journal and an unchanged one both arrive with no rows. Only the flag tells them
  // apart, and a page that saw it here would keep showing the old entries.
  EXPECT_FALSE(cleared.AsObject()->Contains("journalUnchanged"));
  EXPECT_NE(revision(cleared), revision(changed));
}

TEST_F(DesktopTest, BoundMethodsCheckTheirArguments) {
  std::shared_ptr<Desktop> d = MustMake();
  ASSERT_TRUE(d);
  shell::Bindings b;
  BindDesktop(b, d);
  const std::string prefix = "veltrin/storage/internal/quillon.Desktop.";
  auto ctx = Context::Background();

  auto state = b.Call(ctx, prefix + "GetState", "[]");
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_TRUE(state->starts_with(R"({"legacy":true,)"));
  // A bound method that succeeds without a value answers with JSON null.
  EXPECT_EQ(*b.Call(ctx, prefix + "RetryListener", "[]"), "null");

  // Covers wrong types, a negative and a fractional revision, too few and too many arguments, and
  // arguments that are not an array.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GetState", R"(["1"])"},
      {"GetState", "[-1]"},
      {"GetState", "[1.5]"},
      {"GetState", "[1, 2]"},
      {"RetryListener", "[null]"},
      {"SaveSettings", "[]"},
      {"SaveSettings", "[{}, {}]"},
      {"SaveSettings", "[1]"},
      {"SaveSettings", "[null]"},
      {"SaveSettings", R"([{"proxyAuth":"yes"}])"},
      {"SaveSettings", R"([{"allowedOrigins":"https://a"}])"},
      {"SaveSettings", "{}"},
  };
  for (const auto& [method, args] : refused) {
    auto r = b.Call(ctx, prefix + method, args);
    EXPECT_FALSE(r) << method << " " << args;
  }
  // None of the refused calls may have left a settings file, not even one whose object was wrong
  // in a single field.
  EXPECT_FALSE(fs::exists(settingsFile()));

  // A page's reference is ignored; a typed password is never echoed.
  auto saved = b.Call(ctx, prefix + "SaveSettings",
                      R"([{"proxyEnabled":true,"proxyHost":"127.0.0.1","proxyPort":"3128","proxyAuth":true,)"
                      R"("proxyUsername":"u","proxyPassword":"pw-1","proxySecretRef":"AAAAAAAAAAAAAAAAAAAAAAAAAA"}])");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, "null");
  // The reference sent by the page must not reach the file, or a page could point the settings at
  // a secret of its choosing.
  EXPECT_EQ(Read(settingsFile()).find("AAAAAAAAAAAAAAAAAAAAAAAAAA"), std::string::npos);
  state = b.Call(ctx, prefix + "GetState", "[]");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->find("pw-1"), std::string::npos);
  EXPECT_EQ(state->find("proxySecretRef"), std::string::npos);
  // The page learns that a password is stored, but gets neither the password nor its reference.
  EXPECT_NE(state->find(R"("proxyPasswordSaved":true)"), std::string::npos) << *state;
}

}  // namespace
}  // namespace veltrin::quillon::testing
