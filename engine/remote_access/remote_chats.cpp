/*
 * Answers which chat a remote principal may see and in what state. A lookup opens the core through
 * RemoteCoreAccess, asks for a summary limited to the principal's projects, then lays the live run
 * state over the stored status. Failures travel as BackendErrorKind values, so no core error text
 * leaves with them.
 */
#include "engine/remote_access/remote_chats.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "remote/wire/json_out.h"

#include <utility>

namespace brackmoor::engine::remote_access_unit {

namespace bj = boost::json;
using remote::BackendErrorKind;

namespace {

// Stored statuses have no running or waiting value; live_chat_summary sets those afterwards. A
// value the switch does not list reads as Idle.
remote::ChatStatus wire_status(core::StoredChatStatus status) {
  switch (status) {
    case core::StoredChatStatus::Idle:
      return remote::ChatStatus::Idle;
    case core::StoredChatStatus::Finished:
      return remote::ChatStatus::Finished;
    case core::StoredChatStatus::Failed:
      return remote::ChatStatus::Failed;
    case core::StoredChatStatus::Cancelled:
      return remote::ChatStatus::Cancelled;
  }
  return remote::ChatStatus::Idle;
}

}  // namespace

std::expected<std::shared_ptr<core::AppCore>, BackendErrorKind> RemoteCoreAccess::open() const {
  // The lock is checked before the cell, so a locked app answers Forbidden even when the core is
  // gone too.
  if (locked()) return std::unexpected(BackendErrorKind::Forbidden);
  if (!core_cell) return std::unexpected(BackendErrorKind::BackendUnavailable);
  auto core = core_cell->application_core();
  if (!core) return std::unexpected(BackendErrorKind::BackendUnavailable);
  return std::move(*core);
}

std::string clip_bytes(std::string text, std::size_t max_bytes) {
  // Example with a limit of 160: 159 ASCII bytes and a two-byte character make 161, and the cut
  // leaves 159 rather than half a character.
  if (text.size() <= max_bytes) return text;
  // Stored texts are valid UTF-8; the cut keeps whole characters.
  text.resize(common::text::truncate_bytes(text, max_bytes).size());
  return text;
}

remote::ChatSummary live_chat_summary(core::AppCore& core, core::RemoteChatSummary summary) {
  remote::ChatSummary live{.id = std::move(summary.id),
                           .project_id = std::move(summary.project_id),
                           .title = clip_bytes(std::move(summary.title), kRemoteTitleBytes),
                           .status = wire_status(summary.status),
                           .revision = std::move(summary.revision)};
  // Uses live.id because summary.id has been moved from by now.
  if (core::is_chat_running(core, live.id)) live.status = remote::ChatStatus::Running;
  if (core::chat_has_pending_approval(core, live.id)) live.status = remote::ChatStatus::WaitingForApproval;
  return live;
}

bj::value summary_value(const remote::ChatSummary& summary) {
  // The record's one written form, read back as a value for the receipt.
  return common::json::parse(remote::wire::to_json(summary)).value();
}

std::expected<remote::ChatSummary, BackendErrorKind> lookup_remote_chat(const RemoteCoreAccess& access,
                                                                        const remote::Principal& principal,
                                                                        std::string_view chat_id) {
  auto core = access.open();
  if (!core) return std::unexpected(core.error());
  auto summary = core::remote_chat_summary(**core, chat_id, principal.project_ids);
  // A chat outside the principal's projects gets the same answer as one that does not exist, so a
  // client cannot tell them apart.
  if (!summary) return std::unexpected(BackendErrorKind::NotFound);
  return live_chat_summary(**core, std::move(*summary));
}

}  // namespace brackmoor::engine::remote_access_unit
