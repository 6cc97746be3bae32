// schtasks.exe: the scheduler's command-line tool over a task store.
//
//   /query /tn NAME /xml [/hresult]           the stored definition, UTF-16LE with a mark
//   /create /tn NAME /xml FILE /f [/ru SYSTEM]
//   /delete /tn NAME /f
//   /change /tn NAME /enable|/disable
//
// Root's tasks live in the system store (root only); every other user's in
// that user's own store (jobs::taskStoreFor), which no other user can take. The stores are named by "schtasks.conf" beside this
// program (owned by root or the calling user, writable by nobody else), never
// by the environment:
//   system=<folder>   users=<folder>   [log=<file>]
// A missing task exits with 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "jobs/task_runner.hpp"
#include "jobs/task_xml.hpp"
#include "platform/known_folders.hpp"

namespace {

using namespace veltrin;

int fail(int code, const std::string& text) {
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
  return code;
}

std::string toStored(std::string_view utf8) { return "\xFF\xFE" + jobs::utf16le(utf8); }

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto conf = jobs::readStandInConfig();
  if (!conf) return fail(1, conf.error().Text());
  if (auto it = conf->find("log"); it != conf->end()) {
    std::string line = std::to_string(geteuid());
    for (const auto& a : args) line += "\t" + a;
    line += "\n";
    int fd = ::open(it->second.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  std::string verb = args.empty() ? "" : args[0];
  std::string name, xml, ru;
  bool enable = false, disable = false;
  for (size_t i = 1; i < args.size(); ++i) {
    auto next = [&]() { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "/tn")
      name = next();
    else if (args[i] == "/xml" && verb == "/create")
      xml = next();
    else if (args[i] == "/ru")
      ru = next();
    else if (args[i] == "/enable")
      enable = true;
    else if (args[i] == "/disable")
      disable = true;
  }
  if (name.starts_with("\\")) name.erase(0, 1);
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.starts_with(".")) {
    return fail(1, "The task name is not valid.");
  }
  if (!ru.empty() && ru != "SYSTEM") return fail(1, "Only SYSTEM is accepted by /ru.");
  if (!ru.empty() && geteuid() != 0) return fail(1, "Access is denied.");

  auto located = jobs::taskStoreFor(*conf, geteuid(), true);
  if (!located) return fail(1, located.error().Text());
  const std::string store = *located;
  // A store nobody else can reach, so no one plants or reads another's tasks.
  if (auto s = platform::CheckPrivateFolder(store, geteuid()); !s) return fail(1, s.error().Text());
  std::string file = store + "/" + name + ".xml";

  if (verb == "/query") {
    auto data = files::ReadFile(file, 1 << 20);
    if (!data) {
      if (errors::Is(data.error(), errors::ErrNotExist)) return fail(2, "The system cannot find the file specified.");
      return fail(1, data.error().Text());
    }
    std::string out = toStored(jobs::windowsXMLText(*data));
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  if (verb == "/create") {
    auto data = files::ReadFile(xml, 1 << 20);
    if (!data) return fail(1, data.error().Text());
    std::string text = jobs::windowsXMLText(*data);
    if (!jobs::parseWindowsTask(text)) return fail(1, "The task XML is malformed.");
    if (auto s = files::WriteFileAtomic(file, toStored(text), ".schtasks-*"); !s) return fail(1, s.error().Text());
    std::printf("SUCCESS: The scheduled task \"%s\" has successfully been created.\n", name.c_str());
    return 0;
  }
  if (verb == "/delete") {
    auto s = files::Remove(file);
    if (!s) {
      if (errors::Is(s.error(), errors::ErrNotExist)) return fail(2, "The system cannot find the file specified.");
      return fail(1, s.error().Text());
    }
    std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", name.c_str());
    return 0;
  }
  if (verb == "/change" && enable != disable) {
    auto data = files::ReadFile(file, 1 << 20);
    if (!data) return fail(errors::Is(data.error(), errors::ErrNotExist) ? 2 : 1, data.error().Text());
    std::string text = jobs::windowsXMLText(*data);
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration,
                         pugi::encoding_utf8)) {
      return fail(1, "The task XML is malformed.");
    }
    auto task = doc.document_element();
    auto settings = task.child("Settings") ? task.child("Settings") : task.append_child("Settings");
    auto en = settings.child("Enabled") ? settings.child("Enabled") : settings.append_child("Enabled");
    en.text().set(enable ? "true" : "false");
    StringWriter w;
    doc.save(w, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + w.out;
    if (auto s = files::WriteFileAtomic(file, toStored(out), ".schtasks-*"); !s) return fail(1, s.error().Text());
    std::printf("SUCCESS: The parameters of scheduled task \"%s\" have been changed.\n", name.c_str());
    return 0;
  }
  return fail(1, "Invalid syntax.");
}
