#include "engine/browser/browser_subsystem.h"

#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/profile_sweep.h"
#include "browser/policy/system_resolver.h"
#include "engine/browser/open_proxies.h"

#include <utility>

namespace brackmoor::engine {

void sweep_browser_profile_roots(const std::filesystem::path& data_dir) {
  for (const std::string_view root : {browser::kBrowserSessionsRoot, browser::kInspectorSessionsRoot}) {
    browser::sweep_stale_profiles(data_dir / root);
  }
}

core::Subsystem browser_subsystem(std::shared_ptr<OpenProxies> proxies) {
  core::Subsystem unit;
  if (proxies) {
    unit.hooks.shutdown = [proxies = std::move(proxies)]() -> Task<void> { co_await close_all_proxies(*proxies); };
  }
  return unit;
}

Task<Result<core::Subsystem>> open_browser_unit(const UnitContext& context) {
  std::shared_ptr<BrowserServices> services;
  if (!context.rows_only) {
    services = std::make_shared<BrowserServices>(BrowserServices{
        .resolver = std::make_shared<browser::SystemResolver>(), .proxies = std::make_shared<OpenProxies>()});
  }
  auto proxies = services ? services->proxies : nullptr;
  if (auto provided = context.provide(std::move(services)); !provided) co_return std::unexpected(provided.error());
  co_return browser_subsystem(std::move(proxies));
}

}  // namespace brackmoor::engine
