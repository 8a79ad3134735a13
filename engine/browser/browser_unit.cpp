/*
 * Assembles the browser unit around two browser-session services, the chats' shared one and the
 * inspector's, and ties them to tools, host methods and lifecycle hooks. open_browser_unit builds
 * the common helpers first, makes both services over them, provides both sets and hands kept
 * copies to make_browser_unit. The hooks hold the same `sessions` the rows were made from, so
 * start, lock, chat release and shutdown act on the services the tools use. When only the rows are
 * wanted both sets are empty: the rows are still built, but no hook is installed.
 */
#include "engine/browser/browser_unit.h"

#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/pages/page_attach.h"
#include "browser/policy/system_resolver.h"
#include "engine/app_lock/private_surfaces.h"
#include "engine/browser/browser_close.h"
#include "engine/browser/browser_preview.h"
#include "engine/browser/browser_surface.h"
#include "engine/browser/browser_tools.h"
#include "engine/browser/inspector_tools.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser.h"
#include "engine/unit/unit_spec.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::engine::browser_unit {
namespace {

namespace bj = boost::json;

constexpr std::string_view kCloseBrowsersAction = "core:close-browsers";
constexpr std::string_view kSharedBrowserHideAction = "core:shared-browser-hide";

/// Every browser of both services closed, the shared ones first; the
/// inspector's tab records go with its browsers.
Task<void> close_every_browser(std::shared_ptr<SharedBrowserServices> sessions) {
  // Without sessions there is nothing to close, so "core:close-browsers" still answers true in a
  // unit opened for its rows only.
  if (!sessions) co_return;
  // The pointer is copied out and the copy moved into the call, so `sessions` keeps its service
  // for later calls. The inspector's close starts only after this one has ended.
  if (std::shared_ptr<BrowserService> shared = sessions->shared) co_await close_all_browsers(std::move(shared));
  if (std::shared_ptr<BrowserService> inspector = sessions->inspector) co_await close_all_browsers(std::move(inspector));
  if (sessions->inspection) sessions->inspection->tabs.clear();
}

// Takes the pointer by value: the coroutine's frame then owns a share of the services for its
// whole run, whatever happens to the lambda that started it.
Task<Result<core::HostActionOutcome>> close_browsers_action(std::shared_ptr<SharedBrowserServices> sessions) {
  co_await close_every_browser(std::move(sessions));
  co_return core::HostActionOutcome{.value = true, .effects = {}};
}

Task<Result<core::HostActionOutcome>> hide_shared_browser_action(std::shared_ptr<BrowserService> shared) {
  if (shared) hide_browser_surface(*shared);
  co_return core::HostActionOutcome{.value = true, .effects = {}};
}

/// The lock hook: the services after this unit hear of the lock only once
/// no browser of either service runs.
Task<Status> close_browsers_on_lock(std::shared_ptr<SharedBrowserServices> sessions) {
  // The close reports no failure, so the hook answers success as soon as both services have been
  // gone through.
  co_await close_every_browser(std::move(sessions));
  co_return Status{};
}

// Dereferences `sessions` unchecked, because the hook is installed only when it exists. The two
// roots are swept one after the other, the shared one first.
Task<Status> sweep_profile_roots(std::shared_ptr<SharedBrowserServices> sessions) {
  if (std::shared_ptr<BrowserService> shared = sessions->shared) co_await sweep_profile_root(std::move(shared));
  if (std::shared_ptr<BrowserService> inspector = sessions->inspector) co_await sweep_profile_root(std::move(inspector));
  co_return Status{};
}

// `chat_id` is not moved into either close, since the removal of the tab records at the end still
// reads it. Those records go only after the inspector's browser for the chat was closed.
Task<void> release_chat_browsers(std::shared_ptr<SharedBrowserServices> sessions, std::string chat_id) {
  if (std::shared_ptr<BrowserService> shared = sessions->shared) co_await close_chat_browser(std::move(shared), chat_id);
  if (std::shared_ptr<BrowserService> inspector = sessions->inspector) {
    co_await close_chat_browser(std::move(inspector), chat_id);
  }
  if (sessions->inspection) sessions->inspection->tabs.remove_chat_records(chat_id);
}

/// The services go first, so that no start adds a browser after the
/// browsers were taken. A browser's own proxy goes with its shutdown. The
/// spawner's thread ends with the services.
Task<void> shut_down_browser_layer(std::shared_ptr<BrowserServices> services,
                                   std::shared_ptr<SharedBrowserServices> sessions) {
  if (sessions && sessions->shared) {
    std::shared_ptr<BrowserService> shared = sessions->shared;
    co_await shut_down_browser_service(std::move(shared));
  }
  if (sessions && sessions->inspector) {
    std::shared_ptr<BrowserService> inspector = sessions->inspector;
    co_await shut_down_browser_service(std::move(inspector));
    if (sessions->inspection) sessions->inspection->tabs.clear();
  }
  // Runs last, to close what the open-browser list still holds once both services have ended.
  // `services` needs no check here, as the shutdown hook exists only when both sets do.
  if (services->browsers) co_await close_all_browsers(*services->browsers);
}

core::HostMethodRow internal_row(std::string_view name, core::HostMethodHandler handler) {
  core::HostMethodRow row;
  row.name = name;
  row.reach = core::HostMethodReach::Internal;
  row.handler = std::move(handler);
  return row;
}

}  // namespace

core::Unit make_browser_unit(std::shared_ptr<BrowserServices> services,
                                  std::shared_ptr<SharedBrowserServices> sessions,
                                  std::shared_ptr<app_lock_unit::PrivateSurfaces> surfaces) {
  core::Unit unit;
  // The same rows whether or not the services were opened.
  std::shared_ptr<BrowserService> shared_service = sessions ? sessions->shared : nullptr;
  // An empty service is a valid argument here: the family then offers no definitions and refuses
  // its calls.
  unit.tool_families.push_back(browser_tool_family(shared_service));
  std::shared_ptr<BrowserInspector> inspection = sessions ? sessions->inspection : nullptr;
  unit.tool_families.push_back(inspector_tool_family(inspection));
  unit.host_methods.push_back(browser_preview_row(inspection));
  for (core::HostMethodRow& row : browser_surface_rows(shared_service)) unit.host_methods.push_back(std::move(row));
  // The handler captures a share of `sessions` and gives each call its own copy, so a running
  // close does not depend on the row staying alive.
  unit.host_methods.push_back(internal_row(kCloseBrowsersAction, [sessions](bj::object, core::HostActionContext) {
    return close_browsers_action(sessions);
  }));
  unit.host_methods.push_back(internal_row(
      kSharedBrowserHideAction,
      [shared_service](bj::object, core::HostActionContext) { return hide_shared_browser_action(shared_service); }));
  if (surfaces && shared_service) {
    // Only a weak pointer goes into the app lock's list, so the list does not keep the service
    // alive. Once the service is gone the callback does nothing.
    surfaces->add([weak = std::weak_ptr<BrowserService>(shared_service)] {
      if (std::shared_ptr<BrowserService> shared = weak.lock()) hide_browser_surface(*shared);
    });
  }
  // The hooks use both sets without checking them, so a unit lacking either one leaves here with
  // its rows alone.
  if (!services || !sessions) return unit;
  unit.hooks.started = [sessions] { return sweep_profile_roots(sessions); };
  unit.hooks.lock = [sessions] { return close_browsers_on_lock(sessions); };
  unit.hooks.release_chat = [sessions](std::string chat_id) { return release_chat_browsers(sessions, std::move(chat_id)); };
  // The last use of both parameters, so they are moved. The hooks above took copies and must stay
  // before this line, or they would capture empty pointers.
  unit.hooks.shutdown = [services = std::move(services), sessions = std::move(sessions)] {
    return shut_down_browser_layer(services, sessions);
  };
  return unit;
}

Task<Result<core::Unit>> open_browser_unit(const UnitContext& context) {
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
    // Called once for each service, so each gets its own parts while both share the same `browser`
    // helpers. It captures by reference and must run before `services` is moved away below.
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
    sessions->inspection = make_browser_inspector(sessions->inspector);
  }
  // The provide calls below move the originals out, so these copies are what the unit itself is
  // built from.
  std::shared_ptr<BrowserServices> kept = services;
  std::shared_ptr<SharedBrowserServices> kept_sessions = sessions;
  if (auto provided = context.provide(std::move(services)); !provided) co_return std::unexpected(provided.error());
  if (auto provided = context.provide(std::move(sessions)); !provided) co_return std::unexpected(provided.error());
  std::shared_ptr<app_lock_unit::PrivateSurfaces> surfaces;
  // Without a service registry `surfaces` stays empty and the live surface is not registered for
  // hiding. A failed lookup, by contrast, ends the opening with its error.
  if (context.services) {
    auto found = context.may_use<app_lock_unit::PrivateSurfaces>();
    if (!found) co_return std::unexpected(std::move(found.error()));
    surfaces = std::move(*found);
  }
  co_return make_browser_unit(std::move(kept), std::move(kept_sessions), std::move(surfaces));
}


// Names the same types open_browser_unit looks up and provides, so a change to either list belongs
// in both places.
std::vector<UnitSpec> browser_unit_specs() {
  return {{.name = "browser",
           .open = open_browser_unit,
           .may_use = services<app_lock_unit::PrivateSurfaces>(),
           .provides = services<BrowserServices, SharedBrowserServices>()}};
}

}  // namespace brackmoor::engine::browser_unit
