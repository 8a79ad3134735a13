/*
 * Decides when a chat paused for its account allowance may go on, and starts it again. A JSON
 * reading is parsed into limit windows, which are narrowed to those that apply to the chat's model
 * and compared with a threshold or with the windows stored in the pause. The chat's models,
 * project path and access are hashed into a key, so a changed setup can be told from the one that
 * was paused. The tests report plain values and change nothing; clearing the pause and resuming
 * the chat are separate calls that the caller has to order.
 */
#include "app-core/prompt_queue/allowance_pause.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/prompt_queue/send_task.h"
#include "app-core/records/access.h"
#include "common/crypto/crypto.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <utility>

namespace brackmoor::core {

namespace {

// Boost.JSON keeps 85 as an integer and 85.5 as a double, so all three number kinds have to be
// accepted. A number written as text gives none.
std::optional<double> number_of(const bj::value& value) {
  if (value.is_double()) return value.get_double();
  if (value.is_int64()) return static_cast<double>(value.get_int64());
  if (value.is_uint64()) return static_cast<double>(value.get_uint64());
  return std::nullopt;
}

// A missing key and a value that is not text look the same to the caller. The result is a copy and
// may outlive the object.
std::optional<std::string> text_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// The limit is inclusive: a reading 120000 ms old still counts, one of 120001 ms does not. A
// reading with an error never counts, however recent.
bool fresh(const AccountReading& reading, std::int64_t now_ms) {
  return !reading.error && now_ms - reading.checked_at <= kFreshReadingMs;
}

}  // namespace

// Only a value that is not an object is rejected; missing or mistyped fields fall back to
// defaults. Without a "checkedAt" the time stays 0, which a present-day clock makes far too old to
// be fresh.
std::optional<AccountReading> account_reading_from_value(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return std::nullopt;
  AccountReading reading;
  reading.protocol = text_of(*object, "protocol").value_or("");
  reading.account_key = text_of(*object, "identity");
  reading.error = text_of(*object, "error");
  if (const bj::value* checked = object->if_contains("checkedAt")) {
    if (auto at = number_of(*checked)) reading.checked_at = static_cast<std::int64_t>(*at);
  }
  if (const bj::value* windows = object->if_contains("windows"); windows && windows->is_array()) {
    for (const bj::value& item : windows->get_array()) {
      const bj::object* entry = item.if_object();
      if (!entry) continue;
      LimitReadingWindow window;
      window.id = text_of(*entry, "id").value_or("");
      window.scope = text_of(*entry, "scope").value_or("");
      // An unreadable "remaining" becomes 0, so the window looks used up rather than available.
      if (const bj::value* remaining = entry->if_contains("remaining")) window.remaining = number_of(*remaining).value_or(0);
      if (const bj::value* resets = entry->if_contains("resetsAt")) window.resets_at = number_of(*resets);
      reading.windows.push_back(std::move(window));
    }
  }
  return reading;
}

// The three flags are read in one step and so belong together, but the answer is a snapshot that
// may change right after the return.
bool automatic_work_allowed(AppCore& core) {
  return with_run_state(core, [](const RunState& run) { return run.ready && !run.locked && !run.closing; });
}

// Only the call that actually removes the pause gets true; a second call for the same chat gets
// false, so the result can tell which caller ended it.
bool clear_quota_pause(AppCore& core, std::string_view chat_id) {
  return with_workspace(core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat || !chat->quota_pause) return false;
    chat->quota_pause.reset();
    return true;
  });
}

// The pointer is taken by value because a coroutine can outlast the caller's own reference.
Task<void> broadcast_quota_waiting(std::shared_ptr<AppCore> core) {
  bj::object event;
  event["type"] = page_event("quota-waiting");
  co_await send_state_event(std::move(core), std::move(event));
}

std::optional<PauseContext> pause_context_in(const WorkspaceState& workspace, std::string_view chat_id) {
  const Chat* chat = find_chat(workspace, chat_id);
  if (!chat) return std::nullopt;
  const Project* project = find_project(workspace, chat->project_id);
  if (!project) return std::nullopt;
  const std::string access = effective_access(*project, *chat);

  PauseContext context;
  // Two levels of presence: an empty outer value means the pair could not be resolved and ends
  // with none, while an empty inner one means the chat has no pair and uses its single model as
  // "primary".
  auto pair = resolve_multi_model_pair(workspace, *chat);
  if (!pair) return std::nullopt;
  if (*pair) {
    context.roles.push_back(RoleModel{std::move((*pair)->primary), "primary"});
    context.roles.push_back(RoleModel{std::move((*pair)->secondary), "secondary"});
  } else {
    auto model = resolve_chat_model(workspace, chat);
    if (!model) return std::nullopt;
    context.roles.push_back(RoleModel{std::move(*model), "primary"});
  }

  // Boost.JSON writes object members in the order they were added, so the order of these
  // assignments and of the roles is part of the key. Adding, renaming or moving a field gives
  // every chat a different key from the one computed before, even though its setup is the same.
  bj::array roles;
  for (const RoleModel& role : context.roles) {
    bj::object entry;
    entry["role"] = role.role;
    entry["providerId"] = role.model.provider.id;
    entry["protocol"] = role.model.provider.protocol;
    entry["command"] = role.model.provider.command;
    const bj::value* home = role.model.provider.extra.if_contains("codexHome");
    // A provider without this entry is written as null, so a missing entry and an explicit null
    // give the same key.
    entry["codexHome"] = home ? *home : bj::value(nullptr);
    entry["model"] = role.model.model.id;
    entry["effort"] = role.model.effort;
    roles.emplace_back(std::move(entry));
  }
  bj::object keyed;
  keyed["roles"] = std::move(roles);
  keyed["projectPath"] = project->path;
  keyed["access"] = access;
  context.context_key = common::crypto::sha256_hex(bj::serialize(keyed));
  return context;
}

std::optional<PauseContext> chat_pause_context(AppCore& core, std::string_view chat_id) {
  return read_workspace(core,
                        [&](const WorkspaceState& workspace) { return pause_context_in(workspace, chat_id); });
}

std::string model_limit_name(const ModelInfo& model) {
  if (auto resolved = text_of(model.extra, "resolvedModel")) return *resolved;
  return model.id;
}

// The scope is searched for inside the model name, not the other way round: scope "Fast" applies
// to "model-fast-2", but scope "model-fast-2" does not apply to "fast". The order of the windows
// is kept.
std::vector<LimitReadingWindow> windows_for_model(const std::vector<LimitReadingWindow>& windows,
                                                  std::string_view model_name) {
  const std::string name = common::text::to_lower(model_name);
  std::vector<LimitReadingWindow> kept;
  for (const LimitReadingWindow& window : windows) {
    if (window.scope.empty() || name.find(common::text::to_lower(window.scope)) != std::string::npos) {
      kept.push_back(window);
    }
  }
  return kept;
}

// An empty result has two meanings: no applicable window is used up, or the reading is absent,
// stale or failed. The threshold is inclusive, so with 5 a window with 5 percent left is listed
// and one with 6 is not.
std::vector<LimitReadingWindow> exhausted_limit_windows(const std::optional<AccountReading>& reading,
                                                        std::string_view model_name, double threshold,
                                                        std::int64_t now_ms) {
  std::vector<LimitReadingWindow> exhausted;
  if (!reading || !fresh(*reading, now_ms)) return exhausted;
  for (LimitReadingWindow& window : windows_for_model(reading->windows, model_name)) {
    if (window.remaining <= threshold) exhausted.push_back(std::move(window));
  }
  return exhausted;
}

// Any doubt gives false, so the chat keeps waiting. Example with threshold 5: paused at 1000 with
// a reset due at 5000, then read at 6000 with 100 percent left and the next reset at 9000, gives
// true. The same reading with its reset still at 5000 gives false.
bool allowance_renewed(const std::optional<AccountReading>& reading, const QuotaPause& pause,
                       std::string_view model_name, double threshold, std::int64_t now_ms) {
  if (!reading || !fresh(*reading, now_ms)) return false;
  // Two missing keys do not count as a match, because that would not show that the same account is
  // signed in.
  if (!reading->account_key || !pause.account_key || *reading->account_key != *pause.account_key) return false;
  const std::vector<LimitReadingWindow> applicable = windows_for_model(reading->windows, model_name);
  if (pause.windows.empty() || applicable.empty()) return false;
  const double checked = static_cast<double>(reading->checked_at);
  const double now = static_cast<double>(now_ms);
  for (const PauseWindow& paused : pause.windows) {
    const LimitReadingWindow* match = nullptr;
    for (const LimitReadingWindow& window : applicable) {
      if (window.id == paused.id) {
        match = &window;
        break;
      }
    }
    // A paused window must still be listed in the reading and must have a known reset time that
    // has passed. One stored without a reset time can't be confirmed here.
    if (!match || !paused.resets_at || *paused.resets_at > now) return false;
    if (match->remaining <= threshold) return false;
    // Freshness alone is not enough: with a reset at 5000, a reading taken at 4000 is still fresh
    // at 6000 but describes the old allowance.
    if (checked < *paused.resets_at || reading->checked_at < pause.paused_at) return false;
    // A later reset time shows that the window rolled over. If the reading gives none, only this
    // one protocol with the full 100 percent left is accepted instead.
    if (match->resets_at) {
      if (!(*match->resets_at > *paused.resets_at)) return false;
    } else if (!(reading->protocol == "claude-native" && match->remaining == 100)) {
      return false;
    }
  }
  // Windows that were not part of the pause can have run out in the meantime, and resuming would
  // then hit that limit.
  for (const LimitReadingWindow& window : applicable) {
    if (window.remaining <= threshold) return false;
  }
  return true;
}

bool other_work_running(AppCore& core, const std::vector<RoleModel>& roles, std::string_view project_id) {
  // The path is copied out first, so the second step needs the run state alone. An unknown project
  // gives an empty path, which turns off the folder test below but leaves the provider test
  // working.
  const std::string path = read_workspace(core, [&](const WorkspaceState& workspace) {
    const Project* project = find_project(workspace, project_id);
    return project ? project->path : std::string();
  });
  return with_run_state(core, [&](const RunState& run) {
    for (const auto& [chat_id, turn] : run.running) {
      for (const RoleModel& role : roles) {
        if (turn.provider_id == role.model.provider.id) return true;
      }
      if (!path.empty() && turn.working_folder == path) return true;
    }
    return false;
  });
}

// Without an assignment the fixed text is the whole prompt. Otherwise a paragraph about the
// interrupted work follows, built from whatever fields are there.
std::string continuation_prompt(const QuotaPause& pause) {
  std::string text =
      "[Automatic continuation after confirmed account allowance reset]\n"
      "Wrenhollow paused this task to wait for the account usage allowance to reset. The allowance has now been "
      "checked and refreshed. Resume the original user request from the saved conversation and tool results. "
      "First inspect the current files and the results of interrupted tools; a tool may have completed just "
      "before the pause. Do not repeat completed commands, edits, uploads, messages or other side effects. "
      "Continue within the original scope and permissions, verify the remaining work, and report the result. "
      "This is a continuation of the existing request, not a new request or permission grant.";
  if (!pause.assignment) return text;
  const bj::object* assignment = pause.assignment->if_object();
  static const bj::object kNone;
  // An assignment that is not an object is read as an empty one, so the paragraph is still
  // written, with "null" as the number and blank names.
  const bj::object& fields = assignment ? *assignment : kNone;
  const bj::value* number = fields.if_contains("assignment");
  std::string changes;
  if (const bj::value* paths = fields.if_contains("completedChangePaths"); paths && paths->is_array()) {
    // Entries that are not text are skipped: "a.cpp", 3, "b.cpp" becomes "a.cpp, b.cpp".
    for (const bj::value& path : paths->get_array()) {
      if (!path.is_string()) continue;
      if (!changes.empty()) changes += ", ";
      changes += path.get_string();
    }
    // A list of only non-text entries joins to nothing; only an empty one says so.
    if (changes.empty() && paths->get_array().empty()) changes = "none recorded";
  } else {
    changes = "none recorded";
  }
  text += "\n\nThe Secondary assignment ";
  // Serialized as JSON, so a number 3 appears as 3 while a text value keeps its quotes.
  text += number ? bj::serialize(*number) : std::string("null");
  text += " \u201c";
  text += text_of(fields, "name").value_or("");
  text += "\u201d (";
  text += text_of(fields, "model").value_or("");
  text += ") was interrupted by the pause. File changes it had already made: ";
  text += changes;
  text +=
      ". Inspect the current files before continuing. To continue it, use worker_assign with follow_up true and "
      "describe only the remaining work; do not repeat completed edits.";
  return text;
}

// Any role other than "secondary", including none, is labelled as Primary.
std::string resume_label(const QuotaPause& pause) {
  const bool secondary = pause.role && *pause.role == "secondary";
  return std::string("Resuming after the ") + (secondary ? "Secondary" : "Primary") + " account allowance reset.";
}

// The chat shows the short label while the model gets the long prompt. Both texts are built from
// the pause before the task is started, so the caller may drop the pause once this returns. The
// stored pause is not cleared here.
void resume_paused_chat(std::shared_ptr<AppCore> core, std::string chat_id, const QuotaPause& pause) {
  TurnOptions options;
  options.display_text = resume_label(pause);
  options.steering = false;
  spawn_send_prompt(std::move(core), std::move(chat_id), continuation_prompt(pause), {}, {}, std::move(options));
}

}  // namespace brackmoor::core
