/*
 * Answers the core's requests to the desktop by forwarding them to the services held in one bundle
 * of parts, and dispatches named host actions. An action passes a fixed order of gates
 * (cancellation, refused names, lock actions, the app lock) before a picker, a saved-change action
 * or the native chain gets it. Tool results, usage recordings and environment probes run as jobs
 * on the blocking pool, with their data moved into the job. Features with no service behind them
 * answer with empty results or the unavailable error. Shutdown clears the boot flag first and the
 * session credentials last.
 */
#include "engine/host/host_services.h"

#include "app-core/assets/saved_image_asset.h"
#include "app-core/mutate_providers/provider_records.h"
#include "engine/host/app_lock_operations.h"
#include "engine/host/asset_requests.h"
#include "engine/host/environment_probe.h"
#include "engine/host/image_operations.h"
#include "engine/host/lock_service_actions.h"
#include "engine/host/project_usage_report.h"
#include "engine/host/saved_change_texts.h"
#include "engine/host_requests.h"
#include "engine/window_events.h"
#include "common/async/offload.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "files/saved_changes/saved_image.h"
#include "records/record_stores/record_stores.h"
#include "records/tool_evidence/tool_evidence_store.h"
#include "records/usage_ledger/usage_recording.h"

#include <system_error>

namespace brackmoor::engine::host {

namespace {

Result<bj::value> unavailable() { return std::unexpected(CoreError::invalid(core::kActionUnavailableText)); }

// For actions the host starts itself: no chat, project or access is attached, and the fresh scope
// means that cancelling some request does not cancel them.
HostActionContext bare_context() {
  return HostActionContext{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt,
                           .scope = core::new_cancel_scope()};
}

}  // namespace

// ---------------------------------------------------------------------------
// The desktop's own links.

Task<Result<bj::value>> DesktopBootHandler::run() { co_return co_await notifier_.notify_update_ready(); }

Task<Result<std::optional<bj::value>>> DesktopNativeHandle::start_command() { co_return std::nullopt; }

Task<Result<HostActionOutcome>> DesktopNativeHandle::handle_native_action(std::string method, bj::object,
                                                                          HostActionContext) {
  // The lock names succeed here with no effects, so a lock action that no outer link took is not
  // answered with the refusal below.
  if (method == kLockServicesAction || method == kUnlockServicesAction || method == kHidePrivateSurfacesAction) {
    co_return HostActionOutcome{.value = true, .effects = {}};
  }
  co_return std::unexpected(CoreError::invalid("The native service has no handler for " + method + "."));
}

Task<Result<bj::value>> DesktopNativeHandle::resolve_cloud_attachment(std::string, std::string, std::string,
                                                                      std::string, core::CancelHandle) {
  co_return std::unexpected(CoreError::invalid("Cloud attachment was not resolved by its owner."));
}

Task<void> DesktopNativeHandle::release_chat(std::string) { co_return; }

std::optional<bj::value> DesktopNativeHandle::take_cloud_entry(std::string_view, std::string_view,
                                                               std::string_view) {
  return std::nullopt;
}

Task<void> DesktopNativeHandle::shutdown() { co_return; }

// ---------------------------------------------------------------------------
// HostServices

HostServices::HostServices(HostServicesParts parts) : parts_(std::move(parts)) {}

bool HostServices::app_locked() const { return services::is_app_locked(*parts_.privacy_lock); }

Status HostServices::ensure_unlocked() const {
  auto unlocked = services::ensure_unlocked(*parts_.privacy_lock);
  if (!unlocked) return std::unexpected(CoreError::service(std::move(unlocked.error())));
  return {};
}

// The dispatcher gets a shared pointer to this object and so keeps it alive across its awaits. The
// object must already be owned by a shared_ptr, or shared_from_this throws.
Task<Result<HostActionOutcome>> HostServices::host_action(std::string method, bj::object args,
                                                          HostActionContext context) {
  co_return co_await handle_host_action(shared_from_this(), std::move(method), std::move(args), std::move(context));
}

Task<Result<bj::value>> HostServices::boot_ready() {
  auto booted = co_await parts_.boot_handler->run();
  // A failed boot returns before the flag is set, so the flag stays as it was and the error
  // reaches the caller.
  if (!booted) co_return booted;
  parts_.boot_flag->store(true);
  // The pet windows and the account-limits refresh join here with their services.
  co_return booted;
}

Task<Result<bj::value>> HostServices::app_lock_state() {
  co_return bj::value(co_await host::app_lock_state(*parts_.privacy_lock));
}

AppLockHooks HostServices::lock_hooks() {
  // Works on a copy of the service hooks, so replacing run_native_action leaves the stored ones
  // untouched.
  AppLockHooks hooks = parts_.service_hooks;
  // The chain is held weakly so that hooks kept elsewhere do not prolong its life; once it is
  // gone, the native action does nothing.
  std::weak_ptr<NativeServiceHandler> chain = parts_.chain_head;
  hooks.run_native_action = [chain](std::string action, bj::object args) -> Task<void> {
    auto head = chain.lock();
    if (!head) co_return;
    // The outcome of the call is dropped, so a link's refusal is not reported to the lock
    // operation that ran the hook.
    HostActionContext context = bare_context();
    (void)co_await head->handle_native_action(std::move(action), std::move(args), std::move(context));
  };
  return hooks;
}

Task<Result<bj::value>> HostServices::unlock_app(bj::value password) {
  auto state = co_await host::unlock_app(*parts_.privacy_lock, lock_hooks(), password);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return bj::value(std::move(*state));
}

Task<Result<bj::value>> HostServices::lock_app_now() {
  auto state = co_await host::lock_app_now(*parts_.privacy_lock, lock_hooks());
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return bj::value(std::move(*state));
}

Task<Result<bj::value>> HostServices::configure_app_lock(bj::value args) {
  // Unlike unlocking and locking, this passes no hooks, so the chain is not told of the change
  // through them.
  auto state = co_await host::configure_app_lock(*parts_.privacy_lock, std::move(args));
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return bj::value(std::move(*state));
}

Task<bj::value> HostServices::host_environment() { co_return parts_.environment; }

Task<Result<std::string>> HostServices::resolve_project_directory(std::string path) {
  std::error_code error;
  // Resolves symbolic links and dot segments, and needs the path to exist; a missing one is a
  // storage error. With /a/link leading to /b, the path /a/link/../c becomes /c, not /a/c.
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) co_return std::unexpected(CoreError::storage(error.message()));
  // An existing file gets this far and is refused here. The overload with an error code returns
  // false on failure instead of throwing, so a path that cannot be examined gives the same
  // message.
  if (!std::filesystem::is_directory(canonical, error)) {
    co_return std::unexpected(CoreError::invalid("Choose a project directory."));
  }
  co_return common::text::to_valid_utf8_lossy(canonical.native());
}

Task<Result<std::string>> HostServices::prepare_avatar(std::string data_url) {
  if (!parts_.native_helpers) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  // A new scope is used, so no request's cancellation reaches this helper; the picker's variant
  // takes the picking request's scope instead.
  co_return co_await prepare_profile_picture(parts_.native_helpers, std::move(data_url), core::new_cancel_scope());
}

bool HostServices::credential_available(const core::CredentialRecord& record) {
  return services::has_credential(*parts_.credentials, {record.owner, record.encrypted_key});
}

std::string HostServices::key_storage_label() {
  const auto& key = parts_.credentials->credential_key();
  // A key object that exists but holds no key counts as session only, the same as having none.
  return key && key->is_present() ? kProtectedKeyLabel : kSessionOnlyKeyLabel;
}

Task<Result<std::optional<std::string>>> HostServices::store_credential(std::string owner,
                                                                        std::optional<std::string> secret) {
  // The view points into secret, so the wipe below must come after the credential has been stored.
  // An absent secret stays an absent view, which is distinct from an empty string.
  std::optional<std::string_view> given;
  if (secret) given = *secret;
  auto stored = services::protect_credential(*parts_.credentials, owner, given);
  // Wipes this coroutine's own copy of the secret whether or not storing returned an error; a copy
  // kept by the caller is not reached.
  if (secret) common::crypto::wipe_string(*secret);
  // The account-limits refresh joins here with its service.
  co_return stored;
}

void HostServices::forget_credential(std::string_view owner) {
  services::forget_session_credential(*parts_.credentials, owner);
}

bool HostServices::provider_key_available(const bj::object& provider) {
  // A value that does not read as a provider record counts as having no key, not as an error.
  auto record = core::provider_from_value(bj::value(provider));
  if (!record) return false;
  const services::CredentialRecord management_key{core::management_key_credential_name(record->id),
                                                  core::encrypted_management_key_of(*record)};
  return services::has_credential(*parts_.credentials, management_key);
}

Status HostServices::store_change_texts(bj::value& change) {
  return host::store_change_texts(parts_.saved_changes_dir, change);
}

std::string HostServices::save_inline_image(std::string_view text) { return std::string(text); }

Status HostServices::activity_detail_preview(bj::value& activity) {
  return host::activity_detail_preview(parts_.saved_changes_dir, activity);
}

Result<std::string> HostServices::resolve_saved_image(std::string_view image) {
  // Text without the saved-image prefix comes back unchanged, without a read of the saved changes
  // directory.
  if (!image.starts_with(files::kSavedImagePrefix)) return std::string(image);
  auto asset = core::read_saved_image_asset(parts_.saved_changes_dir, image);
  if (!asset) return std::unexpected(std::move(asset.error()));
  // With mime image/png and data AAAA the result is data:image/png;base64,AAAA. The data is
  // appended as it is, so it must already be base64, and both fields must be present as strings or
  // the access throws.
  std::string url = "data:";
  url += asset->at("mime").as_string();
  url += ";base64,";
  url += asset->at("data").as_string();
  return url;
}

// No cloud edits are kept by this host, so no change belongs to one.
std::optional<std::string> HostServices::cloud_edit_id_for_change(std::string_view, std::string_view,
                                                                  std::string_view) {
  return std::nullopt;
}

Task<Result<bj::value>> HostServices::store_tool_result(std::string chat_id, std::string tool_name, bj::value result) {
  if (!parts_.record_stores) co_return unavailable();
  // The job copies this shared pointer, so the store lives until the job is done even if the host
  // goes away first.
  auto store = parts_.record_stores->tool_evidence;
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  auto write = [store, chat_id = std::move(chat_id), tool_name = std::move(tool_name),
                result = std::move(result)]() -> std::expected<bj::value, std::string> {
    // Runs on a pool thread, so it uses what the closure owns and nothing of the host object. Its
    // error text is carried back and becomes a storage error after the await.
    auto summary = records::write_tool_evidence(*store, chat_id, tool_name, result);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return bj::value(summary->to_json());
  };
  auto written = co_await common::async::offload(*parts_.blocking_pool, std::move(write));
  if (!written) co_return std::unexpected(CoreError::storage(std::move(written.error())));
  co_return std::move(*written);
}

namespace {

/// "offset" or "limit" of a page request: only a JSON integer within 64 bits
/// counts; a fraction, an exponent, a larger number or another kind does not.
std::optional<std::int64_t> page_argument(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (value == nullptr) return std::nullopt;
  // Boost.JSON parses a whole number above 9223372036854775807 as unsigned or as a double, so it
  // fails this test and counts as absent.
  if (value->is_int64()) return value->get_int64();
  return std::nullopt;
}

}  // namespace

Task<Result<bj::value>> HostServices::read_tool_result(std::string result_id, std::string chat_id, bj::object args) {
  if (!parts_.record_stores) co_return unavailable();
  auto store = parts_.record_stores->tool_evidence;
  // Page arguments that do not count are dropped, not refused: offset 40 with limit 2.5 goes to
  // the store as offset 40 and no limit.
  const auto offset = page_argument(args, "offset");
  const auto limit = page_argument(args, "limit");
  auto read_page = [store, result_id = std::move(result_id), chat_id = std::move(chat_id), offset,
                    limit]() -> std::expected<bj::value, std::string> {
    auto read = records::read_tool_evidence(*store, result_id, chat_id, offset, limit);
    if (!read) return std::unexpected(std::move(read.error()));
    return bj::value(read->to_json());
  };
  auto page = co_await common::async::offload(*parts_.blocking_pool, std::move(read_page));
  if (!page) co_return std::unexpected(CoreError::storage(std::move(page.error())));
  co_return std::move(*page);
}

Task<Result<std::optional<bj::value>>> HostServices::record_usage(bj::object report) {
  if (!parts_.record_stores) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  auto ledger = parts_.record_stores->usage_ledger;
  auto record = [ledger, report = bj::value(std::move(report))] {
    return records::record_usage_report(*ledger, report);
  };
  auto recorded = co_await common::async::offload(*parts_.blocking_pool, std::move(record));
  if (!recorded) co_return std::unexpected(CoreError::storage(std::move(recorded.error())));
  co_return bj::value(std::move(*recorded));
}

// Called synchronously by the core after each recording and for the
// "usage-summary" request, so the ledger is read here on the caller's
// thread: its lock is held only by short recordings and its reads are a few
// grouped queries.
Result<bj::value> HostServices::project_usage_summaries(const std::vector<core::Project>& projects) {
  // The ledger pointer is tested as well as the stores, because it is dereferenced right here and
  // not inside a pool job.
  if (!parts_.record_stores || !parts_.record_stores->usage_ledger) return unavailable();
  return project_usage_report(*parts_.record_stores->usage_ledger, projects);
}

void HostServices::index_chat(const core::Chat&) {}

void HostServices::unindex_chat(std::string_view) {}

Result<bj::value> HostServices::search_chat(std::string_view, std::string_view, std::size_t, std::size_t,
                                            const std::vector<std::string>&) {
  return unavailable();
}

Result<bj::value> HostServices::chat_memory_search(const std::vector<core::Chat>&, std::string_view, std::size_t,
                                                   std::size_t) {
  return unavailable();
}

// No project memory store is kept yet: a listing finds no records, and the
// other operations are unavailable.
Result<bj::value> HostServices::project_memory_operation(std::string_view operation, std::string_view,
                                                         std::string_view, const std::vector<core::Chat>&,
                                                         const bj::object&) {
  // Checked before the operation is looked at, so while the app is locked even the empty listing
  // is refused.
  if (auto unlocked = ensure_unlocked(); !unlocked) return std::unexpected(std::move(unlocked.error()));
  if (operation != "list") return unavailable();
  return bj::value(bj::object{{"records", bj::array()}, {"total", 0}});
}

// The probe reads the file system, so it runs on the blocking pool.
Task<bj::object> HostServices::probe_environment(core::ProjectRef project, bj::value operation) {
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  auto probe = [project = std::move(project), operation = std::move(operation)] {
    // The variables are fetched when the job runs, not when the request arrives; the project and
    // the operation travel in the closure.
    return host::probe_environment(project, operation, current_probe_variables());
  };
  co_return co_await common::async::offload(*parts_.blocking_pool, std::move(probe));
}

Task<Result<bj::value>> HostServices::attachment_record(std::string, std::string, core::CancelHandle) {
  co_return unavailable();
}

Task<Result<bj::value>> HostServices::describe_chat_image(std::string, std::string, bj::value, core::CancelHandle,
                                                          std::shared_ptr<core::TurnEventSink>) {
  co_return unavailable();
}

Task<Result<bj::value>> HostServices::import_chat_image(std::string, std::string, std::string, std::string) {
  co_return unavailable();
}

Task<void> HostServices::stop_command_jobs(std::string) { co_return; }

bool HostServices::command_jobs_running(std::optional<std::string>) { return false; }

Task<void> HostServices::release_chat(std::string chat_id) {
  // The chain head must be set: it is dereferenced without a test here and in the other forwarding
  // methods, whereas the native helpers and the record stores may be absent.
  co_await parts_.chain_head->release_chat(std::move(chat_id));
}

std::optional<bj::value> HostServices::take_cloud_entry(std::string_view first, std::string_view second,
                                                        std::string_view third) {
  return parts_.chain_head->take_cloud_entry(first, second, third);
}

std::optional<bj::value> HostServices::provider_account_limits(std::string_view) { return std::nullopt; }

Task<void> HostServices::refresh_provider_account_limits(std::string) { co_return; }

Task<Status> HostServices::checkpoint_local_history(core::ProjectRef, std::string, std::string) {
  // No project is kept in local history by this engine, so a checkpoint
  // has nothing to record.
  co_return Status{};
}

Task<void> HostServices::shutdown() {
  // The flag falls before the first await, so it no longer says booted while the helpers, the
  // chain and the stores are being taken down.
  parts_.boot_flag->store(false);
  if (parts_.native_helpers) parts_.native_helpers->close();
  // Awaited here, so the chain has finished its own shutdown before the record stores start to
  // close.
  co_await parts_.chain_head->shutdown();
  // Ledger, chat search, project work, each checkpointed; the first failure
  // leaves the rest open and is not reported.
  if (auto stores = parts_.record_stores) {
    // The closure holds the stores, so they live until closing is done, and the await below keeps
    // shutdown from finishing earlier.
    auto close = [stores] { (void)records::close_record_stores(*stores); };
    co_await common::async::offload(*parts_.blocking_pool, std::move(close));
  }
  services::clear_session_credentials(*parts_.credentials);
}

Task<Result<std::optional<bj::value>>> HostServices::start_command() {
  co_return co_await parts_.chain_head->start_command();
}

Task<std::pair<bj::value, bool>> HostServices::host_lock_state() {
  bj::object state = co_await host::app_lock_state(*parts_.privacy_lock);
  bj::value value(std::move(state));
  // The flag is derived from the very state returned beside it, so the pair cannot disagree, as
  // two separate queries could if the lock changed in between.
  const bool engaged = core::reports_locked(value);
  co_return std::pair{std::move(value), engaged};
}

Task<bj::object> HostServices::serve_asset_request(bj::object request) {
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  std::function<bool()> locked = [lock = parts_.privacy_lock] { return services::is_app_locked(*lock); };
  // The lock is passed as a question, not as an answer taken now, so the handler can ask it at any
  // point of its work and see a lock engaged meanwhile. The closure shares ownership of the lock.
  co_return co_await handle_asset_request(request, std::move(locked), parts_.saved_changes_dir, *parts_.blocking_pool);
}

SavedChangeServices HostServices::saved_change_services() const {
  return SavedChangeServices{.core_cell = parts_.core_cell,
                             .data_dir = parts_.data_dir,
                             .store = parts_.saved_changes_dir,
                             .blocking_pool = parts_.blocking_pool};
}

namespace {

/// The pickers' picture preparation, its own coroutine so that it keeps its
/// arguments itself rather than in the caller's closure.
Task<Result<std::string>> prepare_picked_avatar(NativeHelpersHandle helpers, std::string data_url,
                                                core::CancelHandle scope) {
  // An absent helper is reported when a picture is to be prepared, not when the picker services
  // are built.
  if (!helpers) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  co_return co_await prepare_profile_picture(std::move(helpers), std::move(data_url), std::move(scope));
}

}  // namespace

PickerServices HostServices::picker_services() {
  PickerServices services{.link = parts_.link, .privacy_lock = parts_.privacy_lock,
                          .blocking_pool = parts_.blocking_pool, .prepare_profile_picture = {}};
  // The picture is prepared under the picking request's scope, so stopping
  // or locking ends the helper too.
  services.prepare_profile_picture = [helpers = parts_.native_helpers](std::string data_url,
                                                                         core::CancelHandle scope) {
    // The closure is a plain function that passes a copy of the helper handle to the coroutine, so
    // it may be destroyed while the preparation is still running.
    return prepare_picked_avatar(helpers, std::move(data_url), std::move(scope));
  };
  return services;
}

// ---------------------------------------------------------------------------
// The host action dispatcher

Task<Result<HostActionOutcome>> handle_host_action(std::shared_ptr<HostServices> host, std::string method,
                                                   bj::object args, HostActionContext context) {
  // Comes first, so that a request already cancelled causes no lock change and opens no picker.
  if (auto live = core::ensure_not_cancelled(context.scope); !live) co_return std::unexpected(std::move(live.error()));
  // The bare seven-character prefix "remote-" is refused too, while "remote" with its six goes on
  // to the checks below.
  if (method.size() >= 7 && method.starts_with("remote-")) {
    co_return std::unexpected(CoreError::invalid("Local access is unavailable."));
  }
  // Refused ahead of the lock check, so these names get the same answer whether the app is locked
  // or not.
  if (method == "history-operation" || method == "history-configure" || method == "core:account-refresh-all") {
    co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  }
  // The lock actions stand before the unlock check because they must also work while the app is
  // locked; after it they would be refused.
  if (method == kLockServicesAction) {
    co_return co_await lock_services_action(host->lock_hooks(), host->chain(), std::move(args), std::move(context));
  }
  if (method == kHidePrivateSurfacesAction) {
    co_return co_await hide_private_surfaces_action(host->lock_hooks(), host->link(), host->chain(), std::move(args),
                                                    std::move(context));
  }
  if (method == kPetClearMissingChatAction) co_return pet_clear_missing_chat_action(host->lock_hooks());
  // From here on the app must be unlocked. The unlock action's name is not compared above, so a
  // request bearing it is refused while locked; the lock hooks call the chain directly and do not
  // meet this check.
  if (auto unlocked = host->ensure_unlocked(); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (method == "pick-directory") co_return co_await pick_directory_action(host->picker_services(), std::move(context));
  if (method == "pick-avatar") co_return co_await pick_avatar_action(host->picker_services(), std::move(context));
  if (method == "pick-markdown") co_return co_await pick_markdown_action(host->picker_services(), std::move(context));
  if (method == "host-info") {
    HostActionOutcome outcome;
    outcome.value = co_await host->host_environment();
    co_return outcome;
  }
  if (method == "activity-detail") {
    co_return co_await activity_detail_action(host->saved_change_services(), std::move(args), std::move(context));
  }
  if (method == "change-preview") {
    co_return co_await change_preview_action(host->saved_change_services(), std::move(args), std::move(context));
  }
  if (method == "restore-change") {
    co_return co_await restore_change_action(host->saved_change_services(), std::move(args), std::move(context));
  }
  // A name not matched above goes to the head of the chain, and one that is passed inward to the
  // desktop link meets its refusal. The method can be moved now because no comparison follows.
  co_return co_await host->chain()->handle_native_action(std::move(method), std::move(args), std::move(context));
}

}  // namespace brackmoor::engine::host
