// quillon_job_probe: runs one job handler of a Session in a process of its
// own, so that a test can kill it at any point of the job (the test's own
// process holds the fakes' threads and locks and is never forked).
//
//   quillon_job_probe --connect '<connect message>' --fgis <FGIS base> --ca <CA file>
//                     --root <data folder> --handler <name> --command '<command message>'
//
// The session is built by connectSession from the connect message (the
// laboratory API address comes from its "api"), with the given FGIS address
// and trusted CA file and no proxy. Every message the handler emits is
// printed as one JSON line, flushed at once; the last line is
// {"result":"ok"} or {"result":"error","error":<text>}. A failed connect
// prints {"result":"connect","error":<text>} and exits 2.
//
// Handlers: "directories" (getStaff, getEquipments, importEquipments, importSI, updateAddress;
// every instrument import result is printed as {"import":{...}}),
// "protocolDraftList" (getDrafts), "protocols" (sendProt, publicPro, removeProt, getDrafts) and
// "other" (sendOtherData). The job issues add theirs to `handlers`.
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "exchange/item_ids.hpp"
#include "exchange/jobs.hpp"
#include "quillon/message.hpp"
#include "quillon/session.hpp"
#include "quillon/session_connect.hpp"
#include "quillon/transport.hpp"

using namespace veltrin;
using namespace veltrin::quillon;

namespace {

void printLine(const json::Value& v) {
  std::string line = encodeJSON(v);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Message object(std::string_view text) {
  auto v = decodeJSON(text);
  const Message* m = v ? asObject(&*v) : nullptr;
  return m ? *m : Message{};
}

using Handler = std::function<Status(Session&, const Context&, const Message&, const Emit&)>;

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(2)] = argv[i + 1];

  const std::map<std::string, Handler> handlers{
      {"directories",
       [](Session& s, const Context& ctx, const Message& cmd, const Emit& emit) {
         return directories(s, ctx, cmd, emit, [](const equipmentImportResult& r) {
           Message m;
           m.Set("externalId", r.externalID);
           m.Set("equipmentId", r.equipmentID);
           m.Set("name", r.name);
           m.Set("error", r.err ? json::Value(r.err->Text()) : json::Value());
           m.Set("existing", r.existing);
           m.Set("uncertain", r.uncertain);
           m.Set("notStarted", r.notStarted);
           printLine(json::Value(Message{{"import", json::Value(std::move(m))}}));
         });
       }},
      {"protocolDraftList", [](Session& s, const Context& ctx, const Message& cmd,
                               const Emit& emit) { return protocolDraftList(s, ctx, cmd, emit); }},
      {"protocols", [](Session& s, const Context& ctx, const Message& cmd,
                       const Emit& emit) { return protocols(s, ctx, cmd, emit); }},
      {"other", [](Session& s, const Context& ctx, const Message& cmd,
                   const Emit& emit) { return otherData(s, ctx, cmd, emit); }},
  };
  auto handler = handlers.find(args["handler"]);
  if (handler == handlers.end()) {
    std::fprintf(stderr, "quillon_job_probe: unknown handler %s\n", args["handler"].c_str());
    return 64;
  }

  BridgeConfig config;
  config.AppVersion = "3.0.5";
  config.Root = args["root"];
  config.FGISBase = args["fgis"];
  config.CAFile = args["ca"];
  config.DisableProxyFromEnvironment = true;
  const Message connect = object(args["connect"]);
  if (const std::string* api = asString(memberOf(connect, "api"))) {
    // The laboratory fake's origin, allowed like the web application's own.
    auto at = api->find('/', api->find("//") + 2);
    config.AllowedOrigins = {api->substr(0, at)};
  }
  auto client = newBridgeClient(config);
  const Context ctx = Context::Background();
  auto session = client ? connectSession(ctx, connect, config, *client)
                        : Result<std::shared_ptr<Session>>(std::unexpected(client.error()));
  if (!session) {
    printLine(json::Value(Message{{"result", "connect"}, {"error", session.error().Text()}}));
    return 2;
  }
  const Emit emit = [](const Message& m) { printLine(json::Value(m)); };
  auto result = handler->second(**session, ctx, object(args["command"]), emit);
  if (result) {
    printLine(json::Value(Message{{"result", "ok"}}));
  } else {
    printLine(json::Value(Message{{"result", "error"}, {"error", result.error().Text()}}));
  }
  return 0;
}
