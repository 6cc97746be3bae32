#include "host/quillon_host.hpp"

#include <signal.h>
#include <unistd.h>

#include "desktop/desktop_bind.hpp"
#include "desktop/updates.hpp"
#include "fakes/memory_credentials.hpp"
#include "app/editions.hpp"

namespace veltrin::testhost {

Result<std::shared_ptr<quillon::Desktop>> BindQuillon(platform::Bindings& bindings, const std::string& folder) {
  // The store lives as long as the operations that use it.
  auto store = std::make_shared<fakes::MemoryCredentialStore>();
  quillon::proxySecretStore secrets{
      [store](std::string_view key, std::string_view pw) { return quillon::platformPutProxySecret(*store, key, pw); },
      [store](std::string_view key) { return quillon::platformGetProxySecret(*store, key); },
      [store](std::string_view key) { return quillon::platformDeleteProxySecret(*store, key); },
  };
  auto made = quillon::newDesktopWithSecrets(folder, quillon::desktopBridgeConfig(app::kSyncVersion),
                                             std::move(secrets));
  if (!made) return Fail(made.error());
  std::shared_ptr<quillon::Desktop> desktop = std::move(*made);
  // A finished installation stops the host as its signals do.
  quillon::StartUpdates(*desktop, app::kSyncVersion, [] { ::kill(::getpid(), SIGTERM); });
  quillon::BindDesktop(bindings, desktop);
  return desktop;
}

}  // namespace veltrin::testhost
