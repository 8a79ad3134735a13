#include "engine/browser/browser_subsystem.h"

#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/profile_sweep.h"
#include "browser-controller/pages/page_attach.h"
#include "browser/policy/system_resolver.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/open_proxies.h"

#include <utility>

namespace brackmoor::engine {

void sweep_browser_profile_roots(const std::filesystem::path& data_dir) {
  for (const std::string_view root : {browser::kBrowserSessionsRoot, browser::kInspectorSessionsRoot}) {
    browser::sweep_stale_profiles(data_dir / root);
  }
}

core::Subsystem browser_subsystem(std::shared_ptr<BrowserServices> services) {
  core::Subsystem unit;
  if (services) {
    // A browser's own proxy goes with its shutdown; what is left open after
    // them closes last. The spawner's thread ends with the services.
    unit.hooks.shutdown = [services = std::move(services)]() -> Task<void> {
      if (services->browsers) co_await close_all_browsers(*services->browsers);
      if (services->proxies) co_await close_all_proxies(*services->proxies);
    };
  }
  return unit;
}

Task<Result<core::Subsystem>> open_browser_unit(const UnitContext& context) {
  std::shared_ptr<BrowserServices> services;
  if (!context.rows_only) {
    services = std::make_shared<BrowserServices>(
        BrowserServices{.resolver = std::make_shared<browser::SystemResolver>(),
                        .proxies = std::make_shared<OpenProxies>(),
                        .browsers = std::make_shared<OpenBrowsers>(),
                        .spawner = std::make_shared<browser::BrowserSpawner>(),
                        .attachment = std::make_shared<browser::PageAutomationAttachment>()});
  }
  std::shared_ptr<BrowserServices> kept = services;
  if (auto provided = context.provide(std::move(services)); !provided) co_return std::unexpected(provided.error());
  co_return browser_subsystem(std::move(kept));
}

}  // namespace brackmoor::engine
