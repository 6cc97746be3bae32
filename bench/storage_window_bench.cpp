// The archive edition's journal in the program's own window (GTK +
// WebKitGTK): from the window's creation to the first painted rows with 2,000
// and 20,000 sets, alternating, in the same run (target: 20,000 within 2× of
// 2,000). Each launch is a child process of its own with the real embedded
// pages and the real storage App over a seeded profile, bound as the window
// binds it; a small probe script, served before the page's own, times the
// ListArchive call in the page:
//   start    window created -> the page's first script ran
//   queued   the page asked for the list -> its handler started
//   handler  the bound ListArchive in the window (read and encode)
//   answer   the handler returned -> the reply arrived in the page: its text,
//            or for a large reply (held by the window for the page to fetch
//            once) the fetched response's head
//   parse    JSON.parse of the reply's text, or for a held reply reading its
//            body, inflating and parsing it
//   rows     the reply parsed -> first painted frame with journal cells
//   total    window created -> first painted frame with journal cells
// and, outside the window, the bound ListArchive alone (reading the
// records and encoding the reply: "read") and the reply's size.
// The sets are the test host's seeded ones, imported through the real store
// once into $TMPDIR (or /tmp) as veltrin-bench-window-<n>/ and kept.
// Run by hand under a display or Xvfb:
//   xvfb-run -a build/bin/storage_window_bench [small=2000] [large=20000] [rounds=3]
// To look at one launch, `--show <folder of a seeded profile>` opens the
// window as measured and leaves it open.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/context.hpp"
#include "core/json.hpp"
#include "host/testhost.hpp"
#include "shell/bindings.hpp"
#include "shell/call_envelope.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_shell.hpp"
#include "webassets/webassets.hpp"

namespace {

using namespace veltrin;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kListMethod = "veltrin/storage/internal/storage.App.ListArchive";
constexpr std::string_view kReportMethod = "bench.Report";

// Runs before the page's module: wraps the message handler's postMessage and
// JSON.parse to time the list's call, then waits for painted journal cells.
constexpr std::string_view kProbe = R"js(
(() => {
  const started = performance.timeOrigin + performance.now();
  const handler = window.webkit.messageHandlers.veltrin;
  const post = handler.postMessage.bind(handler);
  const marks = { start: started };
  const parse = JSON.parse;
  JSON.parse = function (text, reviver) {
    if (typeof text === "string" && text.length > 100000 && marks.parseStart === undefined) {
      marks.parseStart = performance.timeOrigin + performance.now();
      const out = parse.call(JSON, text, reviver);
      marks.parseEnd = performance.timeOrigin + performance.now();
      marks.chars = text.length;
      return out;
    }
    return parse.call(JSON, text, reviver);
  };
  const fetched = window.fetch;
  window.fetch = async (...request) => {
    const response = await fetched(...request);
    if (String(request[0]).includes("/__veltrin/reply/") && marks.fetched === undefined) {
      marks.fetched = performance.timeOrigin + performance.now();
    }
    return response;
  };
  const json = Response.prototype.json;
  Response.prototype.json = async function () {
    const start = performance.timeOrigin + performance.now();
    const out = await json.call(this);
    if (marks.fetched !== undefined && marks.parseEnd === undefined) {
      marks.parseStart = start;
      marks.parseEnd = performance.timeOrigin + performance.now();
    }
    return out;
  };
  handler.postMessage = (request) => {
    // The launch's own call; a background reload later is not timed.
    const listed = typeof request === "string" && request.includes(%LIST%) && marks.callStart === undefined;
    if (listed) marks.callStart = performance.timeOrigin + performance.now();
    const reply = post(request);
    if (listed) reply.then(() => { marks.callEnd = performance.timeOrigin + performance.now(); });
    return reply;
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  (async () => {
    for (;;) {
      await frame();
      const cell = document.querySelector("#workspace revogr-data .rgCell");
      if (cell && marks.parseEnd !== undefined) break;
    }
    await frame();
    await frame();
    marks.painted = performance.timeOrigin + performance.now();
    post(JSON.stringify({ method: %REPORT%, args: [marks] }));
  })();
})();
)js";

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t == '/' ? t : "/tmp";
}

testhost::Options hostOptions(const std::string& base, int seed) {
  testhost::Options o;
  o.storage = "archive";
  o.profile = base + "/profile";
  o.folders_json = json::Encode(json::Value(json::Object{{"programData", json::Value(base + "/programdata")}}),
                                {.escapeHTML = false});
  o.seed_sets = seed;
  return o;
}

// The profile of `sets` seeded sets (made once and kept).
std::string seededProfile(int sets) {
  const std::string base = fmt::format("{}/veltrin-bench-window-{}", tempDir(), sets);
  if (fs::exists(base + "/seeded")) return base;
  fs::remove_all(base);
  fs::create_directories(base);
  std::fprintf(stderr, "seeding %d sets into %s …\n", sets, base.c_str());
  shell::Bindings b;
  if (auto s = testhost::BindMethods(b, hostOptions(base, sets)); !s) {
    std::fprintf(stderr, "seeding: %s\n", s.error().Text().c_str());
    std::exit(1);
  }
  std::ofstream(base + "/seeded") << sets << "\n";
  return base;
}

// One launch (child process): prints one JSON line of the page's marks plus
// "created" (ms since the epoch when the window was created).
int runWindow(const std::string& base, bool stay) {
  auto bindings = std::make_shared<shell::Bindings>();
  if (auto s = testhost::BindMethods(*bindings, hostOptions(base, 0)); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  std::string probe(kProbe);
  const std::string list = json::Encode(json::Value(std::string(kListMethod)), {.escapeHTML = false});
  const std::string report = json::Encode(json::Value(std::string(kReportMethod)), {.escapeHTML = false});
  probe.replace(probe.find("%LIST%"), 6, list);
  probe.replace(probe.find("%REPORT%"), 8, report);
  std::string page;
  if (const auto* index = webassets::Find("/index.html")) {
    page = std::string(index->data);
    const auto head = page.find("<meta charset");
    page.insert(head, "<script src=\"/bench-probe.js\"></script>\n");
  }
  shell::Shell* shellPtr = nullptr;
  double created = 0;
  // The list's handler timed inside the window: a second App over the same
  // profile answers it, so the page's other calls stay as bound.
  auto inner = std::make_shared<shell::Bindings>();
  if (auto s = testhost::BindMethods(*inner, hostOptions(base, 0)); !s) return 1;
  double handlerStart = 0, handlerEnd = 0;
  const auto epochMs = [] {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
  };
  bindings->Bind(std::string(kListMethod), [&, inner](const Context& ctx, std::string_view args) {
    // The first call is the launch's; a later reload is not timed.
    const bool first = handlerStart == 0;
    const double start = epochMs();
    auto r = inner->Call(ctx, kListMethod, args);
    if (first) {
      handlerStart = start;
      handlerEnd = epochMs();
    }
    return r;
  });
  bindings->Bind(std::string(kReportMethod), [&](const Context&, std::string_view args) -> Result<std::string> {
    auto parsed = json::Parse(args);
    std::string line = "{}";
    if (parsed && parsed->AsArray() && !parsed->AsArray()->empty()) {
      json::Value marks = (*parsed->AsArray())[0];
      if (auto* o = marks.AsObject()) {
        o->Set("created", json::Value(*json::Number::FromDouble(created)));
        o->Set("handlerStart", json::Value(*json::Number::FromDouble(handlerStart)));
        o->Set("handlerEnd", json::Value(*json::Number::FromDouble(handlerEnd)));
      }
      line = json::Encode(marks, {.escapeHTML = false});
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (!stay) shellPtr->Quit();
    return std::string("null");
  });
  auto assets = [&](std::string_view path) -> std::optional<shell::AssetResponse> {
    if (path == "/index.html") return shell::AssetResponse{page, "text/html; charset=utf-8"};
    if (path == "/bench-probe.js") return shell::AssetResponse{probe, "text/javascript; charset=utf-8"};
    const auto* asset = webassets::Find(path);
    if (!asset) return std::nullopt;
    return shell::AssetResponse{asset->data, asset->contentType};
  };
  auto made = shell::NewGtkShell(shell::ShellOptions{"Veltrin bench", "", bindings, assets});
  if (!made) {
    std::fprintf(stderr, "%s\n", made.error().Text().c_str());
    return 1;
  }
  auto shell = std::move(*made);
  shellPtr = shell.get();
  created = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
  if (auto s = shell->CreateWindow({"main", "Veltrin bench", "/index.html#archive", 1120, 740, 640, 510}); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  (void)shell->Run();
  return 0;
}

// The child's line for one launch.
std::string launch(const char* self, const std::string& base) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, "--window", base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

double num(const json::Value& o, const char* key) {
  const auto* obj = o.AsObject();
  const json::Value* v = obj ? obj->Find(key) : nullptr;
  if (!v) return 0;
  const json::Number* n = v->AsNumber();
  auto d = n ? n->Double() : std::nullopt;
  return d ? *d : 0;
}

struct figures {
  std::vector<double> start, queued, handler, answer, parse, rows, total;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--window") return runWindow(argv[2], false);
  if (argc == 3 && std::string_view(argv[1]) == "--show") return runWindow(argv[2], true);
  const int small = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int large = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::vector<int> sizes{small, large};
  std::map<int, std::string> bases;
  for (int n : sizes) bases[n] = seededProfile(n);

  // The bound call alone, outside the window (warm cache).
  std::map<int, std::pair<double, size_t>> read;
  for (int n : sizes) {
    shell::Bindings b;
    if (auto s = testhost::BindMethods(b, hostOptions(bases[n], 0)); !s) return 1;
    const std::string request = fmt::format("{{\"method\":\"{}\",\"args\":[]}}", kListMethod);
    (void)shell::DispatchCall(b, Context::Background(), request);
    std::vector<double> times;
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      bytes = shell::DispatchCall(b, Context::Background(), request).size();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    read[n] = {median(times), bytes};
  }

  std::map<int, figures> got;
  for (int r = 0; r < rounds; ++r) {
    for (int n : sizes) {
      const std::string line = launch(argv[0], bases[n]);
      auto v = json::Parse(line);
      if (!v || !v->AsObject()) {
        std::fprintf(stderr, "launch of %d sets gave no figures: %s\n", n, line.c_str());
        return 1;
      }
      const double created = num(*v, "created");
      figures& f = got[n];
      f.start.push_back(num(*v, "start") - created);
      f.queued.push_back(num(*v, "handlerStart") - num(*v, "callStart"));
      f.handler.push_back(num(*v, "handlerEnd") - num(*v, "handlerStart"));
      const double answered = num(*v, "fetched") > 0 ? num(*v, "fetched") : num(*v, "callEnd");
      f.answer.push_back(answered - num(*v, "handlerEnd"));
      f.parse.push_back(num(*v, "parseEnd") - num(*v, "parseStart"));
      f.rows.push_back(num(*v, "painted") - num(*v, "parseEnd"));
      f.total.push_back(num(*v, "painted") - created);
    }
  }
  std::printf("archive journal in the window (WebKitGTK), medians of %d launches, ms\n", rounds);
  std::printf("%8s %9s %8s %8s %8s %8s %8s %8s %8s %8s\n", "sets", "reply MB", "read", "start", "queued", "handler",
              "answer", "parse", "rows", "total");
  for (int n : sizes) {
    const figures& f = got[n];
    std::printf("%8d %9.1f %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f\n", n,
                static_cast<double>(read[n].second) / 1e6, read[n].first, median(f.start), median(f.queued),
                median(f.handler), median(f.answer), median(f.parse), median(f.rows), median(f.total));
  }
  const double ratio = median(got[large].total) / std::max(1.0, median(got[small].total));
  std::printf("total %d / %d sets = %.2f× (target ≤ 2×)\n", large, small, ratio);
  return 0;
}
