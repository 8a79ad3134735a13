/*
 * Builds the cloud storage unit around one shared CloudUnit: host methods, lifecycle hooks and a
 * link in the chain of native service handlers. Host calls and the core's attachment reads meet in
 * the layer's run_cloud_request, while the service context reaches the core, the attachment
 * records and the file dialog through callbacks set when the unit opens. The start opens the
 * storage in a detached task; the chain link's start command waits for that task before it
 * refreshes the sidebar's summary, and the shutdown cancels and awaits it before stopping the
 * layer. Warnings raised before the main window exists wait in the unit.
 */
#include "engine/cloud/cloud_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/page_events.h"
#include "app-core/core/readers.h"
#include "app-core/core/requests.h"
#include "app-core/core/saving.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/connection_handlers.h"
#include "cloud/sftp/ssh_session.h"
#include "cloud/store/connection_checks.h"
#include "cloud/store/connection_views.h"
#include "common/errors/internal_failure.h"
#include "common/text/text.h"
#include "engine/host/desktop_chain.h"
#include "engine/link/host_requests.h"
#include "engine/link/window_events.h"
#include "engine/native_helpers/legacy_key.h"
#include "engine/saved_changes/saved_change_unit.h"
#include "engine/unit/unit_methods.h"
#include "engine/unit/unit_spec.h"
#include "media/attachments/text_attachments.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::engine::cloud_unit {

namespace {

constexpr const char* kAttentionPrefix = "Cloud storage needs attention: ";

/// The unit's step around every host method: the operation runs in the
/// cloud layer with the project the caller had in view.
Task<Result<core::HostActionOutcome>> cloud_host_action(std::shared_ptr<CloudUnit> unit,
                                                        const cloud::CloudOperation* operation, bj::object args,
                                                        core::HostActionContext context) {
  // Left empty when the caller had no project in view, so the layer receives "none" and not a
  // project with blank fields.
  std::optional<cloud::ExpectedProject> expected;
  if (context.project) {
    expected = cloud::ExpectedProject{
        .id = context.project->id, .name = context.project->name, .folder = context.project->root};
  }
  // `operation` is dereferenced here, after the row was built, so it has to point at an entry that
  // outlives the unit's rows.
  co_return co_await reply_outcome(
      unit->layer->run_cloud_request(*operation, std::move(args), context.chat_id, std::move(expected), context.scope));
}

// Tells the main window that the cloud storage needs attention, once the
// shell has created it (a warning of the start may come before); a failure
// to send it is of no consequence.
void warn_main_window(CloudUnit& unit, const common::CoreError& error) {
  if (!unit.link) return;
  bj::value event(
      bj::object{{"type", core::page_event("service-warning")}, {"message", kAttentionPrefix + error.display()}});
  // Held weakly because the callback below may be registered on a token that belongs to the link
  // itself; a strong pointer there would let the link keep itself alive until the window came.
  std::weak_ptr<DesktopLink> link = unit.link;
  auto send = [link, event = std::move(event)] {
    if (const auto held = link.lock()) (void)emit_window_event(*held, "main", kPageEventChannel, event, false);
  };
  // A cancelled main_window_created means the window exists, so the event goes out at once and
  // nothing is queued.
  if (unit.link->main_window_created.is_cancelled()) {
    send();
    return;
  }
  const auto waiting = unit.waiting_warnings.lock();
  // The registration is kept in the unit so the warning stays pending; clearing the list at
  // shutdown withdraws it.
  waiting->push_back(unit.link->main_window_created.on_cancel(std::move(send)));
}

// Reads the saved connections and hands the core a fresh summary of them. Each failed step returns
// before the store, so the previous summary then stays in place. The caller must keep `unit` alive
// until the task ends, since it is taken by reference.
Task<Status> rewrite_provider_summary(const std::shared_ptr<CloudUnit>& unit) {
  const auto& context = unit->layer->context();
  // The fresh token is one nobody cancels: this work belongs to no caller, so only the context's
  // own state can refuse it.
  if (auto open = context->ensure_request_open(common::async::CancellationToken()); !open) co_return open;
  auto storage = co_await context->cloud_storage(common::async::CancellationToken());
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  // The storage opening may have suspended for a while, so the context is asked again before its
  // result is used.
  if (auto open = context->ensure_request_open(common::async::CancellationToken()); !open) co_return open;
  const auto& key = context->engine().credential_key;
  // Without a usable credential key the task ends as a success and the stored summary is left
  // alone.
  if (!key || !key->is_present()) co_return Status{};
  auto core = core::application_core(unit->core_cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  // The lock is checked again right before the connections are read, since the app may have been
  // locked during the opening.
  if (auto unlocked = cloud::check_cloud_unlocked([context] { return context->app_locked(); }); !unlocked) {
    co_return std::unexpected(cloud::cloud_error_text(unlocked.error()));
  }
  auto connections = co_await cloud::load_cloud_connections((*storage)->connections());
  if (!connections) co_return std::unexpected(cloud::cloud_error_text(connections.error()));
  bj::array summary = cloud::cloud_provider_summary(*connections);
  // The last gate before the core: a summary that fails it is reported as an error and not stored.
  if (!cloud::valid_cloud_provider_summary(summary)) {
    co_return std::unexpected(common::CoreError::invalid("Invalid cloud provider summary."));
  }
  auto stored = co_await core::store_cloud_provider_summary(std::move(*core), bj::value(std::move(summary)));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return Status{};
}

// The sidebar's summary of the saved connections after a save or removal
// (the core's own task: a withdrawn request still gets it written).
Task<Status> save_summary_for_change(std::weak_ptr<core::CoreHandleCell> cell, bj::array summary) {
  // The cell and the summary are parameters by value because the callback that starts this
  // coroutine returns its task at once; references to the callback's own arguments would not
  // survive until it runs.
  auto core = core::application_core(cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto stored = co_await core::store_cloud_provider_summary(std::move(*core), bj::value(std::move(summary)));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return Status{};
}

// The front-end state as the core's "state" answers it.
Task<Result<bj::value>> front_end_state_of(std::weak_ptr<core::CoreHandleCell> cell) {
  auto core = core::application_core(cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  auto state = co_await core::run_core_command(std::move(*core), "state", bj::object());
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return common::json::outgoing_tree(std::move(*state));
}

// The workspace saved once cloud files were staged into the chat.
Task<Status> save_after_stage_of(std::weak_ptr<core::CoreHandleCell> cell, std::string chat_id) {
  auto core = core::application_core(cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  co_return co_await core::save_chat_after_cloud_stage(std::move(*core), std::move(chat_id));
}

// Rewrites the sidebar's summary of the saved connections; it never fails:
// a failure reaches the main window as a warning.
Task<void> refresh_cloud_provider_summary(std::shared_ptr<CloudUnit> unit) {
  if (unit->layer->context()->app_locked()) co_return;
  // Kept only if the rewrite throws before it can assign a result, so the warning below still has
  // an error to show.
  Status refreshed = std::unexpected(common::CoreError::storage("The save worker stopped."));
  try {
    refreshed = co_await rewrite_provider_summary(unit);
  } catch (const boost::system::system_error&) {
    // A system_error is how Asio surfaces a cancelled operation; it leaves this function so the
    // coroutine unwinds, and other exceptions are reported and turned into the warning.
    throw;
  } catch (...) {
    common::report_exception(std::current_exception());
  }
  if (!refreshed) warn_main_window(*unit, refreshed.error());
}

// Cancels its token when it goes: the opening has ended, however.
struct EndedSignal {
  common::async::CancellationToken ended;
  ~EndedSignal() { ended.cancel(); }
};

// The start's opening of the cloud storage: its failure is shown once, and
// never fails the start. The engine's end cancels it and waits for it.
Task<void> open_at_start(std::shared_ptr<CloudUnit> unit, common::async::CancellationToken scope,
                         common::async::CancellationToken ended) {
  // Placed ahead of the lock check so that every way out of this function cancels the token. Both
  // the shutdown hook and refresh_after_start wait on it.
  const EndedSignal signal{std::move(ended)};
  // A start behind the app lock opens nothing: the first cloud call after
  // the unlock does, and being locked is nothing to attend to.
  if (unit->layer->context()->app_locked()) co_return;
  auto opened = co_await unit->layer->context()->cloud_storage(scope);
  // A cancelled scope means the shutdown interrupted the opening, which is no trouble to report.
  if (!opened && !scope.is_cancelled()) warn_main_window(*unit, opened.error());
}

// The path's components: "." and empty ones (repeated or trailing
// separators) are no components.
std::vector<std::string_view> path_components(std::string_view path) {
  // The result holds views into `path`, so the text behind it must outlive them. "/work//a/./b/"
  // gives "work", "a", "b"; ".." is kept as an ordinary component.
  std::vector<std::string_view> components;
  while (!path.empty()) {
    const auto end = path.find('/');
    const std::string_view component = path.substr(0, end);
    if (!component.empty() && component != ".") components.push_back(component);
    // Leaves before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last component forever.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return components;
}

// The path below `folder` when it lies inside it, component by component;
// the whole path otherwise.
std::string path_below(std::string_view folder, std::string_view path) {
  // Splitting drops the leading separator, so "/work" and "work" would yield the same components;
  // comparing the first character here keeps an absolute and a relative path apart. An empty
  // folder contains nothing.
  if (folder.empty() || folder.starts_with('/') != path.starts_with('/')) return std::string(path);
  const auto outer = path_components(folder);
  const auto inner = path_components(path);
  // The size test comes first because std::equal reads as many components from `inner` as `outer`
  // has. Folder "/work/app" does not match "/work/app2/x", since "app" and "app2" are compared
  // whole.
  if (inner.size() < outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) {
    return std::string(path);
  }
  // For folder "/work/app" and path "/work/app/src//main.c" this joins "src" and "main.c" to
  // "src/main.c". The folder itself gives an empty string.
  std::string below;
  for (auto at = inner.begin() + static_cast<std::ptrdiff_t>(outer.size()); at != inner.end(); ++at) {
    if (!below.empty()) below += '/';
    below += *at;
  }
  return below;
}

// The sidebar's summary once the start has opened the cloud storage. A
// storage that did not open was named to the main window by the start
// already; the refresh would only name it again.
Task<void> refresh_after_start(std::shared_ptr<CloudUnit> unit) {
  // The token is missing when the started hook never spawned an opening; there is nothing to wait
  // for then.
  if (unit->start_ended) co_await unit->start_ended->wait();
  const auto& context = unit->layer->context();
  // The wait also ends when the shutdown cancels the opening, so closing is checked before any new
  // work begins.
  if (context->closing() || !context->opened_storage()) co_return;
  co_await refresh_cloud_provider_summary(std::move(unit));
}

// Wraps the next handler in the chain. With a layer it answers cloud attachments and cloud entries
// itself; without one, those calls go to the inner handler like the others.
class CloudServiceLink final : public core::NativeServiceHandler {
 public:
  CloudServiceLink(std::shared_ptr<CloudUnit> unit, std::shared_ptr<core::NativeServiceHandler> inner)
      : unit_(std::move(unit)), inner_(std::move(inner)) {}

  Task<Result<std::optional<bj::value>>> start_command() override {
    // The inner handler answers first, and a failed answer skips the refresh. A successful one is
    // returned after the storage opening has ended and the summary was refreshed, so a slow
    // opening delays this reply.
    auto answered = co_await inner_->start_command();
    if (answered && unit_->layer) co_await refresh_after_start(unit_);
    co_return answered;
  }

  Task<Result<core::HostActionOutcome>> handle_native_action(std::string method, bj::object args,
                                                             core::HostActionContext context) override {
    return inner_->handle_native_action(std::move(method), std::move(args), std::move(context));
  }

  Task<Result<bj::value>> resolve_cloud_attachment(std::string chat_id, std::string attachment_id, std::string provider,
                                                   std::string path, core::CancelHandle scope) override {
    if (!unit_->layer) {
      co_return co_await inner_->resolve_cloud_attachment(std::move(chat_id), std::move(attachment_id),
                                                          std::move(provider), std::move(path), std::move(scope));
    }
    bj::object arguments{{"id", attachment_id}};
    // The read is asked for by attachment id and chat; `provider` and `path` serve just the inner
    // handler. No expected project is passed, as the core's call names none.
    co_return co_await unit_->layer->run_cloud_request(cloud::cloud_read_operation(), std::move(arguments),
                                                       std::move(chat_id), std::nullopt, std::move(scope));
  }

  Task<void> release_chat(std::string chat_id) override { return inner_->release_chat(std::move(chat_id)); }

  std::optional<bj::value> take_cloud_entry(std::string_view chat_id, std::string_view folder,
                                            std::string_view path) override {
    if (!unit_->layer) return inner_->take_cloud_entry(chat_id, folder, path);
    auto link = find_working_copy_link(*unit_->layer->context(), chat_id, folder, path);
    // With a layer present, finding no link is the final answer; the inner handler is not asked as
    // a second source.
    if (!link) return std::nullopt;
    return bj::value(bj::string(*link));
  }

  // Passes straight on because the cloud work is stopped by the unit's own shutdown hook, not by
  // this link.
  Task<void> shutdown() override { return inner_->shutdown(); }

 private:
  std::shared_ptr<CloudUnit> unit_;
  std::shared_ptr<core::NativeServiceHandler> inner_;
};

}  // namespace

// Shared by the chain link and the saved changes binding, so both name a working copy by the same
// chat, folder and path below it. While the app is locked the answer is the same as for a file
// with no link.
std::optional<std::string> find_working_copy_link(const cloud::CloudServiceContext& context, std::string_view chat_id,
                                                  std::string_view folder, std::string_view path) {
  if (context.app_locked()) return std::nullopt;
  std::string below = common::text::to_valid_utf8_lossy(path_below(folder, path));
  // Done after the folder is cut off, since the split knows only "/": folder "/p" and path
  // "/p/docs\a.txt" leave "docs\a.txt", which is looked up as "docs/a.txt".
  std::replace(below.begin(), below.end(), '\\', '/');
  return context.find_working_copy({std::string(chat_id), std::string(folder), std::move(below)});
}

std::shared_ptr<core::NativeServiceHandler> cloud_chain_link(std::shared_ptr<CloudUnit> unit,
                                                             std::shared_ptr<core::NativeServiceHandler> inner) {
  return std::make_shared<CloudServiceLink>(std::move(unit), std::move(inner));
}

core::Unit make_cloud_unit(std::shared_ptr<CloudUnit> unit) {
  core::Unit core_unit;
  // Each row points at the cloud layer's own operation, which the layer
  // serves once its common checks are passed.
  using Operation = const cloud::CloudOperation*;
  std::vector<UnitMethod<Operation>> methods;
  // The rows follow the cloud layer's list, so an operation added there becomes a host method
  // without a change here.
  for (const Operation operation : cloud::desktop_cloud_operations()) {
    methods.push_back({.name = cloud::cloud_operation_name(*operation), .handler = operation});
  }
  add_unit_methods<Operation>(core_unit, methods,
                              [unit](Operation operation, bj::object args, core::HostActionContext context) {
                                return cloud_host_action(unit, operation, std::move(args), std::move(context));
                              });
  // Returns once the opening is spawned, so neither a slow nor a failing storage holds the start
  // back.
  core_unit.hooks.started = [unit]() -> Task<Status> {
    if (!unit->layer) co_return Status{};
    const auto here = co_await boost::asio::this_coro::executor;
    // Has to precede the spawn, which copies the token. Its presence also tells the shutdown and
    // the start command that an opening was begun.
    unit->start_ended.emplace();
    boost::asio::co_spawn(here, open_at_start(unit, unit->start_scope, *unit->start_ended), boost::asio::detached);
    co_return Status{};
  };
  // The lock waits for the layer's stop, which withdraws the pending requests, and reports success
  // in either case.
  core_unit.hooks.lock = [unit]() -> Task<Status> {
    if (unit->layer) co_await unit->layer->stop_cloud_work();
    co_return Status{};
  };
  // A call with `unlocked` false changes nothing; a true one rewrites the summary, as a start
  // behind the lock had to skip it.
  core_unit.hooks.unlock = [unit](bool unlocked) -> Task<void> {
    if (unit->layer && unlocked) co_await refresh_cloud_provider_summary(unit);
  };
  core_unit.hooks.shutdown = [unit]() -> Task<void> {
    if (!unit->layer) co_return;
    // Closing is marked first so that work resumed by the cancellation below, such as
    // refresh_after_start, sees it and ends. The layer is stopped after the opening has finished
    // with the context.
    unit->layer->context()->begin_closing();
    unit->start_scope.cancel();
    if (unit->start_ended) co_await unit->start_ended->wait();
    co_await unit->layer->stop_cloud_work();
    // Warnings still waiting for a main window that never came go unsaid.
    unit->waiting_warnings.lock()->clear();
  };
  return core_unit;
}

// Both services are required even when only the rows are wanted. In that mode the unit stays
// without a layer, and its hooks return at once.
Task<Result<core::Unit>> open_cloud_unit(const UnitContext& context) {
  auto helpers = context.need<native_helpers_unit::NativeHelpers>();
  if (!helpers) co_return std::unexpected(std::move(helpers.error()));
  auto cloud_edits = context.need<saved_changes_unit::CloudEditsReach>();
  if (!cloud_edits) co_return std::unexpected(std::move(cloud_edits.error()));
  auto unit = std::make_shared<CloudUnit>();
  if (!context.rows_only) {
    // The SSH library starts once, before any SFTP connection is tried.
    cloud::sftp::ensure_ssh_library();
    unit->link = context.link;
    unit->core_cell = context.core_cell;
    // The callbacks hold the cell weakly and look the core up at each call, so the service does
    // not keep it alive and refuses with the core's error once it is gone.
    std::weak_ptr<core::CoreHandleCell> cell = context.core_cell;
    cloud::CloudServiceContext::Engine engine;
    engine.app_locked = context.app_lock_probe();
    engine.chat_project_scope = [cell](const std::string& chat_id) -> Result<cloud::ChatProjectScope> {
      auto core = core::application_core(cell);
      if (!core) return std::unexpected(std::move(core.error()));
      auto info = core::chat_project_info(**core, chat_id);
      if (!info) return std::unexpected(std::move(info.error()));
      return cloud::ChatProjectScope{.project_id = std::move(info->project_id),
                                     .project_name = std::move(info->project_name),
                                     .project_folder = std::move(info->working_root),
                                     .access = std::move(info->access)};
    };
    engine.chat_running = [cell](const std::string& chat_id) -> Result<bool> {
      auto core = core::application_core(cell);
      if (!core) return std::unexpected(std::move(core.error()));
      return core::is_chat_running(**core, chat_id);
    };
    engine.credential_key = context.credentials ? context.credentials->credential_key() : nullptr;
    engine.legacy_key = native_helpers_unit::legacy_key_source(*helpers);
    engine.core_available = [cell] { return core::application_core(cell).has_value(); };
    engine.save_provider_summary = [cell](bj::array summary) {
      return save_summary_for_change(cell, std::move(summary));
    };
    engine.front_end_state = [cell] { return front_end_state_of(cell); };
    // The folder is copied into the callback because `context` is a reference that need not
    // outlive this opening. Reading, writing and removing use the same "files" folder, so they act
    // on the same records.
    engine.read_attachment_record = [folder = context.data_dir / "files"](
                                        const std::string& id, const std::string& chat_id,
                                        const common::async::CancellationToken& scope) {
      return media::read_attachment_record(folder, id, chat_id, scope);
    };
    engine.write_attachment_record = [folder = context.data_dir / "files"](const std::string& id,
                                                                           std::string_view text) {
      return media::write_attachment_record(folder, id, text);
    };
    engine.remove_attachment_record = [folder = context.data_dir / "files"](const std::string& id) {
      return media::remove_attachment_record(folder, id);
    };
    engine.save_after_stage = [cell](std::string chat_id) { return save_after_stage_of(cell, std::move(chat_id)); };
    engine.open_file_dialog = [link = context.link](bj::object args, common::async::CancellationToken scope) {
      return send_host_request(link, "dialog-open", bj::value(std::move(args)), std::move(scope));
    };
    auto service = std::make_shared<cloud::CloudServiceContext>(context.data_dir, *context.blocking_pool,
                                                                std::move(engine), cloud::open_cloud_storage);
    unit->layer = std::make_shared<CloudLayer>(std::move(service), co_await boost::asio::this_coro::executor);
    // A change the model makes to a working copy is known as its cloud edit.
    (*cloud_edits)->bind([context = std::weak_ptr(unit->layer->context())](
                             std::string_view chat_id, std::string_view folder,
                             std::string_view path) -> std::optional<std::string> {
      const auto held = context.lock();
      if (!held) return std::nullopt;
      return find_working_copy_link(*held, chat_id, folder, path);
    });
  }
  // Stays null when only the rows are wanted, and is provided all the same, so the service the
  // spec announces is handed over in both modes.
  std::shared_ptr<host_unit::CloudChainLink> chain_link;
  if (!context.rows_only) {
    chain_link = std::make_shared<host_unit::CloudChainLink>();
    // The chain passes in the handler below and gets back the cloud link around it; the copy of
    // `unit` held here keeps the layer alive for that link.
    chain_link->over = [unit](std::shared_ptr<core::NativeServiceHandler> inner) {
      return cloud_chain_link(unit, std::move(inner));
    };
  }
  if (auto provided = context.provide(std::move(chain_link)); !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }
  co_return make_cloud_unit(std::move(unit));
}


// The needs and provides listed here mirror the need and provide calls in open_cloud_unit, so the
// two are to be changed together.
std::vector<UnitSpec> cloud_unit_specs() {
  return {{.name = "cloud storage",
           .open = open_cloud_unit,
           .needs = services<native_helpers_unit::NativeHelpers, saved_changes_unit::CloudEditsReach>(),
           .provides = services<host_unit::CloudChainLink>(),
           // The update service, the chain's outermost link, stops before the links under it.
           .closes_after = {"update"}}};
}

}  // namespace brackmoor::engine::cloud_unit
