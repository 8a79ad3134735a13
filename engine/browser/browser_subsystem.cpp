#include "engine/browser/browser_subsystem.h"

#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/profile_sweep.h"
#include "browser-controller/pages/page_attach.h"
#include "browser/policy/system_resolver.h"
#include "engine/browser/browser_surface.h"
#include "engine/browser/browser_tools.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser.h"

#include <utility>

namespace brackmoor::engine {

void sweep_browser_profile_roots(const std::filesystem::path& data_dir) {
  for (const std::string_view root : {browser::kBrowserSessionsRoot, browser::kInspectorSessionsRoot}) {
    browser::sweep_stale_profiles(data_dir / root);
  }
}

core::Subsystem browser_subsystem(std::shared_ptr<BrowserServices> services,
                                  std::shared_ptr<SharedBrowserServices> sessions) {
  core::Subsystem unit;
  // The same rows whether or not the services were opened.
  std::shared_ptr<BrowserService> shared_service = sessions ? sessions->shared : nullptr;
  unit.tool_families.push_back(browser_tool_family(shared_service));
  for (core::HostMethodRow& row : browser_surface_rows(shared_service)) unit.host_methods.push_back(std::move(row));
  // Locking hides the live surface, which ends its frame task.
  unit.hooks.lock = [shared_service]() { return hide_surface_on_lock(shared_service); };
  if (services) {
    // The sessions' services go first, so that no start adds a browser
    // after the browsers were taken. A browser's own proxy goes with its
    // shutdown. The spawner's thread ends with the services.
    unit.hooks.shutdown = [services = std::move(services), sessions = std::move(sessions)]() -> Task<void> {
      if (sessions && sessions->shared) {
        std::shared_ptr<BrowserService> shared = sessions->shared;
        co_await shut_down_browser_service(std::move(shared));
      }
      if (sessions && sessions->inspector) {
        std::shared_ptr<BrowserService> inspector = sessions->inspector;
        co_await shut_down_browser_service(std::move(inspector));
      }
      if (services->browsers) co_await close_all_browsers(*services->browsers);
    };
  }
  return unit;
}

Task<Result<core::Subsystem>> open_browser_unit(const UnitContext& context) {
  std::shared_ptr<BrowserServices> services;
  if (!context.rows_only) {
    services = std::make_shared<BrowserServices>(
        BrowserServices{.resolver = std::make_shared<browser::SystemResolver>(),
                        .browsers = std::make_shared<OpenBrowsers>(),
                        .spawner = std::make_shared<browser::BrowserSpawner>(),
                        .attachment = std::make_shared<browser::PageAutomationAttachment>()});
  }
  std::shared_ptr<SharedBrowserServices> sessions;
  if (services) {
    const auto parts = [&] {
      return BrowserServiceParts{.data_dir = context.data_dir,
                                 .core_cell = context.core_cell,
                                 .privacy_lock = context.privacy_lock,
                                 .link = context.link,
                                 .blocking_pool = context.blocking_pool,
                                 .browser = services};
    };
    sessions = std::make_shared<SharedBrowserServices>(
        SharedBrowserServices{.shared = BrowserService::create(parts(), false),
                              .inspector = BrowserService::create(parts(), true)});
  }
  std::shared_ptr<BrowserServices> kept = services;
  std::shared_ptr<SharedBrowserServices> kept_sessions = sessions;
  if (auto provided = context.provide(std::move(services)); !provided) co_return std::unexpected(provided.error());
  if (auto provided = context.provide(std::move(sessions)); !provided) co_return std::unexpected(provided.error());
  co_return browser_subsystem(std::move(kept), std::move(kept_sessions));
}

}  // namespace brackmoor::engine
