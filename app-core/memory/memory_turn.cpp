#include "app-core/memory/memory_turn.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/memory/memory_retrieval.h"
#include "app-core/memory/project_memory.h"

#include <boost/json/array.hpp>

#include <memory>
#include <utility>

namespace brackmoor::core {

namespace {

/// What the memory keeps of one turn between its points.
struct MemoryTurn {
  /// The search asked for as the turn began, until its retrieval takes it.
  std::shared_ptr<MemoryPrefetch> prefetch;
  /// The matches the retrieval kept (a JSON array).
  bj::array matches;
};

/// The project memory that fits the prompt, as evidence; a failed retrieval
/// counts as one without matches.
Task<void> retrieve_memory(const TurnView& turn, RoundsStart& start, std::shared_ptr<MemoryTurn> memory) {
  auto answer = co_await retrieve_project_memory(*turn.core, turn.chat_id, start.prompt, kMemoryRetrievalMatches,
                                                 window_share_characters(start.context_window, 0.06, 8000),
                                                 std::move(memory->prefetch));
  const bj::object* found = answer ? answer->if_object() : nullptr;
  const bj::value* matches = found ? found->if_contains("matches") : nullptr;
  if (!matches || !matches->is_array() || matches->get_array().empty()) co_return;
  start.history += project_memory_note(*answer);
  memory->matches = matches->get_array();
}

/// Which of the turn's memory matches the round's request held, recorded as
/// used by the assistant message and shown to the desktop.
Task<Status> record_memory_use(const TurnView& turn, std::shared_ptr<MemoryTurn> memory, std::string request_text) {
  AppCore& core = *turn.core;
  auto used = co_await format_project_memory_block(core, turn.chat_id, turn.message_id, bj::value(memory->matches),
                                                   std::move(request_text));
  if (!used) co_return std::unexpected(std::move(used.error()));
  const bj::object& result = used->as_object();
  with_workspace(core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, turn.chat_id);
    Message* message = chat ? find_message(*chat, turn.message_id) : nullptr;
    if (!message) return;
    message->extra["projectContext"] = result.at("matches");
    message->extra["memoryUsedIds"] = result.at("usedIds");
  });
  bj::object context;
  context.emplace("type", page_event("project-context"));
  context.emplace("matches", result.at("matches"));
  turn.apply_event(turn.state, std::move(context));
  bj::object changed;
  changed.emplace("type", page_event("project-memory-changed"));
  changed.emplace("projectId", turn.project_id);
  emit_core_event(core, std::move(changed));
  co_return Status{};
}

}  // namespace

std::optional<TurnPart> begin_memory_turn(const TurnView& turn, const std::string& prompt) {
  if (turn.project_memory_off) return std::nullopt;
  auto memory = std::make_shared<MemoryTurn>();
  TurnPart part;
  if (!turn.internal_agent) {
    // Asked now, while the turn saves and takes its checkpoint, so that the
    // retrieval finds the answers ready.
    memory->prefetch = prefetch_project_memory(turn.core, turn.chat_id, prompt, kMemoryRetrievalMatches);
    part.before_rounds = [memory](const TurnView& view, RoundsStart& start) {
      return retrieve_memory(view, start, memory);
    };
  }
  part.after_request = [memory](const TurnView& view, std::string request_text) {
    return record_memory_use(view, memory, std::move(request_text));
  };
  return part;
}

}  // namespace brackmoor::core
