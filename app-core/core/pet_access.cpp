/*
 * Gives the pet service its view of the workspace and carries its two writes, new settings and a
 * change of active chat, back into it. A snapshot is built under the core lock out of copies: each
 * reply's text is picked from the message's flow or content, reduced to one paragraph and cut to
 * size. The writes upgrade the cell, run their checks, change the workspace in one short locked
 * step and save only after that step has ended. Their coroutines are free functions that own the
 * cell they were given, so a running task does not depend on the PetCoreAccess it was started
 * from.
 */
#include "app-core/core/pet_access.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_lock_host.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/readers.h"
#include "app-core/core/requests.h"
#include "app-core/core/saving.h"
#include "app-core/store/settings_registry.h"
#include "common/text/text.h"

#include <array>
#include <ranges>
#include <utility>

namespace brackmoor::core {

namespace {

/// The assistant's name while the core is not available.
constexpr const char* kDefaultAssistantName = "Assistant";
constexpr const char* kPetSettingKey = "petAssistant";
constexpr std::string_view kParagraphBreak = "\n\n";

/// The members of the pet settings record, in the order they are checked.
constexpr std::array<std::string_view, 4> kPetSettingMembers{"enabled", "selectedId", "size", "position"};

// The result owns its text, so a reply can outlive the message it was cut from.
std::string cut(std::string_view text, std::size_t limit) {
  return std::string(common::text::truncate_scalars(text, limit));
}

// The "text" of the flow's last block of type "text" when it is a JSON
// text; none in every other case.
std::optional<std::string_view> last_flow_text(const Message& message) {
  if (!message.flow) return std::nullopt;
  // Walked from the back, so the first "text" block met decides; blocks that are no objects or
  // have another type are passed over.
  for (const bj::value& block : std::views::reverse(*message.flow)) {
    const bj::object* object = block.if_object();
    if (!object) continue;
    const bj::value* type = object->if_contains("type");
    if (!type || !type->is_string() || type->get_string() != "text") continue;
    const bj::value* text = object->if_contains("text");
    // The search ends at this block even when its "text" is no string: a flow of text "a" followed
    // by text 5 gives none, not "a", and pet_reply_text then uses the content.
    if (text && text->is_string()) return std::string_view(text->get_string());
    return std::nullopt;
  }
  return std::nullopt;
}

// The first piece between paragraph breaks that is not blank, untrimmed;
// the whole source when every piece is blank.
std::string_view first_paragraph(std::string_view source) {
  // For "\n\n \n\nHi\n\nBye" the pieces tried are "" from 0, " " from 2 and "Hi" from 5, which is
  // returned.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = source.find(kParagraphBreak, start);
    const std::string_view piece =
        end == std::string_view::npos ? source.substr(start) : source.substr(start, end - start);
    if (!common::text::is_blank(piece)) return piece;
    if (end == std::string_view::npos) return source;
    // When the source ends in a break, start equals its size here; find then gives npos and substr
    // an empty piece, so the loop still ends.
    start = end + kParagraphBreak.size();
  }
}

PetReply pet_reply(const Message& message) {
  PetReply reply{.message_id = message.id,
                 .role = message.role,
                 .text = pet_reply_text(message),
                 .status = message.status,
                 .error = std::nullopt,
                 .pause_notice = std::nullopt,
                 .parts = {}};
  if (message.error) reply.error = cut(*message.error, kPetReplyNoteLimit);
  if (const bj::value* notice = message.extra.if_contains("pauseNotice"); notice && notice->is_string())
    reply.pause_notice = cut(notice->get_string(), kPetReplyNoteLimit);
  reply.parts.push_back(PetContentPart{.type = "text", .text = reply.text});
  return reply;
}


// A null cell becomes an ordinary error, so callers handle one kind of failure whether the cell is
// absent or application_core() refuses.
Result<std::shared_ptr<AppCore>> upgrade(const std::shared_ptr<CoreHandleCell>& cell) {
  if (!cell) return std::unexpected(CoreError::invalid(kCoreUnavailableText));
  return cell->application_core();
}

Status check_pet_settings(const bj::object& settings) {
  for (std::string_view member : kPetSettingMembers) {
    // Descriptors are registered under the dotted name, so "size" is looked up as
    // "petAssistant.size".
    std::string name = std::string(kPetSettingKey) + "." + std::string(member);
    const SettingDescriptor* descriptor = find_setting(name);
    if (!descriptor) return std::unexpected(CoreError::invalid(kUnknownPetSettingText));
    const bj::value* given = settings.if_contains(member);
    // A member left out is validated as null, which leaves it to that member's descriptor whether
    // it may be missing.
    const bj::value value = given ? *given : bj::value(nullptr);
    if (!descriptor->validate(value)) return std::unexpected(CoreError::invalid(kInvalidPetSettingsText));
  }
  return {};
}

// Taken by value, both arguments live in the coroutine's frame across its suspensions.
Task<Status> update_pet_settings_task(std::shared_ptr<CoreHandleCell> cell, bj::object settings) {
  auto core = upgrade(cell);
  if (!core) co_return std::unexpected(std::move(core.error()));
  if (auto checked = check_pet_settings(settings); !checked) co_return checked;
  // The flag is read in a step of its own that ends before with_workspace begins: taking the core
  // lock while holding the run lock would break the lock order.
  if (with_run_state(**core, [](const RunState& run) { return run.closing; })) {
    co_return std::unexpected(CoreError::invalid(kAppClosingText));
  }
  // Replaces the stored record as a whole rather than merging, so members missing from the new one
  // do not survive. The move must come after the checks, which read the same object.
  with_workspace(**core, [&](WorkspaceState& workspace) { workspace.settings[kPetSettingKey] = std::move(settings); });
  std::shared_ptr<AppCore> saving = *core;
  // A failed save returns before the event is sent, so listeners hear only of settings that were
  // saved.
  if (auto saved = co_await save_workspace(std::move(saving)); !saved) co_return saved;
  emit_core_event(**core, bj::object{{"type", kPetsUpdatedEventType}});
  co_return Status{};
}

// Makes the chat (the given one, else the active one) and its project the
// active ones. Nothing to do without either; "Chat not found." for a chat
// that is missing or internal.
Status activate_chat(WorkspaceState& workspace, const std::optional<std::string>& chat_id) {
  // The active chat stands in only when no id was given; an id that matches nothing is an error,
  // not a fallback.
  const std::optional<std::string> target = chat_id ? chat_id : workspace.active_chat_id;
  if (!target) return {};
  const Chat* chat = find_chat(workspace, *target);
  if (!chat || !is_visible_chat(*chat)) return std::unexpected(CoreError::invalid(kChatNotFoundText));
  // Both ids change under the same hold of the core lock, so no reader sees the new chat paired
  // with the former project.
  workspace.active_project_id = chat->project_id;
  workspace.active_chat_id = chat->id;
  return {};
}

Task<Result<bj::value>> open_chat_task(std::shared_ptr<CoreHandleCell> cell, std::optional<std::string> chat_id) {
  auto upgraded = upgrade(cell);
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  std::shared_ptr<AppCore> core = std::move(*upgraded);

  auto state = co_await core->host->role<AppLockHost>().app_lock_state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The host's report and the core's own lock are separate checks, and both must pass before the
  // browser is hidden or the workspace changes.
  if (reports_locked(*state)) co_return std::unexpected(CoreError::locked());
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));

  co_await hide_shared_browser(core->host->role<ActionHost>());

  const Status activated =
      with_workspace(*core, [&](WorkspaceState& workspace) { return activate_chat(workspace, chat_id); });
  if (!activated) co_return std::unexpected(activated.error());

  std::shared_ptr<AppCore> saving = core;
  if (auto saved = co_await save_workspace(std::move(saving)); !saved) co_return std::unexpected(std::move(saved.error()));
  // Checked again because the app may have locked while the calls above were awaited; the state
  // view is then withheld, though the chat stays active.
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  // Written, and read back into its tree, on the blocking pool: a large
  // workspace's view holds neither the core lock nor the engine's I/O thread.
  std::shared_ptr<const std::string> view = co_await written_workspace_state_view(core);
  // The view travels by shared pointer with the text member left empty, which spares a copy of the
  // whole workspace's text.
  common::json::OutgoingValue answer(common::json::WrittenJson{.text = {}, .shared = std::move(view)});
  co_return co_await answer_tree(core, std::move(answer));
}

}  // namespace

// Pet chat snapshot -------------------------------------------------------------

std::string pet_reply_text(const Message& message) {
  // An empty flow text still wins over the content, since value_or steps in only when there is
  // none.
  const std::string_view source = last_flow_text(message).value_or(std::string_view(message.content));
  return cut(first_paragraph(source), kPetReplyTextLimit);
}

std::optional<PetChatSnapshot> pet_chat_snapshot(AppCore& core, std::string_view chat_id) {
  // The return type is spelled out because the lambda returns both nullopt and a snapshot, from
  // which none could be deduced.
  return read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<PetChatSnapshot> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::nullopt;
    PetChatSnapshot snapshot{.replies = {},
                             .chat_id = chat->id,
                             .project_id = chat->project_id,
                             .title = chat->title,
                             .internal = chat->internal_agent || chat->internal_native};
    // Going backwards stops the walk once four replies are found: of r1 to r6 it collects r6, r5,
    // r4, r3, and the reversal below restores r3 to r6.
    for (const Message& message : std::views::reverse(chat->messages)) {
      if (snapshot.replies.size() == kPetReplyCount) break;
      if (message.role == "assistant") snapshot.replies.push_back(pet_reply(message));
    }
    std::ranges::reverse(snapshot.replies);
    return snapshot;
  });
}

// PetCoreAccess ------------------------------------------------------------------

PetCoreAccess::PetCoreAccess(std::shared_ptr<CoreHandleCell> cell, std::function<bool()> app_lock_engaged,
                             std::shared_ptr<std::atomic<bool>> display_flag)
    : cell_(std::move(cell)), app_lock_engaged_(std::move(app_lock_engaged)), display_flag_(std::move(display_flag)) {}

// Drops the error for the readers, which answer a fallback instead of a failure.
std::shared_ptr<AppCore> PetCoreAccess::core_or_null() const {
  auto core = upgrade(cell_);
  return core ? std::move(*core) : nullptr;
}

// Testing for an empty probe first also avoids calling it, which would throw
// std::bad_function_call.
bool PetCoreAccess::app_lock_engaged() const { return !app_lock_engaged_ || app_lock_engaged_(); }

std::optional<bj::value> PetCoreAccess::pet_settings() const {
  auto core = core_or_null();
  if (!core) return std::nullopt;
  return setting_copy(*core, "petAssistant");
}

Task<Status> PetCoreAccess::update_pet_settings(bj::object settings) const {
  return update_pet_settings_task(cell_, std::move(settings));
}

bool PetCoreAccess::pets_may_show() const {
  if (!display_flag_ || !display_flag_->load()) return false;
  return !app_lock_engaged();
}

std::string PetCoreAccess::assistant_name() const {
  auto core = core_or_null();
  if (!core) return kDefaultAssistantName;
  // Qualified because the member of the same name hides the namespace's function.
  return core::assistant_name(*core);
}

std::optional<PetChatSnapshot> PetCoreAccess::chat_snapshot(std::string_view chat_id) const {
  auto core = core_or_null();
  if (!core) return std::nullopt;
  return pet_chat_snapshot(*core, chat_id);
}

std::optional<PetChatSnapshot> PetCoreAccess::active_chat_snapshot() const {
  auto core = core_or_null();
  if (!core) return std::nullopt;
  // The id is a copy and the snapshot takes the lock anew, so a chat removed in between simply
  // gives none.
  const std::optional<std::string> active = active_chat_id(*core);
  if (!active) return std::nullopt;
  return pet_chat_snapshot(*core, *active);
}

std::optional<std::string> PetCoreAccess::project_name(const std::optional<std::string>& project_id) const {
  auto core = core_or_null();
  if (!core) return std::nullopt;
  return core::project_name(*core, project_id);
}

Task<Result<bj::value>> PetCoreAccess::open_chat(std::optional<std::string> chat_id) const {
  return open_chat_task(cell_, std::move(chat_id));
}

// Probes ---------------------------------------------------------------------------

std::function<bj::array()> saved_mcp_servers(std::shared_ptr<CoreHandleCell> cell) {
  // The cell is upgraded at each call, not when the probe is made, so a probe created early
  // answers from whatever core is available later.
  return [cell = std::move(cell)]() -> bj::array {
    auto core = upgrade(cell);
    if (!core) return {};
    return mcp_servers_snapshot(**core);
  };
}

std::function<bool()> app_locked(std::function<bool()> is_app_locked) {
  return [is_app_locked = std::move(is_app_locked)] { return !is_app_locked || is_app_locked(); };
}

std::function<bool()> app_unlocked(std::function<bool()> is_app_locked) {
  // Built on app_locked so that an empty callback, read as locked, makes this probe answer false.
  return [locked = app_locked(std::move(is_app_locked))] { return !locked(); };
}

}  // namespace brackmoor::core
