// The window shell over GTK 3 and WebKitGTK 4.1.
//
// Every GTK and WebKit object lives on the thread that built the shell and
// runs its loop (the window thread). Bound calls are parsed there, run on a
// thread pool, and answered back on the window thread. File dialogs asked for
// from other threads run on the window thread while the asking thread waits.
//
// A large reply (a list of tens of thousands of sets) is not handed over as
// a script value, which the page would then copy and parse as a string: the
// page gets {"via": "/__veltrin/reply/<id>"} and fetches the envelope's bytes,
// deflated (zlib), from the app's scheme once, by an unguessable id that only
// the view that made the call may read, and that is dropped after that one
// read or after kHeldReplySeconds. (WebKit hands a scheme's response to the
// page 8 KiB at a time: a list's envelope of tens of megabytes would take
// thousands of turns; deflated it takes a tenth of them.)
//
// Shutting down (when the loop ends, or at the latest when the shell is
// destroyed): new calls are refused, open dialogs are closed and their
// callers get "", the calls' context ends, the shell waits for every running
// call and answers it, and only then are the windows and the pool destroyed.

// Our JSON first: Xlib's macros (Bool, Status, None) break its header.
#include "core/json.hpp"

#include <glib-unix.h>
#include <sys/stat.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <zlib.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
// Xlib's macros that clash with ordinary names.
#undef Status
#undef None
#endif

#include <atomic>
#include <csignal>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "platform/root_environment.hpp"
#include "shell/call_envelope.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/window_shell.hpp"

namespace veltrin::shell {
namespace {

constexpr const char* kHandlerName = "veltrin";
constexpr int kMaxCallThreads = 64;
// Replies from this size on are fetched by the page (see above).
constexpr size_t kFetchedReplyBytes = 256 * 1024;
constexpr guint kHeldReplySeconds = 60;
constexpr std::string_view kReplyPath = "/__veltrin/reply/";

// An address of the app's own pages: "veltrin://app/...".
bool IsAppAddress(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string origin(kAppOrigin);
  if (u.size() < origin.size() || text::ToLowerASCII(u.substr(0, origin.size())) != origin) return false;
  return u.size() == origin.size() || u[origin.size()] == '/';
}

// Frames that stay within the page that made them.
bool IsLocalBlank(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u == "about:blank" || u == "about:srcdoc";
}

// Runs fn on the window thread at its next turn (never on the caller's).
void PostToMain(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// JSON text of a string.
std::string JsonQuote(std::string_view text) {
  std::string out;
  json::EncodeString(out, text);
  return out;
}

// `data` deflated in the zlib format, fast; nullopt when zlib fails.
std::optional<std::string> Deflate(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_SPEED) != Z_OK) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// GTK matches patterns case-sensitively; "*.zip" should also find "A.ZIP".
std::string CaseInsensitivePattern(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    char lower = text::ToLowerASCII(c);
    char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (lower != upper) {
      out += '[';
      out += lower;
      out += upper;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// One waiting dialog caller.
struct DialogWait {
  Mutex mu;
  CondVar cv;  // signalled when done
  bool done VELTRIN_GUARDED_BY(mu) = false;
  std::string path VELTRIN_GUARDED_BY(mu);

  void Finish(std::string p) {
    MutexLock lock(mu);
    if (done) return;
    done = true;
    path = std::move(p);
    cv.SignalAll();
  }
  std::string Get() {
    MutexLock lock(mu);
    while (!done) cv.Wait(mu);
    return path;
  }
  bool IsDone() {
    MutexLock lock(mu);
    return done;
  }
};

// Callers waiting for dialogs; all are released with "" when the loop ends.
struct DialogBook {
  Mutex mu;
  bool closing VELTRIN_GUARDED_BY(mu) = false;
  std::vector<std::shared_ptr<DialogWait>> waits VELTRIN_GUARDED_BY(mu);

  bool Add(const std::shared_ptr<DialogWait>& w) {
    MutexLock lock(mu);
    if (closing) return false;
    waits.push_back(w);
    return true;
  }
  void Remove(const std::shared_ptr<DialogWait>& w) {
    MutexLock lock(mu);
    std::erase(waits, w);
  }
  void Close() {
    std::vector<std::shared_ptr<DialogWait>> pending;
    {
      MutexLock lock(mu);
      closing = true;
      pending.swap(waits);
    }
    for (auto& w : pending) w->Finish("");
  }
};

class GtkShell;

// One bound call on its way through the pool.
struct Call {
  GtkShell* shell;
  std::string window;  // the name of the window whose page called
  std::shared_ptr<const Bindings> bindings;
  Context ctx;                      // ends when the shell shuts down
  std::string request;              // the page's JSON request text
  WebKitScriptMessageReply* reply;  // owned reference
  JSCContext* js;                   // owned reference, for the reply's value
};

// Hands the reply envelope to the page (window thread).
void Answer(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& envelope) {
  JSCValue* v = jsc_value_new_string(js, envelope.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(reply);
  g_object_unref(js);
}

// How an address appears in the log: the app's own pages whole, any other
// address only by scheme, host and port (it may carry a password or tokens).
std::string LoggedAddress(const char* uri) {
  if (uri == nullptr) return {};
  return IsAppAddress(uri) ? std::string(uri) : AddressForLog(uri);
}

// How often the page is loaded again after its process ended: at most
// kPageRestarts times within kPageRestartWindow; past that, a plain page says
// what happened and offers to load it again.
constexpr size_t kPageRestarts = 3;
constexpr std::chrono::seconds kPageRestartWindow{60};

struct Window {
  GtkShell* shell = nullptr;
  std::string name;
  std::string page;  // the address of its page: "veltrin://app/quillon.html"
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool load_failed = false;
  // When the page's process ended and the page was loaded again, within the
  // last kPageRestartWindow.
  std::deque<std::chrono::steady_clock::time_point> restarts;
  bool restarted = false;  // loaded again; its first call not yet come
  // Closing the window asks the page first (its beforeunload); set from the
  // request until the page lets it close or the user keeps the window.
  bool closeAsked = false;
  // The user chose to close without saving: the page's own question that
  // may still come is answered "leave".
  bool leaving = false;
  // The page's question whether to leave it (unsaved input), while shown:
  // the dialog on screen and the page's dialog that waits for its answer.
  GtkWidget* confirm = nullptr;
  WebKitScriptDialog* pending = nullptr;
};

// What the user reads when the page's process keeps ending.
std::string PageEndedHTML(std::string_view reason, std::string_view page) {
  std::string html = R"(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Страница остановлена</title>
<style>
body { font: 15px/1.5 system-ui, sans-serif; margin: 0; display: grid; place-items: center; min-height: 100vh;
       color: #1f2933; background: #f5f7fa; }
main { max-width: 34em; padding: 2em; }
h1 { font-size: 1.3em; margin: 0 0 .6em; }
button { font: inherit; padding: .5em 1.2em; margin-top: 1em; cursor: pointer; }
</style></head><body><main>
<h1>Страница программы остановлена</h1>
<p>Процесс, который показывает страницу, )";
  html += reason;
  html +=
      R"( несколько раз подряд, поэтому страница не загружается заново сама. Программа продолжает работать: задания и журнал не затронуты.</p>
<button id="reload" autofocus>Загрузить страницу снова</button>
</main>
<script>document.getElementById('reload').addEventListener('click', () => location.replace()";
  html += JsonQuote(page);
  html += R"());</script>
</body></html>
)";
  return html;
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(ShellOptions options) : options_(std::move(options)), mainThread_(std::this_thread::get_id()) {
    std::tie(callsCtx_, endCalls_) = WithCancel(Context::Background());
  }

  ~GtkShell() override {
    Shutdown();
    for (auto& [name, w] : windows_) Disconnect(*w);
    for (auto& [name, w] : windows_) gtk_widget_destroy(w->window);
    windows_.clear();
    for (auto& [id, held] : heldReplies_) g_source_remove(held.timer);
    heldReplies_.clear();
    if (context_) g_object_unref(context_);
    // The loop no longer runs: send what is queued for the display now.
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  }

  // WebKit makes its data folders below the user's data folder
  // (~/.local/share) with the session's umask: open to the user's group
  // under umask 002. The user's background tasks are kept there as well
  // (jobs::taskStoreFor judges every folder of that chain), so the folders
  // of the chain still missing are made the user's alone first.
  static void makeDataFoldersPrivate() {
    const std::string home = g_get_home_dir(), data = g_get_user_data_dir();
    if (home.empty() || !data.starts_with(home + "/")) return;
    for (size_t at = home.size() + 1; at <= data.size(); ++at) {
      if (at == data.size() || data[at] == '/') ::mkdir(data.substr(0, at).c_str(), 0700);
    }
  }

  Status Init() {
    if (!gtk_init_check(nullptr, nullptr)) {
      return Fail("окно: не удалось открыть экран: " + platform::DisplayOpenFailure());
    }
    g_set_application_name(options_.name.c_str());
    GError* err = nullptr;
    pool_ = g_thread_pool_new(&GtkShell::RunCall, nullptr, kMaxCallThreads, FALSE, &err);
    if (!pool_) {
      std::string text = err ? err->message : "?";
      g_clear_error(&err);
      return Fail("окно: пул вызовов: " + text);
    }
    makeDataFoldersPrivate();
    context_ = webkit_web_context_new();
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkShell::OnAppRequest, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return {};
  }

  void RunOnMain(std::function<void()> fn) override {
    if (std::this_thread::get_id() == mainThread_) {
      fn();
      return;
    }
    PostToMain(std::move(fn));
  }

  Status CreateWindow(const WindowOptions& o) override {
    if (windows_.contains(o.name)) return Fail("окно " + o.name + " уже открыто");
    auto w = std::make_unique<Window>();
    w->shell = this;
    w->name = o.name;
    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(w->window), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), o.width, o.height);
    if (o.minWidth > 0 || o.minHeight > 0) {
      GdkGeometry hints{};
      hints.min_width = o.minWidth;
      hints.min_height = o.minHeight;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    w->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kHandlerName, nullptr);
    std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
    g_signal_connect(w->content, signal.c_str(), G_CALLBACK(&GtkShell::OnMessage), w.get());

    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkShell::OnDecidePolicy), w.get());
    g_signal_connect(w->view, "create", G_CALLBACK(&GtkShell::OnCreate), w.get());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&GtkShell::OnLoadChanged), w.get());
    g_signal_connect(w->view, "load-failed", G_CALLBACK(&GtkShell::OnLoadFailed), w.get());
    g_signal_connect(w->view, "resource-load-started", G_CALLBACK(&GtkShell::OnResourceLoadStarted), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(&GtkShell::OnWebProcessTerminated), w.get());
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(&GtkShell::OnScriptDialog), w.get());
    g_signal_connect(w->view, "close", G_CALLBACK(&GtkShell::OnViewClose), w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkShell::OnDeleteEvent), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkShell::OnWindowDestroyed), w.get());

    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    std::string page = o.page.empty() || o.page.front() != '/' ? "/" + o.page : o.page;
    w->page = std::string(kAppOrigin) + page;
    webkit_web_view_load_uri(w->view, w->page.c_str());
    gtk_widget_show_all(w->window);
    windows_.emplace(o.name, std::move(w));
    return {};
  }

  bool HasWindow(std::string_view name) const override { return windows_.find(std::string(name)) != windows_.end(); }

  void ShowWindow(std::string_view name) override {
    Window* w = Find(name);
    if (!w) return;
    GtkWindow* win = GTK_WINDOW(w->window);
    gtk_window_deiconify(win);
    gtk_widget_show(w->window);
    guint32 when = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) when = gdk_x11_get_server_time(gdk);
#endif
    gtk_window_present_with_time(win, when);
  }

  void EmitEvent(std::string_view window, std::string_view event) override {
    Window* w = Find(window);
    if (!w) return;
    std::string script = "window.dispatchEvent(new CustomEvent(" + JsonQuote(event) + "));";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  Result<std::string> SaveFileDialog(const SaveDialogOptions& o) override {
    return RunDialog([o](GtkWindow* parent) {
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(o.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      AddFilter(chooser, o.filter);
      gtk_file_chooser_set_create_folders(chooser, o.canCreateFolders);
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      StartIn(chooser, o.folder);
      if (!o.suggestedName.empty()) gtk_file_chooser_set_current_name(chooser, o.suggestedName.c_str());
      return d;
    });
  }

  Result<std::string> OpenFileDialog(const OpenDialogOptions& o) override {
    return RunDialog([o](GtkWindow* parent) {
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(o.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      AddFilter(chooser, o.filter);
      gtk_file_chooser_set_create_folders(chooser, o.canCreateFolders);
      gtk_file_chooser_set_select_multiple(chooser, FALSE);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      StartIn(chooser, o.folder);
      return d;
    });
  }

  Result<std::string> FolderDialog(const FolderDialogOptions& o) override {
    return RunDialog([o](GtkWindow* parent) {
      GtkFileChooserNative* d =
          gtk_file_chooser_native_new(o.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
      gtk_file_chooser_set_create_folders(chooser, o.canCreateFolders);
      gtk_file_chooser_set_select_multiple(chooser, FALSE);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      StartIn(chooser, o.folder);
      return d;
    });
  }

  Result<std::string> ReadClipboardText() override {
    // The request is asynchronous on the window thread; the answer (or the
    // shell closing) finishes the wait.
    auto text = AwaitWindowThread([](const std::shared_ptr<DialogWait>& wait) {
      gtk_clipboard_request_text(
          gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
          +[](GtkClipboard*, const gchar* text, gpointer data) {
            auto* held = static_cast<std::shared_ptr<DialogWait>*>(data);
            (*held)->Finish(text ? text : "");
            delete held;
          },
          new std::shared_ptr<DialogWait>(wait));
    });
    return text.value_or(std::string());
  }

  Status OpenExternal(std::string_view url) override {
    if (!IsExternalAddress(url)) return Fail("адрес не открывается во внешней программе: " + AddressForLog(url));
    std::string u(url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
      std::string text = err ? err->message : "?";
      g_clear_error(&err);
      // GLib's message may quote the address.
      for (size_t at; (at = text.find(u)) != std::string::npos;) text.replace(at, u.size(), AddressForLog(u));
      return Fail("не удалось открыть " + AddressForLog(u) + ": " + text);
    }
    return {};
  }

  Status OpenFolder(std::string_view path) override {
    auto launch = [p = std::string(path)]() -> std::string {
      GError* err = nullptr;
      gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &err);
      bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &err);
      g_free(uri);
      if (ok) return {};
      std::string text = err && err->message && *err->message ? err->message : "?";
      g_clear_error(&err);
      return text;
    };
    std::string failure;
    if (std::this_thread::get_id() == mainThread_) {
      failure = launch();
    } else {
      // The wait of a dialog serves: "" is success, and so is a window loop
      // that ends first.
      auto launched = AwaitWindowThread([launch](const std::shared_ptr<DialogWait>& wait) { wait->Finish(launch()); });
      if (!launched) return {};
      failure = *launched;
    }
    if (!failure.empty()) return Fail(failure);
    return {};
  }

  Status CopyText(std::string_view text) override {
    auto put = [t = std::string(text)]() -> std::string {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (clipboard == nullptr) return "буфер обмена недоступен";
      gtk_clipboard_set_text(clipboard, t.data(), static_cast<gint>(t.size()));
      // A clipboard manager, when there is one, takes the text over when the
      // program ends (no nested loop here).
      gtk_clipboard_set_can_store(clipboard, nullptr, 0);
      return {};
    };
    std::string failure;
    if (std::this_thread::get_id() == mainThread_) {
      failure = put();
    } else {
      auto copied = AwaitWindowThread([put](const std::shared_ptr<DialogWait>& wait) { wait->Finish(put()); });
      if (!copied) return Fail("окно закрывается");
      failure = *copied;
    }
    if (!failure.empty()) return Fail(failure);
    return {};
  }

  void Quit() override {
    quitRequested_ = true;
    RunOnMain([this] {
      if (running_) gtk_main_quit();
    });
  }

  Status Run() override {
    if (!quitRequested_ && !windows_.empty()) {
      // SIGTERM, SIGINT or SIGHUP close the program as its own Quit does:
      // the calls' context ends, so the programs they started (a signing
      // tool, say) are ended with their process groups instead of running
      // on without their parent.
      std::vector<guint> stops;
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        stops.push_back(g_unix_signal_add(
            sig,
            [](gpointer self) -> gboolean {
              static_cast<GtkShell*>(self)->Quit();
              return G_SOURCE_CONTINUE;
            },
            this));
      }
      running_ = true;
      gtk_main();
      running_ = false;
      for (guint id : stops) g_source_remove(id);
    }
    Shutdown();
    return {};
  }

 private:
  // A reply kept for its page to fetch once (window thread only).
  struct HeldReply {
    std::string window;
    std::string deflated;  // the envelope
    guint timer = 0;       // drops it after kHeldReplySeconds
  };

  // Pool thread: runs the call and posts its answer to the window thread.
  static void RunCall(gpointer data, gpointer) {
    std::unique_ptr<Call> call(static_cast<Call*>(data));
    std::string envelope = call->bindings ? DispatchCall(*call->bindings, call->ctx, call->request)
                                          : ErrorEnvelope("нет привязанных служб");
    // Deflated here, off the window thread; a failure answers as a small reply.
    bool held = false;
    if (envelope.size() >= kFetchedReplyBytes) {
      if (auto deflated = Deflate(envelope)) {
        envelope = std::move(*deflated);
        held = true;
      }
    }
    PostToMain([shell = call->shell, window = std::move(call->window), reply = call->reply, js = call->js,
                envelope = std::move(envelope),
                held]() mutable { shell->Deliver(window, reply, js, std::move(envelope), held); });
  }

  // Window thread: hands the envelope to the page, a large one (`held`: the
  // deflated envelope) by the id it fetches it with.
  void Deliver(const std::string& window, WebKitScriptMessageReply* reply, JSCContext* js, std::string envelope,
               bool held) {
    if (!held) {
      Answer(reply, js, envelope);
      return;
    }
    if (shutDown_) {
      Answer(reply, js, ErrorEnvelope("окно закрывается: ответ не передан"));
      return;
    }
    std::string id = random::Hex(16);
    auto* expiry = new std::pair<GtkShell*, std::string>(this, id);
    const guint timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHeldReplySeconds,
        [](gpointer p) -> gboolean {
          auto* e = static_cast<std::pair<GtkShell*, std::string>*>(p);
          e->first->heldReplies_.erase(e->second);
          return G_SOURCE_REMOVE;
        },
        expiry, [](gpointer p) { delete static_cast<std::pair<GtkShell*, std::string>*>(p); });
    heldReplies_.emplace(id, HeldReply{window, std::move(envelope), timer});
    Answer(reply, js, "{\"via\":" + JsonQuote(std::string(kReplyPath) + id) + "}");
  }

  // Window thread: the held reply `id` for a request of `view`, taken out
  // (a second read finds nothing); nullopt when there is none for that view.
  std::optional<std::string> TakeReply(std::string_view id, WebKitWebView* view) {
    auto it = heldReplies_.find(std::string(id));
    if (it == heldReplies_.end()) return std::nullopt;
    Window* w = Find(it->second.window);
    if (w == nullptr || view == nullptr || w->view != view || !IsAppAddress(webkit_web_view_get_uri(view))) {
      return std::nullopt;
    }
    std::string envelope = std::move(it->second.deflated);
    g_source_remove(it->second.timer);
    heldReplies_.erase(it);
    return envelope;
  }

  // Window thread; once. After it no bound call runs, and none is taken.
  void Shutdown() {
    if (shutDown_) return;
    shutDown_ = true;
    closing_ = true;
    dialogs_->Close();
    for (GtkFileChooserNative* d : std::exchange(openDialogs_, {})) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
      g_object_unref(d);
    }
    endCalls_();
    if (pool_) {
      g_thread_pool_free(pool_, FALSE, TRUE);  // runs what is queued, waits for all
      pool_ = nullptr;
    }
    // The calls posted their answers to this thread; hand them to the pages.
    bool answered = false;
    PostToMain([&answered] { answered = true; });
    while (!answered) g_main_context_iteration(nullptr, TRUE);
  }

  using DialogFactory = std::function<GtkFileChooserNative*(GtkWindow* parent)>;

  static void AddFilter(GtkFileChooser* chooser, const FileFilter& f) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    gtk_file_filter_add_pattern(filter, CaseInsensitivePattern(f.pattern).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_file_chooser_set_filter(chooser, filter);
  }

  // Without a folder of its own a chooser opens in the process's working
  // folder, which for a program started from the desktop is "/".
  static void StartIn(GtkFileChooser* chooser, const std::string& folder) {
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
  }

  static std::string ChosenPath(GtkFileChooserNative* d, gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return {};
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
    std::string path = name ? name : "";
    g_free(name);
    return path;
  }

  GtkWindow* DialogParent() {
    auto it = windows_.find("main");
    if (it == windows_.end() && !windows_.empty()) it = windows_.begin();
    return it == windows_.end() ? nullptr : GTK_WINDOW(it->second->window);
  }

  Result<std::string> RunDialog(DialogFactory make) {
    if (std::this_thread::get_id() == mainThread_) {
      GtkFileChooserNative* d = make(DialogParent());
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
      gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
      std::string path = ChosenPath(d, response);
      g_object_unref(d);
      return path;
    }
    auto path = AwaitWindowThread([this, make = std::move(make)](const std::shared_ptr<DialogWait>& wait) {
      GtkFileChooserNative* d = make(DialogParent());
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
      struct Shown {
        GtkShell* shell;
        std::shared_ptr<DialogWait> wait;
      };
      g_signal_connect_data(
          d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
            auto* shown = static_cast<Shown*>(data);
            shown->wait->Finish(ChosenPath(GTK_FILE_CHOOSER_NATIVE(dialog), response));
            // While shutting down, Shutdown holds and drops the dialog.
            if (shown->shell->shutDown_) return;
            std::erase(shown->shell->openDialogs_, GTK_FILE_CHOOSER_NATIVE(dialog));
            g_object_unref(dialog);
          }),
          new Shown{this, wait}, +[](gpointer data, GClosure*) { delete static_cast<Shown*>(data); }, GConnectFlags(0));
      openDialogs_.push_back(d);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
    });
    return path.value_or(std::string());
  }

  // Starts `work` on the window thread and waits until it, or a callback it
  // arranged, finishes the wait; the shell closing finishes every wait with
  // "". nullopt when the shell is closing already. On the window thread
  // itself the window loop runs while it waits.
  std::optional<std::string> AwaitWindowThread(std::function<void(const std::shared_ptr<DialogWait>&)> work) {
    auto wait = std::make_shared<DialogWait>();
    auto book = dialogs_;
    if (!book->Add(wait)) return std::nullopt;
    auto start = [book, wait, work = std::move(work)] {
      {
        MutexLock lock(book->mu);
        if (book->closing) return;
      }
      work(wait);
    };
    if (std::this_thread::get_id() == mainThread_) {
      start();
      while (!wait->IsDone()) g_main_context_iteration(nullptr, TRUE);
    } else {
      PostToMain(std::move(start));
    }
    std::string result = wait->Get();
    book->Remove(wait);
    return result;
  }

  Window* Find(std::string_view name) {
    auto it = windows_.find(std::string(name));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static void Disconnect(Window& w) {
    g_signal_handlers_disconnect_by_data(w.content, &w);
    g_signal_handlers_disconnect_by_data(w.view, &w);
    g_signal_handlers_disconnect_by_data(w.window, &w);
  }

  // The page's question ends with the window: the page's dialog is told
  // "stay", and the question goes.
  static void DropConfirm(Window& w, bool leave) {
    if (w.pending) {
      webkit_script_dialog_confirm_set_confirmed(w.pending, leave);
      webkit_script_dialog_close(w.pending);
      webkit_script_dialog_unref(w.pending);
      w.pending = nullptr;
    }
    if (w.confirm) {
      g_signal_handlers_disconnect_by_data(w.confirm, &w);
      gtk_widget_destroy(w.confirm);
      w.confirm = nullptr;
    }
  }

  // The window's close button (or the window manager's close) asks the page
  // first whether it holds unsaved input: its beforeunload listeners run on
  // an event of their own. With input the window asks the user
  // (ShowQuestion); without, the page is closed (try_close) and its "close"
  // (OnViewClose) closes the window. WebKit's try_close alone would not do
  // for the question: it closes the page when the page's process takes more
  // than a few tens of milliseconds to begin its beforeunload or to answer
  // after it, as on a busy machine, losing the input with or without the
  // user's "Не закрывать". A page that does not answer keeps no window
  // open: when its process does not respond, or when the window is closed
  // again before it answered, the window closes at once.
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (w->confirm) {
      gtk_window_present(GTK_WINDOW(w->confirm));
      return TRUE;
    }
    if (w->closeAsked || !webkit_web_view_get_is_web_process_responsive(w->view)) return FALSE;
    w->closeAsked = true;
    static constexpr const char* kUnsaved =
        "(() => { const e = new Event('beforeunload', { cancelable: true }); dispatchEvent(e);"
        " return e.defaultPrevented; })()";
    webkit_web_view_evaluate_javascript(w->view, kUnsaved, -1, nullptr, nullptr, nullptr, &GtkShell::OnUnsavedAnswer,
                                        new CloseAsk{w->shell, w->name});
    return TRUE;
  }

  struct CloseAsk {
    GtkShell* shell;
    std::string name;
  };

  static void OnUnsavedAnswer(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CloseAsk> ask(static_cast<CloseAsk*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool unsaved = value != nullptr && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    Window* w = ask->shell->Find(ask->name);
    // Closed meanwhile (a second close), or the question already shown.
    if (!w || !w->closeAsked || w->confirm) return;
    if (unsaved) {
      ShowQuestion(*w, true, nullptr);
      return;
    }
    webkit_web_view_try_close(w->view);
  }

  // The page let the window close (or closed it itself).
  static void OnViewClose(WebKitWebView*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Not inside the view's own signal: the view goes with the window.
    PostToMain([shell = w->shell, name = w->name] {
      if (Window* found = shell->Find(name)) gtk_widget_destroy(found->window);
    });
  }

  // A page about to be left with unsaved input (its beforeunload) asks in
  // the window's own dialog, in Russian; other script dialogs are WebKit's.
  static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    auto* w = static_cast<Window*>(data);
    if (w->leaving) {
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    }
    // The close question is shown already.
    if (w->confirm && !w->pending) {
      webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
      return TRUE;
    }
    ShowQuestion(*w, w->closeAsked, dialog);
    return TRUE;
  }

  // The question whether to leave the page with unsaved input: before
  // closing the window (`closing`), or for the page's own beforeunload
  // (`dialog`, answered with the user's choice).
  static void ShowQuestion(Window& window, bool closing, WebKitScriptDialog* dialog) {
    Window* w = &window;
    DropConfirm(*w, false);
    GtkWidget* q = gtk_message_dialog_new(GTK_WINDOW(w->window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                          GTK_BUTTONS_NONE, "%s", closing ? "Закрыть окно?" : "Покинуть страницу?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(q), "%s",
                                             "Введённые изменения не сохранены и будут потеряны.");
    gtk_dialog_add_buttons(GTK_DIALOG(q), closing ? "Не закрывать" : "Остаться", GTK_RESPONSE_CANCEL,
                           closing ? "Закрыть без сохранения" : "Покинуть без сохранения", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(q), GTK_RESPONSE_CANCEL);
    gtk_window_set_title(GTK_WINDOW(q), "Несохранённые изменения");
    w->confirm = q;
    w->pending = dialog ? webkit_script_dialog_ref(dialog) : nullptr;
    g_signal_connect(q, "response", G_CALLBACK(&GtkShell::OnConfirmResponse), w);
    LogLine("окно " + w->name + ": страница просит подтвердить уход");
    gtk_widget_show_all(q);
  }

  static void OnConfirmResponse(GtkDialog*, gint response, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const bool leave = response == GTK_RESPONSE_ACCEPT;
    if (!leave) {
      w->closeAsked = false;
      LogLine("окно " + w->name + ": уход со страницы отменён");
    }
    // The window's own close question: the page is closed now, and asks no
    // more.
    const bool closing = w->pending == nullptr;
    DropConfirm(*w, leave);
    if (leave && closing) {
      w->leaving = true;
      webkit_web_view_try_close(w->view);
    }
  }

  static void OnWindowDestroyed(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    DropConfirm(*w, false);
    Disconnect(*w);
    std::string name = w->name;
    self->windows_.erase(name);  // frees w
    if (self->windows_.empty() && self->running_) gtk_main_quit();
  }

  static void OnAppRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto refuse = [&](GIOErrorEnum code, const std::string& text) {
      GError* err = g_error_new_literal(G_IO_ERROR, code, text.c_str());
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
    };
    if (!IsAppAddress(uri)) {
      refuse(G_IO_ERROR_PERMISSION_DENIED, "чужой адрес: " + LoggedAddress(uri));
      return;
    }
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    gchar* path = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
    std::string p = path ? path : "";
    g_free(path);
    if (p.empty()) p = "/";
    if (p.starts_with(kReplyPath)) {
      auto envelope = self->TakeReply(std::string_view(p).substr(kReplyPath.size()),
                                      webkit_uri_scheme_request_get_web_view(request));
      if (!envelope) {
        refuse(G_IO_ERROR_NOT_FOUND, "нет ответа " + p);
        return;
      }
      auto* held = new std::string(std::move(*envelope));
      GBytes* bytes = g_bytes_new_with_free_func(
          held->data(), held->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, held);
      const auto size = static_cast<gint64>(held->size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
      webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
      webkit_uri_scheme_response_set_status(response, 200, nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Cache-Control", "no-store");
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(stream);
      return;
    }
    std::optional<AssetResponse> asset;
    if (self->options_.assets) asset = self->options_.assets(p);
    if (!asset) {
      refuse(G_IO_ERROR_NOT_FOUND, "нет файла " + p);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->data.data(), asset->data.size(), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->data.size()));
    std::string type(asset->contentType);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* w = static_cast<Window*>(data);
    JSCContext* js = jsc_value_get_context(value);
    auto refuse = [&](std::string_view text) {
      Answer(webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)), ErrorEnvelope(text));
      return TRUE;
    };
    GtkShell* self = w->shell;
    if (self->closing_) return refuse("окно закрывается: вызов не принят");
    // Only the app's own pages may call: the view never leaves them, and a
    // call made while something else is shown is refused.
    if (!IsAppAddress(webkit_web_view_get_uri(w->view))) return refuse("вызов не со страницы приложения отклонён");
    if (!jsc_value_is_string(value)) return refuse("вызов должен быть текстом JSON");
    if (w->restarted) {
      w->restarted = false;
      LogLine("окно " + w->name + ": страница снова на связи");
    }
    gchar* text = jsc_value_to_string(value);
    auto* call = new Call{self,
                          w->name,
                          self->options_.bindings,
                          self->callsCtx_,
                          text ? text : "",
                          webkit_script_message_reply_ref(reply),
                          JSC_CONTEXT(g_object_ref(js))};
    g_free(text);
    GError* err = nullptr;
    if (!g_thread_pool_push(self->pool_, call, &err)) {
      std::string why = err ? err->message : "?";
      g_clear_error(&err);
      Answer(call->reply, call->js, ErrorEnvelope("вызов не принят: " + why));
      delete call;
    }
    return TRUE;
  }

  // Navigation stays on the app's pages. Everything else leaves the app:
  // an external address that the user followed goes to the system's
  // programs, the rest goes nowhere.
  static void LeaveApp(Window* w, WebKitNavigationAction* action) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (IsExternalAddress(target) && webkit_navigation_action_is_user_gesture(action)) {
      if (auto s = w->shell->OpenExternal(target); !s) LogLine("окно " + w->name + ": " + s.error().Text());
    } else {
      LogLine("окно " + w->name + ": переход отклонён: " + LoggedAddress(uri));
    }
  }

  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (IsAppAddress(uri) || IsLocalBlank(uri))) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    LeaveApp(w, action);
    return TRUE;
  }

  // window.open: the app opens no second view.
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    LeaveApp(static_cast<Window*>(data), action);
    return nullptr;
  }

  static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) w->load_failed = false;
    if (event == WEBKIT_LOAD_FINISHED && !w->load_failed) {
      const char* uri = webkit_web_view_get_uri(view);
      LogLine("окно " + w->name + ": страница загружена: " + (uri ? uri : ""));
    }
  }

  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<Window*>(data);
    w->load_failed = true;
    LogLine("окно " + w->name + ": страница не загружена: " + LoggedAddress(uri) + ": " +
            (error ? error->message : "?"));
    return FALSE;
  }

  // A page file that could not be loaded is logged: the page alone would
  // only show less than it should.
  static void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
    g_signal_connect_data(
        resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError* error, gpointer name) {
          const char* uri = webkit_web_resource_get_uri(r);
          LogLine("окно " + *static_cast<std::string*>(name) + ": файл страницы не загружен: " + LoggedAddress(uri) +
                  ": " + (error ? error->message : "?"));
        }),
        new std::string(static_cast<Window*>(data)->name),
        +[](gpointer name, GClosure*) { delete static_cast<std::string*>(name); }, GConnectFlags(0));
  }

  // The page's process ended (it crashed, ran out of memory, or was killed):
  // the window would keep its last frame and ignore every click. The page
  // is loaded again, which also brings it up to date; when that has happened
  // too often within a minute, a plain page says so and offers a button.
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "превысил допустимый объём памяти"
                      : reason == WEBKIT_WEB_PROCESS_CRASHED ? "аварийно завершился"
                                                             : "был остановлен";
    if (w->shell->closing_) {
      LogLine("окно " + w->name + ": процесс страницы " + why);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    while (!w->restarts.empty() && now - w->restarts.front() >= kPageRestartWindow) w->restarts.pop_front();
    if (w->restarts.size() >= kPageRestarts) {
      LogLine("окно " + w->name + ": процесс страницы " + why + "; показана страница об остановке");
      w->restarted = true;
      webkit_web_view_load_html(view, PageEndedHTML(why, w->page).c_str(), (std::string(kAppOrigin) + "/").c_str());
      return;
    }
    w->restarts.push_back(now);
    w->restarted = true;
    LogLine("окно " + w->name + ": процесс страницы " + why + "; страница загружается заново");
    webkit_web_view_load_uri(view, w->page.c_str());
  }

  ShellOptions options_;
  std::thread::id mainThread_;
  GThreadPool* pool_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::shared_ptr<DialogBook> dialogs_ = std::make_shared<DialogBook>();
  std::vector<GtkFileChooserNative*> openDialogs_;             // shown for other threads; window thread only
  std::map<std::string, HeldReply, std::less<>> heldReplies_;  // by id; window thread only
  // The context of every bound call; ends when the shell shuts down.
  Context callsCtx_ = Context::Background();
  CancelFunc endCalls_;
  std::atomic<bool> closing_{false};  // no new calls once set
  bool shutDown_ = false;             // window thread only
  std::atomic<bool> quitRequested_{false};
  bool running_ = false;
};

}  // namespace

Result<std::unique_ptr<Shell>> NewGtkShell(ShellOptions options) {
  auto shell = std::make_unique<GtkShell>(std::move(options));
  if (auto s = shell->Init(); !s) return Fail(s.error());
  return std::unique_ptr<Shell>(std::move(shell));
}

Status ShowErrorMessage(const std::string& title, const std::string& text) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return Fail("окно: не удалось открыть экран: " + platform::DisplayOpenFailure());
  }
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return {};
}

}  // namespace veltrin::shell
