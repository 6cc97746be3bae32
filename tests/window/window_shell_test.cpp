// Drives the GTK shell through a page of its own: calls run concurrently off
// the window thread, unknown methods are refused, arguments and results keep
// their text, events reach the page, and file dialogs run on the window
// thread while the calling thread waits (cancel gives "", accept the path).
// Links that a user follows open in the system's browser; the page cannot
// navigate away on its own. Closing the shell while a call and a dialog are
// running ends the call's context, closes the dialog and waits for both.
// A large reply reaches the page whole through the bridge; its held copy is
// read once, and only by the view that made the call.
// Runs under xvfb-run; xdotool plays the user.
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/dialogs.hpp"
#include "app/shell_methods.hpp"
#include "core/json.hpp"
#include "fakes/eventually.hpp"
#include "platform/child_process.hpp"
#include "shell/bindings.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_shell.hpp"

namespace veltrin::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body style="margin:0">
<a id="plain" href="https://example.org/clicked"
   style="position:fixed;left:0;top:0;width:100%;height:50%;display:block">link</a>
<a id="opened" href="https://example.org/opened"
   style="position:fixed;left:0;top:50%;width:100%;height:50%;display:block">window.open</a>
<script>
document.getElementById("opened").addEventListener("click", (e) => {
  e.preventDefault();
  window.open(e.currentTarget.href, "_blank", "noopener,noreferrer");
});
// Not followed by a user: must not leave the app nor open anything.
location.href = "https://example.org/unasked";
const handler = window.webkit.messageHandlers.veltrin;
async function call(method, ...args) {
  return JSON.parse(await handler.postMessage(JSON.stringify({method, args})));
}
const report = (what) => call("test.Report", what);
window.addEventListener("app:test", () => report("event"));
(async () => {
  const [slow, fast] = await Promise.all([call("test.Slow"), call("test.Fast")]);
  await report("calls:" + slow.ok + "," + fast.ok);
  const nope = await call("test.Nope", 1);
  await report("unknown:" + nope.error);
  const echo = await call("test.Echo", "жж\"\\", 2.5, [null]);
  await report("echo:" + JSON.stringify(echo.ok));
  const chosen = await call("test.Open");
  await report("open:" + JSON.stringify(chosen));
  const saved = await call("test.Save");
  await report("save:" + JSON.stringify(saved));
  const opened = await call("veltrin/platform.Shell.OpenURL", "mailto:support@example.org");
  const refused = await call("veltrin/platform.Shell.OpenURL", "ftp://user:secret@host.example/x?token=abc");
  await report("openurl:" + JSON.stringify([opened, refused]));
  const copied = await call("veltrin/platform.Shell.CopyText", "копия \u{1D538}");
  await report("copy:" + JSON.stringify(copied));
})();
</script></body></html>)html";

// Reports the page sent, in order, with a wait for the next one.
class Reports {
 public:
  void Add(std::string r) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(r));
    cv_.notify_all();
  }
  // Waits until `count` reports arrived; false on time-out.
  bool WaitFor(size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return items_.size() >= count; });
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
};

// The X window id of a window with exactly this title, or "".
std::string FindWindow(const std::string& title) {
  std::string cmd = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each look at the windows runs xdotool: polled less often than the default.
constexpr auto kWindowPoll = 50ms;

// Waits for a dialog with this title and presses `key` in it until it is
// gone: a chooser that has just appeared may not take keys yet.
::testing::AssertionResult AnswerDialog(const std::string& title, const std::string& key) {
  std::string id;
  auto shown =
      testing::Eventually([&] { return !(id = FindWindow(title)).empty(); }, "the dialog " + title, 20s, kWindowPoll);
  if (!shown) return shown;
  auto closed = [&] { return FindWindow(title).empty(); };
  std::string failed;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // While the dialog settles, the toolkit may replace the window found
    // before (the press then fails on a window that is gone): find it again.
    if (attempt > 0 && (id = FindWindow(title)).empty()) {
      if (testing::Eventually(closed, "the dialog to close", 1s, kWindowPoll)) return ::testing::AssertionSuccess();
      continue;
    }
    // --sync waits until the X server says the window has the focus: for 10 s
    // at most.
    std::string cmd = "timeout 10 xdotool windowfocus --sync " + id + " key --clearmodifiers " + key;
    if (const int status = std::system(cmd.c_str()); status != 0) {
      failed = WIFEXITED(status) && WEXITSTATUS(status) == 124
                   ? "; on the last attempt the dialog did not take the focus within 10 s"
                   : "; xdotool could not press " + key + " on the last attempt";
      continue;
    }
    failed.clear();
    if (testing::Eventually(closed, "the dialog to close", 1s, kWindowPoll)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the dialog " << title << " stayed open after 20 presses of " << key
                                       << failed;
}

// Keeps the web view's data in a folder of the test, which is also the
// home folder the dialogs open in (the working folder is another one
// inside it), and makes a "browser" there that records what it was asked
// to open in browser_log. Removed at the end.
class TestHome {
 public:
  TestHome() {
    std::string tmpl = (fs::temp_directory_path() / "window-shell-XXXXXX").string();
    path = mkdtemp(tmpl.data());
    setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (path + "/cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
    fs::create_directories(path + "/working");
    EXPECT_EQ(chdir((path + "/working").c_str()), 0);
    browser_log = path + "/opened.txt";
    fs::create_directories(path + "/data/applications");
    fs::create_directories(path + "/config");
    WriteFile(path + "/browser.sh", "#!/bin/sh\necho \"$1\" >> '" + browser_log + "'\n");
    fs::permissions(path + "/browser.sh", fs::perms::owner_all);
    WriteFile(path + "/data/applications/test-browser.desktop",
              "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + path +
                  "/browser.sh %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n");
    WriteFile(path + "/config/mimeapps.list",
              "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
              "x-scheme-handler/http=test-browser.desktop\nx-scheme-handler/mailto=test-browser.desktop\n");
  }
  ~TestHome() {
    std::error_code ignored;  // the page's helper processes may still be writing as they end
    fs::remove_all(path, ignored);
  }

  std::string path;
  std::string browser_log;
};

// A shell that serves one page at "/test.html".
std::unique_ptr<Shell> NewTestShell(std::shared_ptr<Bindings> bindings, std::string_view page) {
  auto made = NewGtkShell(ShellOptions{"Shell test", "", std::move(bindings), [page](std::string_view path) {
                                         std::optional<AssetResponse> r;
                                         if (path == "/test.html") r = AssetResponse{page, "text/html"};
                                         return r;
                                       }});
  EXPECT_TRUE(made) << made.error().Text();
  return made ? std::move(*made) : nullptr;
}

TEST(WindowShellTest, PageCallsEventsAndDialogs) {
  TestHome home;
  const std::string& opened_log = home.browser_log;
  auto bindings = std::make_shared<Bindings>();
  auto made = NewTestShell(bindings, kPage);
  ASSERT_TRUE(made);
  Shell& shell = *made;
  const app::FileDialogs dialogs = app::MakeFileDialogs(shell, std::make_shared<app::DialogPlace>(home.path));
  app::BindShellMethods(*bindings, shell);

  Reports reports;
  std::mutex fast_mu;
  std::condition_variable fast_cv;
  bool fast_called = false;
  const auto window_thread = std::this_thread::get_id();
  std::atomic<bool> call_on_window_thread{false};
  bindings->Bind("test.Report", [&](const Context&, std::string_view args) -> Result<std::string> {
    // args is ["<text>"]
    std::string a(args);
    reports.Add(a.size() >= 4 ? a.substr(2, a.size() - 4) : a);
    return "null";
  });
  bindings->Bind("test.Slow", [&](const Context&, std::string_view) -> Result<std::string> {
    // Waits for the fast call, which the page makes after this one: if calls
    // were served one at a time it would never come.
    std::unique_lock lock(fast_mu);
    bool met = fast_cv.wait_for(lock, 10s, [&] { return fast_called; });
    return met ? "\"slow-after-fast\"" : "\"slow-alone\"";
  });
  bindings->Bind("test.Fast", [&](const Context&, std::string_view) -> Result<std::string> {
    if (std::this_thread::get_id() == window_thread) call_on_window_thread = true;
    std::lock_guard lock(fast_mu);
    fast_called = true;
    fast_cv.notify_all();
    return "\"fast\"";
  });
  bindings->Bind("test.Echo",
                 [](const Context&, std::string_view args) -> Result<std::string> { return std::string(args); });
  bindings->Bind("test.Open", [&](const Context&, std::string_view) -> Result<std::string> {
    auto path = dialogs.transferOpen();
    if (!path) return Fail(path.error());
    return "\"" + *path + "\"";
  });
  bindings->Bind("test.Save", [&](const Context&, std::string_view) -> Result<std::string> {
    auto path = dialogs.transferSave("перенос.zip");
    if (!path) return Fail(path.error());
    return "\"" + *path + "\"";
  });

  ASSERT_TRUE(shell.CreateWindow(WindowOptions{"main", "Shell test", "/test.html", 800, 600, 640, 510}));

  ::testing::AssertionResult open_answered = ::testing::AssertionFailure() << "not reached";
  ::testing::AssertionResult save_answered = ::testing::AssertionFailure() << "not reached";
  bool all_reports = false;
  bool event_report = false;
  std::string clipboard_text;
  std::jthread user([&] {
    open_answered = AnswerDialog("Выбор ZIP для переноса архива", "Escape");
    save_answered = AnswerDialog("Сохранение ZIP для переноса архива", "Return");
    all_reports = reports.WaitFor(7, 30s);
    // What the page copied, read back through the shell.
    auto pasted = shell.ReadClipboardText();
    clipboard_text = pasted ? *pasted : "error: " + pasted.error().Text();
    shell.RunOnMain([&] { shell.EmitEvent("main", "app:test"); });
    event_report = reports.WaitFor(8, 10s);
    // A user follows both links, one after the other.
    std::string id = FindWindow("Shell test");
    auto click = [&](int y, size_t lines) {
      // --sync waits until the X server says the window has the focus: for
      // 10 s at most.
      EXPECT_EQ(std::system(("timeout 10 xdotool windowfocus --sync " + id + " mousemove --window " + id + " 400 " +
                             std::to_string(y) + " click 1")
                                .c_str()),
                0)
          << "the window " << id << " did not take the focus for the click at y " << y << " within 10 s";
      EXPECT_TRUE(testing::Eventually([&] { return Lines(opened_log).size() >= lines; },
                                      "the browser to be asked for link " + std::to_string(lines), 10s));
    };
    click(150, 2);
    click(450, 3);
    // Whatever the page or the clicks might still open was asked for before
    // this last address, which closes the record.
    shell.RunOnMain([&] { (void)shell.OpenExternal("https://example.org/last"); });
    EXPECT_TRUE(testing::Eventually([&] { return Lines(opened_log).size() >= 4; },
                                    "the browser to be asked for the last address", 10s));
    shell.Quit();
  });
  ASSERT_TRUE(shell.Run());
  user.join();

  EXPECT_FALSE(call_on_window_thread);
  EXPECT_TRUE(open_answered);
  EXPECT_TRUE(save_answered);
  EXPECT_TRUE(all_reports);
  EXPECT_TRUE(event_report);
  auto items = reports.Items();
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(items[0], "calls:slow-after-fast,fast");
  EXPECT_EQ(items[1], "unknown:unknown method test.Nope");
  EXPECT_EQ(items[2], R"(echo:[\"жж\\\"\\\\\",2.5,[null]])");
  EXPECT_EQ(items[3], R"(open:{\"ok\":\"\"})");
  EXPECT_EQ(items[4], R"(save:{\"ok\":\")" + home.path + R"(/перенос.zip\"})");
  // The refused address is named without its user, password, path or query.
  EXPECT_EQ(items[5],
            R"(openurl:[{\"ok\":null},{\"error\":\"адрес не открывается во внешней программе: ftp://host.example\"}])");
  EXPECT_EQ(items[6], R"(copy:{\"ok\":null})");
  EXPECT_EQ(clipboard_text, "копия \U0001D538");
  EXPECT_EQ(items[7], "event");
  EXPECT_EQ(Lines(opened_log), (std::vector<std::string>{"mailto:support@example.org", "https://example.org/clicked",
                                                         "https://example.org/opened", "https://example.org/last"}));
}

constexpr std::string_view kBusyPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>busy</title></head><body><script>
const handler = window.webkit.messageHandlers.veltrin;
const call = (method) => handler.postMessage(JSON.stringify({method, args: []}));
call("test.Slow");
call("test.Open");
</script></body></html>)html";

TEST(WindowShellTest, ClosingWaitsForRunningCallsAndClosesDialogs) {
  TestHome home;
  auto bindings = std::make_shared<Bindings>();
  std::unique_ptr<Shell> shell = NewTestShell(bindings, kBusyPage);
  ASSERT_TRUE(shell);
  const app::FileDialogs dialogs = app::MakeFileDialogs(*shell, std::make_shared<app::DialogPlace>(home.path));
  Shell& shell_ref = *shell;  // as the shell's own methods hold it

  std::mutex mu;
  std::condition_variable cv;
  bool slow_started = false;
  std::string slow_ctx_err;
  std::string slow_open_after;  // a dialog asked for while closing
  std::string slow_openurl_after;
  bool slow_done = false;
  std::string open_result = "(no answer)";
  bool open_done = false;
  bindings->Bind("test.Slow", [&](const Context& ctx, std::string_view) -> Result<std::string> {
    {
      std::lock_guard lock(mu);
      slow_started = true;
      cv.notify_all();
    }
    ctx.WaitFor(60s);
    // Still at work after the context ended: the shell and its dialogs
    // must still be there.
    auto path = dialogs.transferOpen();
    auto opened = shell_ref.OpenExternal("ftp://user:pw@host.example/file");
    std::lock_guard lock(mu);
    slow_ctx_err = ctx.Err() ? ctx.Err()->Text() : "(still running)";
    slow_open_after = path ? *path : path.error().Text();
    slow_openurl_after = opened ? "opened" : opened.error().Text();
    slow_done = true;
    return "null";
  });
  bindings->Bind("test.Open", [&](const Context&, std::string_view) -> Result<std::string> {
    auto path = dialogs.transferOpen();
    std::lock_guard lock(mu);
    open_result = path ? *path : path.error().Text();
    open_done = true;
    return "null";
  });

  ASSERT_TRUE(shell->CreateWindow(WindowOptions{"main", "Shell test", "/test.html", 800, 600, 640, 510}));
  bool busy = false;
  std::jthread user([&] {
    std::unique_lock lock(mu);
    bool started = cv.wait_for(lock, 30s, [&] { return slow_started; });
    lock.unlock();
    busy = started && testing::Eventually([] { return !FindWindow("Выбор ZIP для переноса архива").empty(); },
                                          "the busy page's dialog", 30s, kWindowPoll);
    shell->Quit();
  });
  ASSERT_TRUE(shell->Run());
  user.join();
  ASSERT_TRUE(busy);
  {
    // Run has returned: no call of the shell runs any more.
    std::lock_guard lock(mu);
    EXPECT_TRUE(slow_done);
    EXPECT_TRUE(open_done);
  }
  shell.reset();
  EXPECT_EQ(slow_ctx_err, "context canceled");
  EXPECT_EQ(slow_open_after, "");
  EXPECT_EQ(slow_openurl_after, "адрес не открывается во внешней программе: ftp://host.example");
  EXPECT_EQ(open_result, "");
  EXPECT_TRUE(testing::Eventually([] { return FindWindow("Выбор ZIP для переноса архива").empty(); },
                                  "the dialog to close with the shell", 5s, kWindowPoll));
}

// SIGTERM to the window ends it as its own close does: the running call's
// context ends, and the program that call started is ended with its group
// instead of running on without its parent.
constexpr std::string_view kChildPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>child</title></head><body><script>
const handler = window.webkit.messageHandlers.veltrin;
handler.postMessage(JSON.stringify({method: "test.Child", args: []}));
</script></body></html>)html";

TEST(WindowShellTest, TerminationEndsTheProgramsOfRunningCalls) {
  auto bindings = std::make_shared<Bindings>();
  std::unique_ptr<Shell> shell = NewTestShell(bindings, kChildPage);
  ASSERT_TRUE(shell);
  std::mutex mu;
  std::condition_variable cv;
  pid_t childPid = -1;
  std::string callEnded = "(no answer)";
  std::string childEnded = "(not waited)";
  bindings->Bind("test.Child", [&](const Context& ctx, std::string_view) -> Result<std::string> {
    // A tool that would wait for ever (for a PIN, say).
    platform::Command sleeper{.path = "/bin/sleep", .argv = {"/bin/sleep", "600"}};
    auto child = platform::Start(sleeper);
    if (!child) return Fail(child.error());
    {
      std::lock_guard lock(mu);
      childPid = child->Pid();
      cv.notify_all();
    }
    auto status = child->Wait(ctx);
    std::lock_guard lock(mu);
    callEnded = ctx.Err() ? ctx.Err()->Text() : "(still running)";
    childEnded = status ? "exited" : status.error().Text();
    return "null";
  });
  ASSERT_TRUE(shell->CreateWindow(WindowOptions{"main", "Shell test", "/test.html", 800, 600, 640, 510}));
  bool started = false;
  std::jthread sender([&] {
    std::unique_lock lock(mu);
    started = cv.wait_for(lock, 60s, [&] { return childPid > 0; });
    lock.unlock();
    if (started) {
      ::kill(::getpid(), SIGTERM);
    } else {
      shell->Quit();
    }
  });
  ASSERT_TRUE(shell->Run());
  sender.join();
  ASSERT_TRUE(started) << "the call never started its program";
  shell.reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(callEnded, "context canceled");
  EXPECT_EQ(childEnded, "context canceled");
  // The program was killed and reaped: no process has its id any more.
  EXPECT_EQ(::kill(childPid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A large reply: the page (the real bridge, then by hand) gets it whole over
// the held reply; the id is read once, and only by the view that called.
constexpr std::string_view kHeldPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>held</title></head><body><script type="module">
import { call } from "/bridge.js";
const handler = window.webkit.messageHandlers.veltrin;
const raw = async (method, ...args) => JSON.parse(await handler.postMessage(JSON.stringify({ method, args })));
const report = (what) => raw("test.Report", what);
let expected = "";
for (let i = 0; i < 60000; i++) expected += "жж\u{1D538}\"\\\n-" + (i % 10);
(async () => {
  const big = await call("test.Big");
  await report("bridge:" + (big === expected ? "intact" : "differs, " + String(big).length));
  const reply = await raw("test.Big");
  await report("via:" + String(reply.via).replace(/[0-9a-f]{32}$/, "<id>"));
  await raw("test.Hold", reply.via);
  const inflated = (r) => new Response(r.body.pipeThrough(new DecompressionStream("deflate"))).json();
  const first = await fetch(reply.via).then(inflated, () => null);
  await report("first:" + (first?.ok === expected ? "intact" : "not served"));
  const second = await fetch(reply.via).then((r) => "served " + r.status, () => "refused");
  await report("second:" + second);
})();
</script></body></html>)html";

constexpr std::string_view kOtherPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>other</title></head><body><script>
const handler = window.webkit.messageHandlers.veltrin;
const raw = async (method, ...args) => JSON.parse(await handler.postMessage(JSON.stringify({ method, args })));
(async () => {
  const path = (await raw("test.Held")).ok;
  const got = await fetch(path).then((r) => "served " + r.status, () => "refused");
  await raw("test.Report", "other:" + got);
})();
</script></body></html>)html";

std::string ReadSource(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WindowShellTest, LargeRepliesAreReadOnceByTheViewThatCalled) {
  const std::string bridge = ReadSource(VELTRIN_FRONTEND_SRC "/bridge.js");
  ASSERT_FALSE(bridge.empty());
  auto bindings = std::make_shared<Bindings>();
  auto made = NewGtkShell(ShellOptions{"Shell test", "", bindings, [&](std::string_view path) {
                                         std::optional<AssetResponse> r;
                                         if (path == "/held.html") r = AssetResponse{kHeldPage, "text/html"};
                                         if (path == "/other.html") r = AssetResponse{kOtherPage, "text/html"};
                                         if (path == "/bridge.js") r = AssetResponse{bridge, "text/javascript"};
                                         return r;
                                       }});
  ASSERT_TRUE(made) << made.error().Text();
  Shell& shell = **made;
  std::string big;
  for (int i = 0; i < 60000; ++i) big += "жж\U0001D538\"\\\n-" + std::to_string(i % 10);
  std::string bigJSON;
  json::EncodeString(bigJSON, big);
  Reports reports;
  std::mutex mu;
  std::string held;  // the path the first page was handed
  bindings->Bind("test.Report", [&](const Context&, std::string_view args) -> Result<std::string> {
    auto v = json::Parse(args);
    reports.Add(v && v->AsArray() && !v->AsArray()->empty() && (*v->AsArray())[0].AsString()
                    ? *(*v->AsArray())[0].AsString()
                    : std::string(args));
    return "null";
  });
  bindings->Bind("test.Big", [&](const Context&, std::string_view) -> Result<std::string> { return bigJSON; });
  // The first page hands its path over, and reads it only after another
  // window's page tried it.
  bindings->Bind("test.Hold", [&](const Context&, std::string_view args) -> Result<std::string> {
    auto v = json::Parse(args);
    {
      std::lock_guard lock(mu);
      held = v && v->AsArray() && (*v->AsArray())[0].AsString() ? *(*v->AsArray())[0].AsString() : "";
    }
    shell.RunOnMain([&] { (void)shell.CreateWindow(WindowOptions{"other", "other", "/other.html", 400, 300, 0, 0}); });
    if (!reports.WaitFor(3, 30s)) return Fail("the other page did not report");
    return "null";
  });
  bindings->Bind("test.Held", [&](const Context&, std::string_view) -> Result<std::string> {
    std::lock_guard lock(mu);
    std::string out;
    json::EncodeString(out, held);
    return out;
  });
  ASSERT_TRUE(shell.CreateWindow(WindowOptions{"main", "held", "/held.html", 800, 600, 0, 0}));
  bool all = false;
  std::jthread user([&] {
    all = reports.WaitFor(5, 60s);
    shell.Quit();
  });
  ASSERT_TRUE(shell.Run());
  user.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(reports.Items(), (std::vector<std::string>{"bridge:intact", "via:/__veltrin/reply/<id>", "other:refused",
                                                       "first:intact", "second:refused"}));
}

}  // namespace
}  // namespace veltrin::shell
