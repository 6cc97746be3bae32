// Loaded into the real quillon executable by quillon_window_bench.py through
// LD_PRELOAD: when the window registers its call handler it also gets the
// bench's probe, a user script run at the start of every page of the window
// (the file named by VELTRIN_BENCH_PROBE), and a second handler,
// "veltrinBench", whose messages (JSON texts) are written one a line to the
// file descriptor VELTRIN_BENCH_FD. The program itself is unchanged; the
// variables are read once and removed, so the page's helper processes do not
// load this library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <webkit2/webkit2.h>

namespace {

// Plain values: set by the constructor below, before or after the
// library's other static initialisers.
const char* probePath = nullptr;
int reportFd = -1;

__attribute__((constructor)) void readEnvironment() {
  if (const char* path = std::getenv("VELTRIN_BENCH_PROBE")) probePath = strdup(path);
  if (const char* fd = std::getenv("VELTRIN_BENCH_FD")) reportFd = std::atoi(fd);
  unsetenv("LD_PRELOAD");
  unsetenv("VELTRIN_BENCH_PROBE");
  unsetenv("VELTRIN_BENCH_FD");
}

void onReport(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  std::string line = std::string(text ? text : "") + "\n";
  g_free(text);
  if (reportFd >= 0) {
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = write(reportFd, line.data() + done, line.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
}

}  // namespace

extern "C" gboolean webkit_user_content_manager_register_script_message_handler_with_reply(
    WebKitUserContentManager* manager, const char* name, const char* world) {
  using Register = gboolean (*)(WebKitUserContentManager*, const char*, const char*);
  static const auto real = reinterpret_cast<Register>(
      dlsym(RTLD_NEXT, "webkit_user_content_manager_register_script_message_handler_with_reply"));
  const gboolean ok = real(manager, name, world);
  std::string probeSource;
  if (probePath) {
    std::ifstream in(probePath);
    std::stringstream text;
    text << in.rdbuf();
    probeSource = text.str();
  }
  if (std::string_view(name) != "veltrinBench" && !probeSource.empty()) {
    real(manager, "veltrinBench", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::veltrinBench", G_CALLBACK(onReport), nullptr);
    WebKitUserScript* script = webkit_user_script_new(probeSource.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  return ok;
}
