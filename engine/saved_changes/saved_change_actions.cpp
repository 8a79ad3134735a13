/*
 * Carries out three host methods on a chat's saved changes, two that read and one that writes.
 * Each takes what it needs from the application core, lets the core go, and awaits the file work
 * on the blocking pool. The two readers answer straight from that result. The restore then reaches
 * for the core a second time, looks the chat and change up again, records the outcome in the
 * workspace, hands a copy to the chat index and saves. A stop after the file work therefore leaves
 * the file restored but the record incomplete.
 */
#include "engine/saved_changes/saved_change_actions.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/readers.h"
#include "app-core/core/saving.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/records/message.h"
#include "common/async/offload.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/async/offload.h"
#include "engine/saved_changes/saved_change_texts.h"
#include "files/engine/file_tool.h"
#include "files/saved_changes/change_blob.h"
#include "files/saved_changes/change_refs_json.h"
#include "files/snapshots/restore_change.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace brackmoor::engine::saved_changes_unit {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::async::Task;
using core::HostActionContext;
using core::HostActionOutcome;

namespace saved_change_actions_detail {

/// The argument as text; the empty text when it is missing or not text.
std::string text_argument(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

/// The chat of the request and the core, as "activity-detail" and
/// "change-preview" both need them first.
struct ChatAndCore {
  std::string chat_id;
  std::shared_ptr<core::AppCore> core;
};

// The chat is tested before the core, so a request without a chat gets the "choose a chat" text
// even when no core can be reached. The result shares ownership of the core; both callers reset it
// before they await anything.
Result<ChatAndCore> chat_and_core(const SavedChangeServices& services, const HostActionContext& context) {
  if (!context.chat_id) return std::unexpected(CoreError::invalid(kChooseChatFirstText));
  auto core = services.core_cell->application_core();
  if (!core) return std::unexpected(std::move(core.error()));
  return ChatAndCore{*context.chat_id, std::move(*core)};
}

HostActionOutcome answer(bj::value value) { return HostActionOutcome{.value = std::move(value), .effects = {}}; }

/// The chat's first saved change, messages and their "changes" in order,
/// whose "id" is the text `change_id`.
bj::value* find_saved_change(core::Chat& chat, std::string_view change_id) {
  // The result points into `chat`, so it must not be used once the messages or their changes are
  // added to or removed. Entries that are not objects, or whose id is not text, are passed over,
  // which means that a found entry is always an object.
  for (core::Message& message : chat.messages) {
    if (!message.changes) continue;
    for (bj::value& entry : *message.changes) {
      const bj::object* object = entry.if_object();
      const bj::value* id = object ? object->if_contains("id") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == change_id) return &entry;
    }
  }
  return nullptr;
}

/// The chat's access as the file engine takes it: a restore was confirmed
/// by the user, so only a read-only chat is held back.
files::ToolAccess restore_access(const HostActionContext& context) {
  // Only the exact text "read" gives ReadOnly. A missing access, or any other text, gives Free.
  return context.access && *context.access == "read" ? files::ToolAccess::ReadOnly : files::ToolAccess::Free;
}

/// The assistant message that records a restore, with its own change entry.
Result<core::Message> restore_message(const files::FileChange& change, std::string_view path,
                                      std::string_view project_path) {
  bj::object entry = files::serialize_file_change(change);
  // The restore is a change of its own: with a fresh id, a lookup by id tells this entry from the
  // change that was restored.
  entry.emplace("id", common::text::new_uuid_v4());
  entry.emplace("projectPath", project_path);
  bj::array changes;
  changes.emplace_back(std::move(entry));

  bj::object message;
  message.emplace("id", common::text::new_uuid_v4());
  message.emplace("role", "assistant");
  message.emplace("content", "Restored " + std::string(path) + " after your confirmation.");
  message.emplace("changes", std::move(changes));
  message.emplace("at", core::now_timestamp());
  // The message is built as JSON and goes through the record reader, so a shape the reader refuses
  // ends here as a Storage error and never reaches the chat.
  auto record = core::message_from_value(bj::value(std::move(message)));
  if (!record) return std::unexpected(CoreError::storage(std::move(record.error().message)));
  return std::move(*record);
}

}  // namespace saved_change_actions_detail

Task<Result<HostActionOutcome>> activity_detail_action(SavedChangeServices services, bj::object args,
                                                       HostActionContext context) {
  using namespace saved_change_actions_detail;
  auto found = chat_and_core(services, context);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const std::string reference = text_argument(args, "ref");
  // The reference comes from the caller, so it is matched against this chat's activities before
  // the store is touched. A reference that belongs to another chat's activity gets the same "not
  // found" text as an unknown one.
  const bool held = core::has_activity_detail_ref(*found->core, found->chat_id, reference);
  // The core is let go before the wait, so a slow read does not keep it alive.
  found->core.reset();
  if (!held) co_return std::unexpected(CoreError::invalid(kActivityNotFoundText));

  auto read = [store = services.store, reference] { return files::read_change_blob(store, reference); };
  auto text = co_await common::async::offload(*services.blocking_pool, std::move(read));
  if (!text) co_return std::unexpected(CoreError::storage(std::move(text.error().message)));

  // `kept` is a view into `text`, which has to stay unchanged until the reply has copied it.
  const std::string_view kept = common::text::truncate_scalars(*text, kActivityDetailCharacters);
  bj::object reply;
  reply.emplace("text", kept);
  // Both sizes are in bytes, and they differ only if something was cut: a detail of exactly
  // 200,000 characters gives false, one of 200,001 gives true.
  reply.emplace("truncated", kept.size() < text->size());
  co_return answer(bj::value(std::move(reply)));
}

Task<Result<HostActionOutcome>> change_preview_action(SavedChangeServices services, bj::object args,
                                                      HostActionContext context) {
  using namespace saved_change_actions_detail;
  auto found = chat_and_core(services, context);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The whole argument object goes in, because the id is compared as a JSON value here; the
  // restore below takes the id as text instead.
  auto change = core::change_record(*found->core, found->chat_id, args);
  found->core.reset();
  if (!change) co_return std::unexpected(CoreError::invalid(kSavedChangeNotFoundText));

  // Inline texts of an older record are stored on the way: blobs the chat
  // does not refer to, since the preview works on a copy.
  auto build = [store = services.store, change = std::move(*change)] { return build_change_preview(store, change); };
  auto preview = co_await common::async::offload(*services.blocking_pool, std::move(build));
  // The error passes through as it is, since build_change_preview has already given it its kind.
  if (!preview) co_return std::unexpected(std::move(preview.error()));
  co_return answer(std::move(*preview));
}

Task<Result<HostActionOutcome>> restore_change_action(SavedChangeServices services, bj::object args,
                                                      HostActionContext context) {
  using namespace saved_change_actions_detail;
  if (!context.chat_id) co_return std::unexpected(CoreError::invalid(core::kChatNotFoundText));
  if (!context.project) co_return std::unexpected(CoreError::invalid(core::kChooseProjectFirstText));
  const std::string chat_id = *context.chat_id;
  const std::string project_path = context.project->root;
  const std::string change_id = text_argument(args, "changeId");

  std::optional<bj::value> change;
  {
    // This block limits how long the core is held: the handle is gone before the restore is
    // awaited, and `change` outlives it.
    auto core = services.core_cell->application_core();
    if (!core) co_return std::unexpected(std::move(core.error()));
    change = core::change_by_id(**core, chat_id, change_id);
  }
  if (!change) co_return std::unexpected(CoreError::invalid(kSavedChangeNotFoundText));
  const bj::object& record = change->get_object();
  // A null "restoredAt" counts as not restored, just like a missing one.
  if (const bj::value* restored = record.if_contains("restoredAt"); restored != nullptr && !restored->is_null()) {
    co_return std::unexpected(CoreError::invalid(kAlreadyRestoredText));
  }
  const bj::value* path_member = record.if_contains("path");
  if (path_member == nullptr || !path_member->is_string()) {
    co_return std::unexpected(CoreError::invalid(kNoFilePathText));
  }
  const std::string path(path_member->get_string());
  // The restore works from these references. A record that cannot be read as references stops
  // here, before the file is touched.
  auto refs = files::change_refs_from_json(*change);
  if (!refs) co_return std::unexpected(CoreError::storage(std::move(refs.error().message)));

  // The confirmation is passed on as `approved`, while the chat's own access still travels beside
  // it, so a chat with "read" access asks for the restore as ReadOnly.
  files::FileToolContext job{.project_folder = project_path,
                             .data_folder = services.data_dir,
                             .access = restore_access(context),
                             .approved = true};
  // The job owns its context, path and references, and it carries a cancel check made from the
  // request's scope. `path` is copied, not moved, because the recorded message needs it
  // afterwards.
  auto restore = [job = std::move(job), cancel = core::cancel_check(context.scope), path, refs = std::move(*refs)] {
    return files::restore_saved_change(cancel, job, path, refs);
  };
  auto restored = co_await common::async::offload_unless_lost(*services.blocking_pool, std::move(restore));
  // An empty outer result means that the job ended without an answer; the inner error below is the
  // restore's own refusal or failure, with its own text.
  if (!restored) co_return std::unexpected(CoreError::service(kRestoreWorkerStoppedText));
  if (!*restored) co_return std::unexpected(CoreError::service(std::move(restored->error().message)));

  // The message is built before the workspace is entered, so the step under the lock has nothing
  // left to parse.
  auto message = restore_message((*restored)->change, path, project_path);
  if (!message) co_return std::unexpected(std::move(message.error()));

  // The core is asked for anew, since the first handle was dropped before the wait and the core
  // may have become unreachable meanwhile.
  auto core = services.core_cell->application_core();
  if (!core) co_return std::unexpected(std::move(core.error()));
  std::optional<core::Chat> indexed;
  // The chat and the change may have gone while the file was written, so both are looked up again
  // by id. Both lookups come before the first edit: an error returned from here leaves the
  // workspace as it was.
  auto recorded = with_workspace(**core, [&](core::WorkspaceState& workspace) -> common::Status {
    core::Chat* chat = core::find_chat(workspace, chat_id);
    if (chat == nullptr) return std::unexpected(CoreError::invalid(kChatGoneText));
    bj::value* entry = find_saved_change(*chat, change_id);
    if (entry == nullptr) return std::unexpected(CoreError::invalid(kSavedChangeGoneText));
    bj::object& object = entry->get_object();
    // A null "restoredAt" got past the earlier test, so the member can already be there. It has to
    // be assigned, because emplace leaves an existing key untouched.
    if (bj::value* stamp = object.if_contains("restoredAt")) {
      *stamp = bj::string(core::now_timestamp());
    } else {
      object.emplace("restoredAt", core::now_timestamp());
    }
    // Appending comes after the stamp: growing the messages may move them, and `object` points
    // into one of them.
    chat->messages.push_back(std::move(*message));
    // The copy is taken after both edits, so the index sees the stamp and the new message. Without
    // a host there is nothing to index, and the copy is spared.
    if ((*core)->host) indexed = *chat;
    return {};
  });
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // Indexed from a copy: the index is outside the core.
  if (indexed) (*core)->host->role<core::ChatIndexHost>().index_chat(std::move(*indexed));
  // By now the file and the workspace in memory have both changed; a failed save is reported but
  // undoes neither.
  auto saved = co_await core::save_workspace(*core);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return HostActionOutcome{.value = nullptr, .effects = {core::StateRefreshEffect{}}};
}

}  // namespace brackmoor::engine::saved_changes_unit
