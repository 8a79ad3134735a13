/*
 * Builds the media service at the engine's start and registers what the rest of the engine reaches
 * it through: the service itself, the image role and the host methods. Opening goes in a fixed
 * order, as the image store takes the text recognition and the role takes the finished service.
 * The stores, the role and the actions share that one service, and with it one lock probe. The
 * sweep object ties the two hooks together: started launches it, and shutdown waits for it before
 * the recognition is closed.
 */
#include "engine/media/media_unit.h"

#include "app-core/core/native_service_handler.h"
#include "engine/media/image_role.h"
#include "engine/media/media_actions.h"
#include "engine/media/media_operations.h"
#include "engine/media/media_service.h"
#include "engine/native_helpers/image_operations.h"
#include "engine/provider_runtime/provider_runtime.h"
#include "engine/saved_changes/saved_change_unit.h"
#include "engine/unit/start_sweep.h"
#include "engine/unit/unit_spec.h"
#include "media/attachments/text_attachments.h"
#include "media/images/image_store.h"
#include "media/ocr/ocr_runner.h"

#include <utility>

namespace brackmoor::engine::media_unit {

namespace {

/// The image store's requests go to the shell's image helper mode.
media::ImageHelperCall image_helper_call(native_helpers_unit::NativeHelpersHandle helpers) {
  // The handle is passed on without a move, because one import sends several requests through the
  // same closure.
  return [helpers = std::move(helpers)](bj::value request, common::async::CancellationToken scope) {
    return native_helpers_unit::run_image_helper(helpers, std::move(request), std::move(scope));
  };
}

/// The six host actions over the service.
void add_media_actions(core::Unit& unit, const MediaActionServices& services) {
  using Action = Task<Result<core::HostActionOutcome>> (*)(MediaActionServices, bj::object, core::HostActionContext);
  // These four share one signature, so a table of function pointers can hold them; the picker
  // takes an extra flag and gets its own loop below.
  const std::pair<std::string_view, Action> actions[] = {{"attach-image", attach_image_action},
                                                         {"attach-file", attach_file_action},
                                                         {"image-record", image_record_action},
                                                         {"file-record", file_record_action}};
  for (const auto& [name, action] : actions) {
    core::HostMethodRow row;
    row.name = name;
    // Services and action are captured by value, since the handler is called long after this
    // function and its reference parameter are gone.
    row.handler = [services, action](bj::object args, core::HostActionContext context) {
      return action(services, std::move(args), std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
  // Both names lead to the same picker and differ in the flag alone. The arguments the host sends
  // are ignored.
  for (const auto& [name, pictures_only] : {std::pair<std::string_view, bool>{"pick-images", true},
                                            std::pair<std::string_view, bool>{"pick-files", false}}) {
    core::HostMethodRow row;
    row.name = name;
    row.handler = [services, pictures_only](bj::object, core::HostActionContext context) {
      return pick_media_action(services, pictures_only, std::move(context));
    };
    unit.host_methods.push_back(std::move(row));
  }
}

// A record that stands for a cloud file is completed by the cloud's link
// of the host action chain; without a chain it stays unresolved.
media::TextAttachmentStore::CloudLoader cloud_attachment_loader(std::shared_ptr<core::NativeServiceHandler> chain) {
  if (!chain) return {};
  // The loader is given the reference first and the chat second, while the chain takes the chat
  // first. Both are strings, so a swap would compile unnoticed.
  return [chain](std::string reference, std::string chat_id,
                 common::async::CancellationToken scope) -> Task<Result<bj::object>> {
    auto resolving =
        chain->resolve_cloud_attachment(std::move(chat_id), std::move(reference), std::string(), std::string(), scope);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // The chain may answer with any JSON value. as_object throws on anything but an object, so
    // other values become an ordinary error first.
    if (!resolved->is_object()) co_return std::unexpected(common::CoreError::invalid("Invalid saved attachment."));
    co_return std::move(resolved->as_object());
  };
}

}  // namespace

// Gathers everything that can be missing before it provides anything, so a failure up to that
// point leaves nothing of this unit in the context. Each error is handed up as it is and ends the
// opening.
Task<Result<core::Unit>> open_media_unit(const UnitContext& context) {
  auto helpers = context.need<native_helpers_unit::NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  auto saved_changes = context.need<saved_changes_unit::SavedChangesFolder>();
  if (!saved_changes) co_return std::unexpected(std::move(saved_changes.error()));
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto runtime = context.need<EngineProviderRuntime>();
  if (!runtime) co_return std::unexpected(std::move(runtime.error()));

  // The image folder is checked, and made, with the text recognition; a
  // folder that is not the engine's own ends the start.
  auto create_ocr = [resources = (*facts)->runtime_dir / kOcrResourceFolder, data = context.data_dir,
                     pool = context.blocking_pool] { return media::OcrRunner::create(resources, data, *pool); };
  // Has to finish before the image store is built, because the store takes the recognition in its
  // constructor.
  auto ocr = co_await context.open_on_pool(std::move(create_ocr));
  if (!ocr) co_return std::unexpected(std::move(ocr.error()));

  // A failed lookup ends the start, but a null handler does not: cloud_attachment_loader then
  // returns an empty loader and the store works without cloud files.
  auto chain = context.may_use<core::NativeServiceHandler>();
  if (!chain) co_return std::unexpected(std::move(chain.error()));

  auto service = std::make_shared<MediaService>();
  // Set outside the condition below, so the lock checks work even when the service has no stores.
  service->app_locked = context.app_lock_probe();
  // With rows only, the three pointers stay null while the host methods are still registered. The
  // sweep and the shutdown hook test for null for this reason.
  if (!context.rows_only) {
    // Must come before the image store, which reads it back from the service in the next
    // statement.
    service->ocr = *ocr;
    service->images = std::make_shared<media::ImageStore>(context.data_dir / "images", *context.blocking_pool,
                                                          image_helper_call(*helpers), service->ocr);
    service->attachments = std::make_shared<media::TextAttachmentStore>(
        context.data_dir / "files", *context.blocking_pool, service->app_locked,
        cloud_attachment_loader(std::move(*chain)));
  }
  if (Status provided = context.provide(service); !provided) co_return std::unexpected(std::move(provided.error()));
  auto role = std::make_shared<ImageRole>(*helpers, (*saved_changes)->path, service, *runtime);
  // The explicit type provides the role as the interface the spec lists; without it the type would
  // be deduced as ImageRole.
  if (Status provided = context.provide<core::ImageHost>(role); !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }

  core::Unit unit;
  add_media_actions(unit, MediaActionServices{.media = service,
                                              .link = context.link,
                                              .privacy_lock = context.privacy_lock,
                                              .blocking_pool = context.blocking_pool});
  // What deleted chats left is swept beside the rest of the start.
  auto sweep = std::make_shared<StartSweep>();
  // The inner closure holds the service too, so the stores exist for as long as the sweep needs
  // them, whatever happens to the unit.
  unit.hooks.started = [cell = context.core_cell, pool = context.blocking_pool, service, sweep] {
    return sweep->start(cell, pool,
                        [service](core::AppCore& core) { return remove_media_of_gone_chats(core, *service); });
  };
  // Recognitions under way end, their process groups and reader threads
  // with them, before the blocking pool goes; a sweep still running ends first.
  unit.hooks.shutdown = [ocr = service->ocr, sweep]() -> Task<void> {
    co_await sweep->settled();
    if (ocr) co_await ocr->close();
  };
  co_return unit;
}


std::vector<UnitSpec> media_unit_specs() {
  // The three lists repeat the types open_media_unit asks for and provides, so a change to one
  // side belongs in the other as well.
  return {{.name = "media",
           .open = open_media_unit,
           .needs = services<native_helpers_unit::NativeHelpers, saved_changes_unit::SavedChangesFolder, StartFacts, EngineProviderRuntime>(),
           .may_use = services<core::NativeServiceHandler>(),
           .provides = services<MediaService, core::ImageHost>()}};
}

}  // namespace brackmoor::engine::media_unit
