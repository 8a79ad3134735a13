/*
 * Builds the platform unit: it gathers what the platform actions need into one shared
 * PlatformService and puts the action rows on top of it. Opening first asks the context for the
 * helpers, discovery and media services, then fills the service, and lends it out together with a
 * reach object for the sign-in pages. The row wrapper, the shutdown hook and the reach's closures
 * each hold the service by shared pointer, so it lives as long as the last of them. Shutdown
 * reaches running actions through the service's closing handle.
 */
#include "engine/platform/platform_unit.h"

#include "app-core/core/app_core.h"
#include "engine/codex_sign_in/codex_sign_in_unit.h"
#include "engine/link/host_requests.h"
#include "engine/media/media_service.h"
#include "engine/native_helpers/file_icon.h"
#include "engine/native_helpers/native_helpers.h"
#include "engine/unit/unit_spec.h"
#include "media/attachments/text_attachments.h"
#include "providers/discovery/model_discovery.h"
#include "services/lock/app_lock.h"

#include <utility>

namespace brackmoor::engine::platform_unit {

namespace bj = boost::json;

namespace {

platform::PlatformHostContext host_context(const UnitContext& context, native_helpers_unit::NativeHelpersHandle helpers) {
  platform::PlatformHostContext host;
  // The closure keeps its own copy of the link, because the host context outlives this call. The
  // arguments travel as a JSON value, so the object is wrapped here.
  host.send_host_request = [link = context.link](std::string method, bj::object args,
                                                 common::async::CancellationToken scope) {
    return send_host_request(link, std::move(method), bj::value(std::move(args)), std::move(scope));
  };
  host.file_icon = [helpers = std::move(helpers)](std::string path, common::async::CancellationToken scope) {
    return native_helpers_unit::file_icon_data_url(helpers, std::move(path), std::move(scope));
  };
  // The probe is asked anew on each call, so a lock that falls while an action is running is seen
  // at its next check. An empty probe counts as unlocked.
  host.ensure_unlocked = [locked = context.app_lock_probe()]() -> std::expected<void, std::string> {
    if (locked && locked()) return std::unexpected(std::string(services::kAppLockedText));
    return {};
  };
  return host;
}

}  // namespace

core::Unit make_platform_unit(std::shared_ptr<PlatformService> service) {
  core::Unit unit;
  UnitMethodWrapper<PlatformStep> wrap;
  if (service) {
    // Binds the service to the plain function pointer in each row, so a call goes through
    // run_platform_step and gets the checks around its step. Without a service the wrapper stays
    // empty and the rows carry names alone.
    wrap = [service](PlatformStep step, bj::object args, core::HostActionContext context) {
      return run_platform_step(service, step, std::move(args), std::move(context));
    };
  }
  add_unit_methods(unit, platform_methods(), std::move(wrap));
  if (!service) return unit;
  // Cancelling the shared handle sets the flag of each running action; the hook itself waits for
  // none of them. A unit without a service has started nothing and gets no hook.
  unit.hooks.shutdown = [service]() -> Task<void> {
    service->closing.cancel("Wrenhollow is closing.");
    co_return;
  };
  return unit;
}

// The needed services are asked for before anything is created, so a missing one ends the opening
// with its own error and the data folder untouched.
Task<Result<core::Unit>> open_platform_unit(const UnitContext& context) {
  if (context.rows_only) co_return make_platform_unit(nullptr);
  auto helpers = context.need<native_helpers_unit::NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  auto discovery = context.need<const providers::DiscoveryContext>();
  if (!discovery) co_return std::unexpected(std::move(discovery.error()));
  auto media = context.need<media_unit::MediaService>();
  if (!media) co_return std::unexpected(std::move(media.error()));

  // The sweep below needs data_dir set, and it runs before the service is lent out, when no action
  // can yet be writing a copy through it. Its count is dropped, so it has no say in whether the
  // unit opens.
  auto service = std::make_shared<PlatformService>();
  service->data_dir = context.data_dir;
  // The data folder's start sweep passes over the copies; their own go here.
  (void)remove_leftover_copy_writes(service->data_dir);
  service->host = host_context(context, *helpers);
  // Reads service->host for the icon source, so the host context must be filled in before the
  // first call. Each call makes a separate listing, which keeps the editors' cache apart from the
  // browsers'.
  const auto listing = [&](bool browsers) {
    return std::make_shared<platform::ApplicationListing>(
        platform::ListingParts{.discovery = platform::new_app_discovery(browsers),
                               .icons = platform::listing_icon_source(service->host),
                               .pool = context.blocking_pool,
                               .clock = {},
                               .scanner = {}});
  };
  service->editors = listing(false);
  service->browsers = listing(true);
  service->core_cell = context.core_cell;
  service->locked = context.app_lock_probe();
  service->pool = context.blocking_pool;
  service->discovery = *discovery;
  service->local_service_bearer = (*discovery)->settings.local_service_bearer;
  // The lock is asked when a draft is checked, not when the unit opens, and the answer is handed
  // to the provider edit's own validation.
  service->validate_provider_draft = [cell = context.core_cell, locked = service->locked](const bj::value& draft) {
    return codex_sign_in_unit::validate_provider_draft(*cell, locked(), draft);
  };
  service->attachment_record = [attachments = (*media)->attachments](std::string id, std::string chat_id,
                                                                     core::CancelHandle scope) {
    return media::load_text_attachment(attachments, std::move(id), std::move(chat_id), std::move(scope));
  };
  if (auto provided = context.provide(service); !provided) co_return std::unexpected(std::move(provided.error()));
  // The sign-in unit gets these two closures instead of the service itself, so it can open pages
  // without reaching the rest of the platform state.
  auto reach = std::make_shared<codex_sign_in_unit::LoginBrowserReach>();
  reach->open_login_browser = [service](bj::object args, core::HostActionContext action) {
    return open_login_browser_action(service, std::move(args), std::move(action));
  };
  reach->open_page = [service](std::string url, std::string browser_id, std::string approved_host,
                               core::CancelHandle scope) {
    return open_in_listed_browser(service, std::move(url), std::move(browser_id), std::move(approved_host),
                                  std::move(scope));
  };
  if (auto provided = context.provide(reach); !provided) co_return std::unexpected(std::move(provided.error()));
  // The last use of the local pointer, so it can be moved; the closures above hold their own
  // copies.
  co_return make_platform_unit(std::move(service));
}


// The needs and provides listed here must match the need and provide calls in open_platform_unit;
// change both together.
std::vector<UnitSpec> platform_unit_specs() {
  return {{.name = "platform discovery",
           .open = open_platform_unit,
           .needs = services<native_helpers_unit::NativeHelpers, providers::DiscoveryContext, media_unit::MediaService>(),
           .provides = services<PlatformService, codex_sign_in_unit::LoginBrowserReach>()}};
}

}  // namespace brackmoor::engine::platform_unit
