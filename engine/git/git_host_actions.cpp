/*
 * Answers the desktop's Git requests. handle_git_host_method checks cancellation and the app lock,
 * takes the action gate for table entries marked as settings changes, then awaits the work
 * function the entry points to. The work functions read their own JSON arguments, call the shared
 * Git service and turn its results into an outcome, with failures going out as core errors. Those
 * that hand the service a cancellation token hold a GitOperation for as long as that token is in
 * use. Connect and remove also share the settings host's unconfirmed-save flag, which they clear
 * before the change and read when it fails.
 */
#include "engine/git/git_host_actions.h"

#include "app-core/core/git_lookups.h"
#include "app-core/core/saving.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"
#include "git/hosting/connections.h"
#include "git/operations/git_operation.h"
#include "git/process/git_command.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::engine::git_unit {

namespace g = brackmoor::git;
using common::CoreError;
using common::Result;
using Outcome = Result<core::HostActionOutcome>;

namespace {

// Carries no effects, so it suits replies that leave the app's state alone; git_link and git_clone
// build their outcome by hand because they add a StateRefreshEffect.
core::HostActionOutcome reply(bj::value value) { return core::HostActionOutcome{.value = std::move(value), .effects = {}}; }

std::unexpected<CoreError> user_error(const g::GitError& error) {
  return std::unexpected(g::git_error_to_user_error(error));
}

/// The app lock's refusal: of a method asked while the app is locked, or of
/// one that finds it locked once its dialog or clone is done.
std::unexpected<CoreError> locked() {
  return std::unexpected(CoreError::service(std::string(services::kAppLockedText)));
}

/// A failed connect or remove whose save could not be confirmed says so.
std::unexpected<CoreError> settings_change_failure(GitHost& host, const g::GitError& error) {
  // The flag is read before the error, so an unconfirmed save is reported even when the failure
  // that came back says something else. It speaks for the current action because git_connect and
  // git_remove clear it first.
  if (host.settings().unconfirmed_save()) return std::unexpected(CoreError::storage(core::kSaveUnconfirmedText));
  return user_error(error);
}

// Without a project in the context this gives nullopt, and resolve_git_project decides what that
// means.
std::optional<std::string> project_scope(const core::HostActionContext& context) {
  if (context.project) return context.project->id;
  return std::nullopt;
}

// Hands the address to the desktop rather than opening it here. The url is copied into the JSON
// arguments before the wait, and the reply says "opened" once the desktop answers without an
// error, whatever that answer holds.
Task<Outcome> open_external_url(const GitDesktop& desktop, const core::HostActionContext& context,
                                std::string_view url) {
  bj::object args;
  args.emplace("url", url);
  auto sent = co_await desktop.send_host_request("open-external", bj::value(std::move(args)), context.scope);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  bj::object opened;
  opened.emplace("opened", true);
  co_return reply(std::move(opened));
}

// Settles project, request and operation in that order: a project that cannot be resolved is
// reported before a malformed request, and neither failure begins an operation.
Task<Outcome> git_operation(GitHost& host, const GitDesktop&, bj::object arguments,
                            const core::HostActionContext& context) {
  auto project = core::resolve_git_project(*host.core_cell(), project_scope(context));
  if (!project) co_return std::unexpected(std::move(project.error()));
  auto request = g::parse_git_operation_request(bj::value(arguments));
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Must stay a local until the run is done. GitOperation's destructor cancels its token, so
  // ending it earlier would cancel the very work started with operation->token().
  auto operation = host.begin_git_operation(context.scope);
  if (!operation) co_return std::unexpected(std::move(operation.error()));
  g::GitProjectContext target;
  target.project_id = project->project_id;
  target.folder = project->folder;
  target.git_provider_id = project->linked_account;
  target.access = project->access;
  target.chat_id = project->active_chat_id;
  target.cancellation = operation->token();
  target.pre_approved = true;
  auto done = co_await g::run_git_operation(host.service(), std::move(*request), std::move(target));
  if (!done) co_return user_error(done.error());
  co_return reply(g::git_action_reply_to_json(*done));
}

// Malformed input is refused before an operation begins or the flag is touched. The parser's error
// is plain text, hence the wrapping as an Invalid error.
Task<Outcome> git_connect(GitHost& host, const GitDesktop&, bj::object arguments,
                          const core::HostActionContext& context) {
  bj::value args(std::move(arguments));
  auto input = g::parse_connection_input(args);
  if (!input) co_return std::unexpected(CoreError::invalid(std::move(input.error())));
  auto operation = host.begin_git_operation(context.scope);
  if (!operation) co_return std::unexpected(std::move(operation.error()));
  // Drops a mark left by an earlier change. Without this, a connect that fails for an unrelated
  // reason would be reported as a save that could not be confirmed.
  host.settings().clear_unconfirmed_save();
  auto state = co_await g::connect_provider(*host.service(), std::move(*input), operation->token());
  if (!state) co_return settings_change_failure(host, state.error());
  co_return reply(std::move(*state));
}

Task<Outcome> git_remove(GitHost& host, const GitDesktop&, bj::object arguments, const core::HostActionContext&) {
  // Same reset as in git_connect: the failure path below must not see a mark that predates this
  // removal.
  host.settings().clear_unconfirmed_save();
  auto state = co_await g::remove_connection(*host.service(), g::json_text_field(bj::value(arguments), "id"));
  if (!state) co_return settings_change_failure(host, state.error());
  co_return reply(std::move(*state));
}

// Switches Git on or off by loading the settings, changing one field and saving them whole. Only a
// real JSON bool is accepted; a missing field, the number 1 or the string "true" is refused.
Task<Outcome> git_enabled(GitHost& host, const GitDesktop&, bj::object arguments, const core::HostActionContext&) {
  const bj::value* enabled = arguments.if_contains("enabled");
  if (!enabled || !enabled->is_bool()) co_return std::unexpected(CoreError::invalid(kInvalidGitSettingText));
  // Tried without waiting, so a change already holding the lock yields the wait message at once.
  // The permit is a local of the whole function and therefore covers the load, the save and the
  // state built for the reply; releasing it sooner would let another holder change the settings
  // between load and save.
  auto permit = host.service()->settings_lock.try_acquire();
  if (!permit) co_return std::unexpected(CoreError::service(kWaitForGitChangesText));
  auto settings = co_await g::load_git_settings(*host.service());
  if (!settings) co_return user_error(settings.error());
  // Turning Git off skips this check and so works with no provider left. Turning it on needs a
  // single provider with both a non-empty verified_at and a token: one verified provider without a
  // token plus one unverified provider with a token is not enough.
  if (enabled->get_bool()) {
    auto& tokens = *host.service()->parts.credentials;
    const bool verified = std::any_of(settings->providers.begin(), settings->providers.end(), [&](const auto& saved) {
      return saved.verified_at && !saved.verified_at->empty() && tokens.has_token(saved.id, saved.encrypted_key);
    });
    if (!verified) co_return std::unexpected(CoreError::service(kVerifyBeforeEnablingText));
  }
  settings->enabled = enabled->get_bool();
  if (auto saved = co_await host.service()->parts.settings->save_settings(std::move(*settings)); !saved) {
    co_return user_error(saved.error());
  }
  co_return reply(co_await g::build_git_state(*host.service()));
}

// Both fields are checked before anything is loaded, so a bad email leaves the saved identity as
// it was. The identity is set on a freshly loaded copy that is then saved whole, which keeps the
// other settings.
Task<Outcome> git_identity(GitHost& host, const GitDesktop&, bj::object arguments, const core::HostActionContext&) {
  auto name = check_required_text(arguments.if_contains("name"), "Git author name", 100);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto email = check_required_text(arguments.if_contains("email"), "Git author email", 254);
  if (!email) co_return std::unexpected(std::move(email.error()));
  if (!is_valid_author_email(*email)) co_return std::unexpected(CoreError::invalid(kInvalidAuthorEmailText));
  auto& settings_host = *host.service()->parts.settings;
  auto settings = co_await settings_host.load_settings();
  if (!settings) co_return user_error(settings.error());
  settings->identity = g::GitIdentity{.name = std::move(*name), .email = std::move(*email)};
  if (auto saved = co_await settings_host.save_settings(std::move(*settings)); !saved) {
    co_return user_error(saved.error());
  }
  bj::object answer;
  answer.emplace("saved", true);
  co_return reply(std::move(answer));
}

// Ties the call's project to a provider. The folder and the credential are checked before the one
// write at the end, so a refusal at either check returns before the link is written.
Task<Outcome> git_link(GitHost& host, const GitDesktop&, bj::object arguments, const core::HostActionContext& context) {
  auto project = core::resolve_git_project(*host.core_cell(), project_scope(context));
  if (!project) co_return std::unexpected(std::move(project.error()));
  const std::string provider_id = g::json_text_field(bj::value(arguments), "providerId");
  auto& disk = *host.service()->parts.file_system;
  auto folder = co_await disk.canonicalize_path(project->folder);
  if (!folder) {
    // A folder deleted since it was added cannot be resolved: say what happened to it.
    auto raw = co_await disk.inspect_path(project->folder);
    // Only an inspection that succeeds and finds something other than a directory gives the folder
    // message. If the inspection fails too, or does find a directory, the error from resolving the
    // path is passed on instead.
    if (raw && *raw != g::PathKind::Directory) {
      co_return std::unexpected(CoreError::service(g::kProjectFolderUnavailableText));
    }
    co_return user_error(folder.error());
  }
  // A path that resolves need not be a folder: a plain file now standing where the project was
  // resolves too, and is refused here.
  auto kind = co_await disk.inspect_path(*folder);
  if (!kind) co_return user_error(kind.error());
  if (*kind != g::PathKind::Directory) co_return std::unexpected(CoreError::service(g::kProjectFolderUnavailableText));
  {
    // The credential serves only as proof that the provider can be used. The block ends its life
    // before the save is awaited, so it does not linger in the coroutine frame.
    auto credential = co_await g::verified_provider_credential(*host.service(), provider_id);
    if (!credential) co_return user_error(credential.error());
  }
  auto linked = co_await host.service()->parts.settings->set_project_provider(project->project_id, provider_id);
  if (!linked) co_return user_error(linked.error());
  // There is no value to report; the refresh effect is what announces the changed link.
  co_return core::HostActionOutcome{.value = nullptr, .effects = {core::StateRefreshEffect{}}};
}

Task<Outcome> git_repositories(GitHost& host, const GitDesktop&, bj::object arguments,
                               const core::HostActionContext& context) {
  auto operation = host.begin_git_operation(context.scope);
  if (!operation) co_return std::unexpected(std::move(operation.error()));
  auto listed = co_await g::list_repositories(*host.service(), g::json_text_field(bj::value(arguments), "providerId"),
                                              operation->token());
  if (!listed) co_return user_error(listed.error());
  co_return reply(std::move(*listed));
}

// Asks for the parent folder, then clones into it. The operation begins only after the dialog, so
// an open picker holds no GitOperation and is tied to context.scope alone.
Task<Outcome> git_clone(GitHost& host, const GitDesktop& desktop, bj::object arguments,
                        const core::HostActionContext& context) {
  const bj::value args(arguments);
  g::CloneRequest request{.provider_id = g::json_text_field(args, "providerId"),
                          .url = g::json_text_field(args, "url"),
                          .name = g::json_text_field(args, "name"),
                          .parent = {}};
  bj::object picker;
  picker.emplace("title", kCloneDialogTitle);
  picker.emplace("properties", bj::array{"openDirectory"});
  auto picked = co_await desktop.send_host_request("dialog-open", bj::value(std::move(picker)), context.scope);
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  // The picker may stay open for long, so both entry checks are repeated: the app can have been
  // locked, or the call cancelled, since handle_git_host_method looked.
  if (desktop.is_app_locked()) co_return locked();
  if (auto live = core::ensure_not_cancelled(context.scope); !live) co_return std::unexpected(std::move(live.error()));
  const bj::object* answer = picked->if_object();
  const bj::value* canceled = answer ? answer->if_contains("canceled") : nullptr;
  // Dismissing the dialog is a normal reply, not an error. Mind the two spellings: the dialog
  // answers with "canceled", the reply says "cancelled".
  if (canceled && canceled->is_bool() && canceled->get_bool()) {
    bj::object cancelled;
    cancelled.emplace("cancelled", true);
    co_return reply(std::move(cancelled));
  }
  const bj::value* paths = answer ? answer->if_contains("filePaths") : nullptr;
  // An answer that is no object, a missing or empty list and a first entry that is not a string
  // all count as no selection. Given ["/a", "/b"], only "/a" becomes the parent.
  if (!paths || !paths->is_array() || paths->get_array().empty() || !paths->get_array().front().is_string()) {
    co_return std::unexpected(CoreError::invalid(kNoFolderSelectedText));
  }
  request.parent = std::string(paths->get_array().front().get_string());
  auto operation = host.begin_git_operation(context.scope);
  if (!operation) co_return std::unexpected(std::move(operation.error()));
  auto cloned = co_await g::clone_into_new_folder(*host.service(), std::move(request), operation->token());
  if (!cloned) co_return user_error(cloned.error());
  // The clone has finished by now; a lock that came on meanwhile withholds the reply and its
  // refresh effect but does not undo the clone.
  if (desktop.is_app_locked()) co_return locked();
  co_return core::HostActionOutcome{
      .value = g::clone_reply_to_json(cloned->path.string(), cloned->name, cloned->provider_id),
      .effects = {core::StateRefreshEffect{}}};
}

Task<Outcome> git_state(GitHost& host, const GitDesktop&, bj::object, const core::HostActionContext&) {
  co_return reply(co_await g::build_git_state(*host.service()));
}

Task<Outcome> git_guide(GitHost&, const GitDesktop& desktop, bj::object arguments,
                        const core::HostActionContext& context) {
  // Only a kind the parser knows leads to a page, so text from the arguments is never itself sent
  // as the address.
  const auto kind = g::parse_provider_kind(g::json_text_field(bj::value(arguments), "kind"));
  if (!kind) co_return std::unexpected(CoreError::invalid(kUnknownProviderText));
  co_return co_await open_external_url(desktop, context, g::provider_guide_page(*kind));
}

Task<Outcome> git_install_help(GitHost&, const GitDesktop& desktop, bj::object,
                               const core::HostActionContext& context) {
  co_return co_await open_external_url(desktop, context, g::kGitDownloadPage);
}

}  // namespace

// changes_settings is what makes handle_git_host_method take the gate, so a new method that writes
// settings must set it. Keep the array size equal to the number of entries: a size too large
// compiles, but leaves entries whose work is null and would be called.
const std::array<GitHostMethod, 11> kGitHostMethods = {{
    {.name = "git-state", .changes_settings = false, .work = git_state},
    {.name = "git-guide", .changes_settings = false, .work = git_guide},
    {.name = "git-install-help", .changes_settings = false, .work = git_install_help},
    {.name = "git-repositories", .changes_settings = false, .work = git_repositories},
    {.name = "git-clone", .changes_settings = false, .work = git_clone},
    {.name = "git-operation", .changes_settings = false, .work = git_operation},
    {.name = "git-connect", .changes_settings = true, .work = git_connect},
    {.name = "git-remove", .changes_settings = true, .work = git_remove},
    {.name = "git-enabled", .changes_settings = true, .work = git_enabled},
    {.name = "git-identity", .changes_settings = true, .work = git_identity},
    {.name = "git-link", .changes_settings = true, .work = git_link},
}};

// A missing value, a value of another type, blank text and overlong text all give the same
// message, built from the label and the limit.
Result<std::string> check_required_text(const bj::value* value, std::string_view label, std::size_t max) {
  if (value && value->is_string()) {
    const std::string_view text = value->get_string();
    const std::string_view trimmed = common::text::trim(text);
    // The limit applies to the text as sent, the result is the trimmed text. With max 100, a name
    // of 98 characters followed by 3 spaces counts 101 and is refused, although 98 would remain.
    if (!trimmed.empty() && common::text::count_scalars(text) <= max) return std::string(trimmed);
  }
  return std::unexpected(CoreError::invalid(std::string(label) + " is required (maximum " + std::to_string(max) +
                                            " characters)."));
}

// A check of shape only: no whitespace and exactly one '@' that is neither first nor last. "a@b"
// passes (at is 1, size 3), "a@" fails because at + 1 equals the size, and "a@b@c" fails on the
// second search.
bool is_valid_author_email(std::string_view text) {
  if (g::has_whitespace(text)) return false;
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  return text.find('@', at + 1) == std::string_view::npos;
}

// Takes host and context by value because the work function receives them by reference and may
// suspend; this coroutine's frame keeps both alive until the work is done. The desktop and the
// method are references, so the caller must keep them alive for just as long.
Task<Outcome> handle_git_host_method(GitHostHandle host, const GitDesktop& desktop, const GitHostMethod& method,
                                     bj::object arguments, core::HostActionContext context) {
  if (auto live = core::ensure_not_cancelled(context.scope); !live) co_return std::unexpected(std::move(live.error()));
  if (desktop.is_app_locked()) co_return locked();
  // Declared outside the branch so that the permit outlives it and is held until the awaited work
  // has finished.
  std::optional<common::async::Permit> gate;
  if (method.changes_settings) {
    auto taken = host->take_git_action_gate();
    if (!taken) co_return std::unexpected(std::move(taken.error()));
    gate.emplace(std::move(*taken));
  }
  co_return co_await method.work(*host, desktop, std::move(arguments), context);
}

}  // namespace brackmoor::engine::git_unit
