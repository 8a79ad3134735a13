/*
 * Answers the host calls the core makes during a test, either from a hook the test installed or
 * with a fixed reply. Calls that are logged are mostly noted before their hook is looked up, so
 * one shared log gives the order across roles even for a refused call; a few operations write no
 * entry, or write one only when their hook is set. Where no hook or plain reply exists, a helper
 * records a test failure and still returns a value, so the caller can run on to its end. The host
 * object ties this together by registering its member fakes under their role interfaces and
 * handing out the registry.
 */
#include "app-core/core/tests/support/fake_host.h"

#include <gtest/gtest.h>

namespace brackmoor::core::testing {

namespace {

/// Fails the test for an operation it did not set up; the refusal to answer with.
template <class T>
std::expected<T, CoreError> unexpected_operation(const char* name) {
  // ADD_FAILURE is non-fatal: it marks the test failed and execution continues, which is why a
  // value must still be returned. It also works inside coroutines, where a fatal assertion's plain
  // return would not compile.
  ADD_FAILURE() << "unexpected host operation " << name;
  // Callers with an error channel get an error, so the core takes its failure path instead of
  // working on with an invented result.
  return std::unexpected(CoreError::invalid("unexpected"));
}

/// Provides `fake` as its role; the role shares ownership of `owner`, so the
/// host keeps the fakes alive.
template <class Role>
void provide_fake(ServiceRegistry& services, const std::shared_ptr<FakeHost>& owner, Role& fake) {
  (void)services.provide<Role>("fake host", std::shared_ptr<Role>(owner, &fake));
}

/// `prefix` and the chat ids joined by commas, as a removal is noted.
std::string noted_ids(std::string prefix, const std::vector<std::string>& chat_ids) {
  // The separator goes before every id but the first: "remove_command_jobs:" with "c1" and "c2"
  // gives "remove_command_jobs:c1,c2". An empty list leaves the bare prefix, so a removal of
  // nothing still shows up as an entry.
  for (std::size_t at = 0; at < chat_ids.size(); ++at) prefix += (at ? "," : "") + chat_ids[at];
  return prefix;
}

/// Fails the test for an operation it did not set up; an empty answer.
template <class T>
T never(const char* name) {
  ADD_FAILURE() << "unexpected host operation " << name;
  // Used where the return type is handed back as it stands, not as an error: false for bool, an
  // empty string, an empty optional.
  return T{};
}

}  // namespace

// HostCallLog ----------------------------------------------------------------

void HostCallLog::note(std::string call) {
  // The lock keeps entries whole and in one order when calls arrive from several threads.
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// Returns a copy made under the lock, so a test can walk through it while further calls are being
// noted.
std::vector<std::string> HostCallLog::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Entries noted after this start a new list, which lets a test drop the calls of its set-up and
// compare only what follows.
void HostCallLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// FakeActionHost -------------------------------------------------------------

Task<Result<HostActionOutcome>> FakeActionHost::host_action(std::string method, bj::object args,
                                                            HostActionContext context) {
  // Noted before the hook is checked, so an action that fails the test still appears in the log.
  log_.note("host_action:" + method);
  if (!on_host_action) {
    ADD_FAILURE() << "unexpected host action " << method;
    co_return std::unexpected(CoreError::invalid("unexpected"));
  }
  // The hook receives references to the coroutine's own copies, valid only during the call; a test
  // that needs them later must copy them.
  co_return on_host_action(method, args, context);
}

Task<void> FakeActionHost::release_chat(std::string chat_id) {
  log_.note("release_chat:" + chat_id);
  co_return;
}

// Takes no note: an unexpected call shows only as the test failure, with an empty optional as its
// answer.
std::optional<bj::value> FakeActionHost::take_cloud_entry(std::string_view, std::string_view, std::string_view) {
  return never<std::optional<bj::value>>("take_cloud_entry");
}

// Only the entry is written; hooks and log stay as they were, so a test can still read the calls
// after shutdown.
Task<void> FakeActionHost::shutdown() {
  log_.note("shutdown");
  co_return;
}

// FakeAppLockHost ------------------------------------------------------------

Task<Result<bj::value>> FakeAppLockHost::boot_ready() {
  log_.note("boot_ready");
  co_return boot_answer;
}

Task<Result<bj::value>> FakeAppLockHost::app_lock_state() {
  // Leaves no log entry, so lock-state queries don't show up between the calls a test compares.
  // The fallback copies the current `lock_state`, so a test can change that field between two
  // queries.
  if (on_lock_state) co_return on_lock_state();
  co_return bj::value(lock_state);
}

Task<Result<bj::value>> FakeAppLockHost::unlock_app(bj::value password) {
  log_.note("unlock_app");
  if (on_unlock) co_return on_unlock(password);
  co_return unexpected_operation<bj::value>("unlock_app");
}

Task<Result<bj::value>> FakeAppLockHost::lock_app_now() {
  log_.note("lock_app_now");
  if (on_lock_now) co_return on_lock_now();
  co_return unexpected_operation<bj::value>("lock_app_now");
}

Task<Result<bj::value>> FakeAppLockHost::configure_app_lock(bj::value args) {
  log_.note("configure_app_lock");
  if (on_configure) co_return on_configure(args);
  // The arguments are not applied: without a hook the reply is `lock_state` unchanged, and a test
  // that expects a new configuration must set it itself.
  co_return bj::value(lock_state);
}

Status FakeAppLockHost::ensure_unlocked() {
  log_.note("ensure_unlocked");
  if (on_ensure_unlocked) return on_ensure_unlocked();
  // Status carries no value, hence the void form; the refusal makes the core see the lock check as
  // failed.
  return unexpected_operation<void>("ensure_unlocked");
}

// FakeChatIndexHost ----------------------------------------------------------

void FakeChatIndexHost::index_chat(Chat chat) {
  log_.note("index_chat:" + chat.id);
  // The hook is optional here: indexing without one is accepted and does not fail the test.
  if (on_index_chat) on_index_chat(chat);
}

void FakeChatIndexHost::unindex_chat(std::string_view chat_id) { log_.note("unindex_chat:" + std::string(chat_id)); }

Task<Result<bj::value>> FakeChatIndexHost::search_chat(std::string chat_id, std::string query, std::size_t limit,
                                                       std::size_t budget, std::vector<std::string>) {
  // Limit and budget are part of the entry: chat "c1", query "needle", limit 5 and budget 2000
  // give "search_chat:c1:needle:5:2000". The last argument is left out of it.
  log_.note("search_chat:" + chat_id + ":" + query + ":" + std::to_string(limit) + ":" + std::to_string(budget));
  co_return bj::value(bj::array());
}

Task<Result<bj::value>> FakeChatIndexHost::chat_memory_search(std::vector<Chat>, std::string, std::size_t,
                                                              std::size_t) {
  // Has neither hook nor log entry, so a test cannot enable this search through the fake.
  co_return unexpected_operation<bj::value>("chat_memory_search");
}

Task<Result<bj::value>> FakeChatIndexHost::project_memory_operation(std::string operation, std::string project_id,
                                                                    std::string chat_id, std::vector<Chat> chats,
                                                                    bj::object args) {
  log_.note("project_memory_operation:" + operation + ":" + project_id + ":" + chat_id);
  // Checked after the note, so a refused operation is in the log with its project and chat.
  if (!on_project_memory_operation) co_return unexpected_operation<bj::value>("project_memory_operation");
  co_return on_project_memory_operation(operation, project_id, chat_id, chats, args);
}

// FakeCommandJobHost ---------------------------------------------------------

Task<void> FakeCommandJobHost::stop_command_jobs(std::string chat_id) {
  log_.note("stop_command_jobs:" + chat_id);
  co_return;
}

Task<void> FakeCommandJobHost::remove_chat_command_jobs(std::vector<std::string> chat_ids) {
  log_.note(noted_ids("remove_command_jobs:", chat_ids));
  co_return;
}

bool FakeCommandJobHost::command_jobs_running(std::optional<std::string> project_id) {
  log_.note("command_jobs_running:" + project_id.value_or("<none>"));
  return on_command_jobs_running ? on_command_jobs_running(project_id) : false;
}

// FakeCredentialHost ---------------------------------------------------------

bool FakeCredentialHost::credential_available(const CredentialRecord&) {
  return never<bool>("credential_available");
}

std::string FakeCredentialHost::key_storage_label() { return never<std::string>("key_storage_label"); }

Task<Result<std::optional<std::string>>> FakeCredentialHost::store_credential(std::string owner,
                                                                             std::optional<std::string> secret) {
  // The log tells only whether a secret was given, not its text: owner "p1" with one gives
  // "store_credential:p1:key". An empty string still counts as ":key", because the optional holds
  // a value.
  log_.note("store_credential:" + owner + (secret ? ":key" : ":none"));
  if (on_store_credential) co_return on_store_credential(owner, secret);
  co_return unexpected_operation<std::optional<std::string>>("store_credential");
}

void FakeCredentialHost::forget_credential(std::string_view owner) {
  log_.note("forget_credential:" + std::string(owner));
  if (on_forget_credential) {
    on_forget_credential(owner);
  } else {
    // Called only for the failure it records; the int is a filler type and its value is dropped.
    never<int>("forget_credential");
  }
}

bool FakeCredentialHost::provider_key_available(const bj::object& provider) {
  log_.note("provider_key_available");
  if (on_provider_key_available) return on_provider_key_available(provider);
  return never<bool>("provider_key_available");
}

// FakeEnvironmentHost --------------------------------------------------------

Task<bj::value> FakeEnvironmentHost::host_environment() { co_return bj::object(); }

Task<Result<std::string>> FakeEnvironmentHost::resolve_project_directory(std::string path) {
  // Checked before the note, unlike most operations here: a folder request without a hook fails
  // the test and leaves no entry.
  if (!on_resolve_project_directory) co_return unexpected_operation<std::string>("resolve_project_directory");
  log_.note("resolve_project_directory:" + path);
  co_return on_resolve_project_directory(path);
}

Task<bj::object> FakeEnvironmentHost::probe_environment(ProjectRef project, bj::value operation) {
  log_.note("probe_environment:" + project.id);
  // The return type has no room for an error, so the failing case answers with an empty object.
  if (!on_probe_environment) co_return never<bj::object>("probe_environment");
  co_return on_probe_environment(project, operation);
}

// FakeImageHost --------------------------------------------------------------

Task<Result<std::string>> FakeImageHost::prepare_avatar(std::string data_url) {
  log_.note("prepare_avatar");
  if (on_prepare_avatar) co_return on_prepare_avatar(data_url);
  co_return unexpected_operation<std::string>("prepare_avatar");
}

Result<std::string> FakeImageHost::save_inline_image(std::string_view) {
  // The answer is a default-constructed Result, not the "unexpected" error the other image
  // operations give.
  return never<Result<std::string>>("save_inline_image");
}

Result<std::string> FakeImageHost::resolve_saved_image(std::string_view image) {
  log_.note("resolve_saved_image");
  if (on_resolve_saved_image) return on_resolve_saved_image(image);
  return unexpected_operation<std::string>("resolve_saved_image");
}

Task<Result<bj::value>> FakeImageHost::import_chat_image(std::string data, std::string name, std::string source,
                                                         std::string chat_id, CancelHandle scope) {
  log_.note("import_chat_image");
  // Stored before the hook runs, so the hook itself can already use `import_scope`, for instance
  // to cancel in the middle of an import. Each import replaces the previous scope, even one that
  // then fails for lack of a hook.
  import_scope = std::move(scope);
  if (on_import_chat_image) co_return on_import_chat_image(data, name, source, chat_id);
  co_return unexpected_operation<bj::value>("import_chat_image");
}

Task<Result<bj::value>> FakeImageHost::describe_chat_image(std::string image_id, std::string chat_id,
                                                           bj::value turn_values, CancelHandle,
                                                           std::shared_ptr<TurnEventSink>) {
  log_.note("describe_chat_image");
  // The hook sees neither the cancel scope nor the event sink; both are ignored.
  if (on_describe_chat_image) co_return on_describe_chat_image(image_id, chat_id, turn_values);
  co_return unexpected_operation<bj::value>("describe_chat_image");
}

Task<Result<bj::value>> FakeImageHost::attachment_record(std::string attachment_id, std::string chat_id,
                                                         CancelHandle) {
  log_.note("attachment_record");
  if (on_attachment_record) co_return on_attachment_record(attachment_id, chat_id);
  co_return unexpected_operation<bj::value>("attachment_record");
}

Task<Status> FakeImageHost::remove_chat_media(std::vector<std::string> chat_ids, std::set<std::string> still_named) {
  log_.note(noted_ids("remove_chat_media:", chat_ids));
  // `still_named` is not part of the entry, so a test that cares about it needs the hook.
  if (on_remove_chat_media) co_return on_remove_chat_media(chat_ids, still_named);
  co_return Status{};
}

// FakeLocalHistoryHost -------------------------------------------------------

Task<Status> FakeLocalHistoryHost::checkpoint_local_history(ProjectRef project, std::string first,
                                                            std::string second) {
  // A checkpoint without a hook is refused before it is noted, so entries in the log stand for
  // checkpoints that reached the hook.
  if (!on_checkpoint) co_return unexpected_operation<void>("checkpoint_local_history");
  log_.note("checkpoint:" + first + ":" + second);
  co_return on_checkpoint(project, first, second);
}

// FakeSavedChangeHost --------------------------------------------------------

Status FakeSavedChangeHost::store_change_texts(bj::value& change) {
  // The hook gets the caller's own value and may rewrite it in place; without one the value stays
  // untouched. This fake holds no log, so its calls leave no entries.
  if (on_store_change_texts) return on_store_change_texts(change);
  return unexpected_operation<void>("store_change_texts");
}

Status FakeSavedChangeHost::activity_detail_preview(bj::value& activity) {
  if (on_activity_detail_preview) return on_activity_detail_preview(activity);
  return unexpected_operation<void>("activity_detail_preview");
}

std::optional<std::string> FakeSavedChangeHost::cloud_edit_id_for_change(std::string_view chat_id,
                                                                         std::string_view working_folder,
                                                                         std::string_view path) {
  if (on_cloud_edit_id) return on_cloud_edit_id(chat_id, working_folder, path);
  return never<std::optional<std::string>>("cloud_edit_id_for_change");
}

// FakeToolResultHost ---------------------------------------------------------

Task<Result<bj::value>> FakeToolResultHost::store_tool_result(std::string chat_id, std::string tool, bj::value result) {
  // The entry names the tool but not the chat; the chat id reaches only the hook.
  log_.note("store_tool_result:" + tool);
  if (on_store_tool_result) co_return on_store_tool_result(chat_id, tool, result);
  co_return unexpected_operation<bj::value>("store_tool_result");
}

Task<Result<bj::value>> FakeToolResultHost::read_tool_result(std::string id, std::string chat_id, bj::object args) {
  log_.note("read_tool_result");
  if (on_read_tool_result) co_return on_read_tool_result(id, chat_id, args);
  co_return unexpected_operation<bj::value>("read_tool_result");
}

Task<Status> FakeToolResultHost::remove_chat_tool_results(std::vector<std::string> chat_ids) {
  log_.note(noted_ids("remove_tool_results:", chat_ids));
  // A hook can return an error here to let a test see how the core copes with a failed removal.
  if (on_remove_chat_tool_results) co_return on_remove_chat_tool_results(chat_ids);
  co_return Status{};
}

// FakeUsageLedgerHost --------------------------------------------------------

Task<Result<std::optional<bj::value>>> FakeUsageLedgerHost::record_usage(bj::object report) {
  log_.note("record_usage");
  // Two kinds of empty are possible: the hook may return an error, or succeed with an optional
  // that holds nothing.
  if (on_record_usage) co_return on_record_usage(report);
  co_return unexpected_operation<std::optional<bj::value>>("record_usage");
}

Result<bj::value> FakeUsageLedgerHost::project_usage_summaries(const std::vector<Project>& projects) {
  log_.note("project_usage_summaries");
  if (on_usage_summaries) return on_usage_summaries(projects);
  return unexpected_operation<bj::value>("project_usage_summaries");
}

std::optional<bj::value> FakeUsageLedgerHost::provider_account_limits(std::string_view provider_id) {
  // Readings are not noted, while the refresh below is; the refresh in turn does not consult this
  // hook.
  if (on_account_limits) return on_account_limits(provider_id);
  return never<std::optional<bj::value>>("provider_account_limits");
}

Task<void> FakeUsageLedgerHost::refresh_provider_account_limits(std::string provider_id) {
  log_.note("refresh_provider_account_limits:" + provider_id);
  co_return;
}

// FakeHost -------------------------------------------------------------------

FakeHost::FakeHost() = default;

FakeHost::~FakeHost() = default;

std::shared_ptr<DesktopHost> FakeHost::desktop() {
  // Each call builds a new registry over the same fakes, so hosts handed out by one object share
  // its hooks, state and call log.
  auto services = std::make_shared<ServiceRegistry>();
  // Needs this object to be held by a shared_ptr already; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  auto self = shared_from_this();
  // The role is spelled out because deduction from the argument would pick the fake's own class
  // and register it under that type instead of the interface.
  provide_fake<ActionHost>(*services, self, actions);
  provide_fake<AppLockHost>(*services, self, app_lock);
  provide_fake<ChatIndexHost>(*services, self, chat_index);
  provide_fake<CommandJobHost>(*services, self, command_jobs);
  provide_fake<CredentialHost>(*services, self, credentials);
  provide_fake<EnvironmentHost>(*services, self, environment);
  provide_fake<ImageHost>(*services, self, images);
  provide_fake<LocalHistoryHost>(*services, self, local_history);
  provide_fake<SavedChangeHost>(*services, self, saved_changes);
  provide_fake<ToolResultHost>(*services, self, tool_results);
  provide_fake<UsageLedgerHost>(*services, self, usage);
  return std::make_shared<DesktopHost>(std::move(services));
}

}  // namespace brackmoor::core::testing
