/*
 * Looks for a remembered failure that still applies to a command and turns it into a refusal text.
 * The chat leads to its project, the latest user message can end the check early, and the chat
 * index host then lists the project's memory. Records pass a local filter first and an environment
 * probe second, and the first to pass both supplies the text. Workspace data is copied out of the
 * read callbacks, so no pointer into it is held while a host call is awaited. An empty result
 * means the command may run.
 */
#include "app-core/environment/known_command_failure.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/environment_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/environment/environment_receipts.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "common/text/time.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace brackmoor::core {

namespace {

namespace cj = common::json;
namespace ct = common::text;

// Words in the user's latest message that ask to run a known failure again.
constexpr std::array<std::string_view, 6> kRetryWords = {
    "retry", "try again", "installed", "updated", "fixed the environment", "recheck"};
// The first page of the project's memory: the most recently updated records.
constexpr std::size_t kKnownFailureRecords = 500;

// Serves both as the gate for the checked chat and as the filter for the project chats sent along
// with the memory request.
bool is_operational_chat(const Chat& chat) {
  return !chat.internal_agent && !chat.internal_native && !chat.multi_model_worker;
}

// What the check reads under the core lock: the chat's latest user request
// and the project's ordinary chats, each given by its id and title.
struct LatestUserRequest {
  std::string content;
  std::vector<Chat> project_chats;
};

std::optional<LatestUserRequest> latest_user_request(const WorkspaceState& workspace, std::string_view chat_id,
                                                     std::string_view project_id) {
  const Chat* chat = find_chat(workspace, chat_id);
  if (chat == nullptr) return std::nullopt;
  // Searches from the newest message backwards. A chat without a user message gives no request,
  // and the command then runs.
  const auto latest = std::find_if(chat->messages.rbegin(), chat->messages.rend(),
                                   [](const Message& message) { return message.role == "user"; });
  if (latest == chat->messages.rend()) return std::nullopt;
  LatestUserRequest request{.content = latest->content, .project_chats = {}};
  for (const Chat& other : workspace.chats) {
    if (other.project_id != project_id || !is_operational_chat(other)) continue;
    // Copies three fields instead of the whole chat, which keeps the message lists out of the host
    // request.
    Chat named;
    named.id = other.id;
    named.project_id = other.project_id;
    named.title = other.title;
    request.project_chats.push_back(std::move(named));
  }
  return request;
}

bool asks_for_retry(std::string_view content) {
  const std::string lowered = ct::to_lower(content);
  return std::ranges::any_of(kRetryWords,
                             [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// A learned, active record of a failure of exactly this command, before
// its environment is compared.
bool records_failure_of(const bj::value& record, std::string_view command) {
  const bj::object* fields = record.if_object();
  if (fields == nullptr) return false;
  if (cj::text_member(*fields, "status") != "active" || cj::text_member(*fields, "origin") != "learned") return false;
  const bj::object* operation = observed_operation(record);
  const bj::object no_operation;
  const bj::object& observed = operation != nullptr ? *operation : no_operation;
  // A record whose text no longer equals the observed quote is passed over, for instance after its
  // text was edited.
  if (cj::member_or_null(observed, "quote") != cj::member_or_null(*fields, "text")) return false;
  const auto recorded_command = cj::string_member(observed, "command");
  // Trimming affects only the ends: " npm test " matches "npm test", while a doubled space inside
  // makes a different command.
  if (!recorded_command || ct::trim(*recorded_command) != ct::trim(command)) return false;
  const std::string_view kind = cj::text_member(observed, "kind");
  // Successful observations such as "discovery" or "version" are no reason to refuse a command.
  return kind == "compatibility" || kind == "missing";
}

}  // namespace

std::optional<Project> operational_chat_project(AppCore& core, std::string_view chat_id) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Project> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (chat == nullptr || !is_operational_chat(*chat)) return std::nullopt;
    const Project* project = find_project(workspace, chat->project_id);
    if (project == nullptr) return std::nullopt;
    return *project;
  });
}

Task<bool> probe_project_environment(AppCore& core, std::string project_id, bj::value record, std::int64_t now_ms) {
  const bj::object* found = observed_operation(record);
  // Answered without a probe. The check below doesn't reach this case, since its filter needs a
  // recorded command.
  if (found == nullptr) co_return true;
  const bj::object operation = *found;
  const auto project = read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Project> {
    const Project* match = find_project(workspace, project_id);
    if (match == nullptr) return std::nullopt;
    return *match;
  });
  // For the check, false means that this record refuses nothing.
  if (!project) co_return false;
  const bj::object current =
      co_await core.host->role<EnvironmentHost>().probe_environment(clone_project_ref(*project), bj::value(operation));
  co_return operation_still_holds(operation, current, now_ms);
}

// The strings and the record are taken by value so that the coroutine owns them across suspension;
// the core is a reference and must outlive the task.
Task<bool> probe_project_environment(AppCore& core, std::string project_id, bj::value record) {
  co_return co_await probe_project_environment(core, std::move(project_id), std::move(record), ct::now_unix_ms());
}

Task<std::optional<std::string>> check_known_command_failure(AppCore& core, std::string chat_id, std::string command,
                                                             std::int64_t now_ms) {
  const std::optional<Project> project = operational_chat_project(core, chat_id);
  if (!project) co_return std::nullopt;
  // This is a second, separate read, so the chat may have changed or gone since the first; no
  // request then lets the command run.
  auto request = read_workspace(
      core, [&](const WorkspaceState& workspace) { return latest_user_request(workspace, chat_id, project->id); });
  // Tested before the memory is listed, so a retry costs no host call.
  if (!request || asks_for_retry(request->content)) co_return std::nullopt;

  const auto listed = co_await core.host->role<ChatIndexHost>().project_memory_operation(
      "list", project->id, std::string(chat_id), std::move(request->project_chats), bj::object());
  if (!listed) co_return std::nullopt;
  const bj::object* page = listed->if_object();
  const bj::value* records = page != nullptr ? page->if_contains("records") : nullptr;
  if (records == nullptr || !records->is_array()) co_return std::nullopt;

  const bj::array& candidates = records->get_array();
  // With 620 records returned, the first 500 are searched.
  const std::size_t searched = std::min(candidates.size(), kKnownFailureRecords);
  for (std::size_t i = 0; i < searched; ++i) {
    const bj::value& record = candidates[i];
    // The local comparison comes first because each probe is an awaited host call.
    if (!records_failure_of(record, command)) continue;
    // A record that no longer holds doesn't end the search; a later one may still refuse the
    // command.
    if (!co_await probe_project_environment(core, project->id, record, now_ms)) continue;
    const bj::object& fields = record.get_object();
    // The order matters: the text fills the first placeholder and the id the second.
    co_return fmt::format(fmt::runtime(kKnownCommandFailureText), cj::text_member(fields, "text"),
                          cj::text_member(fields, "id"));
  }
  co_return std::nullopt;
}

Task<std::optional<std::string>> check_known_command_failure(AppCore& core, std::string chat_id, std::string command) {
  co_return co_await check_known_command_failure(core, std::move(chat_id), std::move(command), ct::now_unix_ms());
}

}  // namespace brackmoor::core
