// The test host: serves the embedded pages (veltrin::webassets) and the
// pages' bound calls over HTTP on 127.0.0.1, the way the window shell serves
// them inside the program, so that headless Chromium can drive the real pages.
//
//   GET  <path>              an embedded file ("/" is "/index.html"), else 404
//   POST /__veltrin/call     {"method": ..., "args": [...]} dispatched through
//                            shell::Bindings; the reply is the envelope of
//                            shell/call_envelope.hpp
//
// Calls are served concurrently: each request has a thread of its own from a
// pool, so one slow method does not hold up the others.
#pragma once

#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "shell/bindings.hpp"

namespace veltrin::testhost {

struct Options {
  // A JSON file of scripted methods (see scripted_methods.hpp); empty: none.
  std::string script;
  // The port to listen on; 0 lets the system choose.
  int port = 0;
  // A real storage App ("archive" or "backup") over the profile folder, bound
  // as the window binds it; empty: none.
  std::string storage;
  std::string profile;
  // The path every file dialog of the App answers; empty: cancelled.
  std::string dialog_path;
  // JSON object overriding machine folders: "programFiles", "programData",
  // "system", "configKeyFile" (test only).
  std::string folders_json;
  // The App runs in system mode.
  bool system = false;
  // A PEM file of an extra certificate authority that the App's backup
  // connection checks and runs trust (the loopback Harbrix Sync fake);
  // empty: the system's own only. The archive synchronisation trusts it too.
  std::string ca_file;
  // The device token the archive synchronisation presents in place of the
  // profile's own (the laboratory fake knows one); empty: the profile's.
  std::string archive_token;
  // Test only: before serving, the profile gets an archive connection (when
  // its settings name none) and this many generated sets are imported
  // through the real store (numbers "П-1", "П-2", ...).
  int seed_sets = 0;
};

// The binding step: fills `bindings` with every method the pages may call in
// the test host. Scripted methods come from options.script; services are
// bound here as they are built, next to the scripted ones.
Status BindMethods(shell::Bindings& bindings, const Options& options);

class Server {
 public:
  // Every call gets `calls`: handlers that wait give up when it ends (the
  // host is stopping).
  Server(const shell::Bindings& bindings, Context calls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:port (0: any free port) and returns the port.
  Result<int> Listen(int port);
  // Serves until Stop; returns at once when Listen did not succeed or Stop
  // came first.
  void Run();
  // Safe from any thread, also before Run or while Run is starting: the
  // loop ends either way.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrin::testhost
