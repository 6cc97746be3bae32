/*
 * Builds a quillon Desktop for a test host and makes it callable by name through shell::Bindings.
 * The desktop keeps its proxy secrets in an in-memory credential store and gets two extra methods
 * that only tests call. A test method's argument text goes through OneArgument, is checked, and
 * only then reaches the desktop, so a rejected call changes nothing there. The desktop is held by
 * shared pointer, in the bound test handlers as well as by the caller.
 */
#include "host/quillon_host.hpp"

#include <signal.h>
#include <unistd.h>

#include "core/json.hpp"
#include "desktop/desktop.hpp"
#include "desktop/desktop_bind.hpp"
#include "desktop/updates.hpp"
#include "fakes/memory_credentials.hpp"
#include "app/editions.hpp"

namespace veltrin::testhost {

namespace {

// The JSON form of a bridge event that the test method takes.
struct EventInput {
  std::string server, lab, command, operationId, text, level, protocolNumber, equipmentName;
  int64_t protocolId = 0, equipmentId = 0, externalId = 0;
  bool uncertain = false, notStarted = false, legacyAck = false, batchFinished = false;
  quillon::RequestTechnical technical;
  std::vector<quillon::FGISExchange> exchanges;
};

}  // namespace
}  // namespace veltrin::testhost

// The specialization belongs to veltrin::json, so the testhost namespaces are closed before it and
// reopened after. It has to stand ahead of the json::FromValue call that reads an EventInput.
template <>
struct veltrin::json::Record<veltrin::testhost::EventInput> {
  using T = veltrin::testhost::EventInput;
  // The strings are the keys a test writes in its JSON. A new event field needs a member in
  // EventInput, an entry here and a copy in the RecordEvent handler.
  static constexpr auto fields = std::tuple{
      Field{"server", &T::server, OmitEmpty},
      Field{"lab", &T::lab, OmitEmpty},
      Field{"command", &T::command, OmitEmpty},
      Field{"operationId", &T::operationId, OmitEmpty},
      Field{"text", &T::text, OmitEmpty},
      Field{"level", &T::level, OmitEmpty},
      Field{"protocolNumber", &T::protocolNumber, OmitEmpty},
      Field{"equipmentName", &T::equipmentName, OmitEmpty},
      Field{"protocolId", &T::protocolId, OmitEmpty},
      Field{"equipmentId", &T::equipmentId, OmitEmpty},
      Field{"externalId", &T::externalId, OmitEmpty},
      Field{"uncertain", &T::uncertain, OmitEmpty},
      Field{"notStarted", &T::notStarted, OmitEmpty},
      Field{"legacyAck", &T::legacyAck, OmitEmpty},
      Field{"batchFinished", &T::batchFinished, OmitEmpty},
      Field{"technical", &T::technical, OmitEmpty},
      Field{"exchanges", &T::exchanges, OmitEmpty},
  };
};

namespace veltrin::testhost {

namespace {

// The one argument of a test method's call.
Result<json::Value> OneArgument(std::string_view method, std::string_view args_json) {
  auto args = json::Parse(args_json);
  // Text that does not parse and JSON that is not an array both leave this null, so they get the
  // same error as a wrong count such as [] or [1,2].
  const json::Array* list = args ? args->AsArray() : nullptr;
  if (!list || list->size() != 1) return Fail(std::string(method) + ": ожидается один аргумент");
  // Returns a copy of the element, because the array it sits in ends with this function.
  return (*list)[0];
}

// Test-only methods beside the Desktop's own:
//   "test.quillon.RecordEvent" [event]  hands the event (EventInput's JSON
//     form) to recordBridgeEvent, as the bridge does when a job reports;
//   "test.quillon.JournalDialogs" [{"save": path, "open": path}]  sets what
//     the journal's save and open dialogs answer from now on ("" or absent:
//     cancelled).
void BindTestMethods(shell::Bindings& bindings, const std::shared_ptr<quillon::Desktop>& desktop) {
  bindings.Bind("test.quillon.RecordEvent", [desktop](const Context&, std::string_view args) -> Result<std::string> {
    auto arg = OneArgument("RecordEvent", args);
    if (!arg) return Fail(arg.error());
    EventInput in;
    if (auto read = json::FromValue(*arg, in); !read) return Fail("RecordEvent: " + read.error().Text());
    quillon::Event ev;
    ev.Server = in.server;
    ev.Lab = in.lab;
    ev.Command = in.command;
    ev.OperationID = in.operationId;
    ev.Text = in.text;
    ev.Level = in.level;
    ev.ProtocolID = in.protocolId;
    ev.EquipmentID = in.equipmentId;
    ev.ExternalID = in.externalId;
    ev.ProtocolNumber = in.protocolNumber;
    ev.EquipmentName = in.equipmentName;
    ev.Uncertain = in.uncertain;
    ev.NotStarted = in.notStarted;
    ev.LegacyAck = in.legacyAck;
    ev.BatchFinished = in.batchFinished;
    // A technical block equal to a default-built one counts as not given: ev.Technical then stays
    // as Event itself sets it up.
    if (in.technical != quillon::RequestTechnical{}) ev.Technical = in.technical;
    ev.Exchanges = in.exchanges;
    desktop->recordBridgeEvent(ev);
    // The handlers answer in JSON text, and null stands for a call with no result.
    return std::string("null");
  });
  bindings.Bind("test.quillon.JournalDialogs", [desktop](const Context&, std::string_view args) -> Result<std::string> {
    auto arg = OneArgument("JournalDialogs", args);
    if (!arg) return Fail(arg.error());
    const json::Object* paths = arg->AsObject();
    if (!paths) return Fail("JournalDialogs: ожидается объект");
    // Both paths start empty on each call, so nothing carries over: {"save":"/tmp/a"} followed by
    // {"open":"/tmp/b"} leaves the save dialog cancelled.
    std::string save;
    std::string open;
    for (const auto& [key, value] : *paths) {
      const std::string* text = value.AsString();
      if (!text) return Fail("JournalDialogs: пути задаются строками");
      if (key == "save")
        save = *text;
      else if (key == "open")
        open = *text;
      else
        return Fail("JournalDialogs: неизвестный ключ " + std::string(key));
    }
    // Reached only once every key and value has passed, so a bad call keeps the earlier dialogs.
    // The lambdas hold their own copies of the paths, which outlive this call.
    desktop->SetJournalDialogs({[save](std::string_view) -> Result<std::string> { return save; },
                                [open]() -> Result<std::string> { return open; }});
    return std::string("null");
  });
}

}  // namespace

Result<std::shared_ptr<quillon::Desktop>> BindQuillon(shell::Bindings& bindings, const std::string& folder) {
  // The store lives as long as the operations that use it.
  auto store = std::make_shared<fakes::MemoryCredentialStore>();
  quillon::proxySecretStore secrets{
      [store](std::string_view key, std::string_view pw) { return quillon::platformPutProxySecret(*store, key, pw); },
      [store](std::string_view key) { return quillon::platformGetProxySecret(*store, key); },
      [store](std::string_view key) { return quillon::platformDeleteProxySecret(*store, key); },
  };
  // A desktop that cannot be made is reported before updates start or any method is bound.
  auto made =
      quillon::newDesktopWithSecrets(folder, quillon::desktopBridgeConfig(app::kSyncVersion), std::move(secrets));
  if (!made) return Fail(made.error());
  std::shared_ptr<quillon::Desktop> desktop = std::move(*made);
  // A finished installation stops the host as its signals do.
  quillon::StartUpdates(*desktop, app::kSyncVersion, [] { ::kill(::getpid(), SIGTERM); });
  quillon::BindDesktop(bindings, desktop);
  BindTestMethods(bindings, desktop);
  return desktop;
}

}  // namespace veltrin::testhost
