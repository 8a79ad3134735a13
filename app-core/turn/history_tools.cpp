/*
 * Serves the model's lookups into earlier work: run_history_tool matches the requested name
 * against a constant table of coroutines and hands a name without a row to the project memory
 * tools. Reading an earlier response copies the message out of the workspace, takes its thinking
 * or one activity as the text, and cuts a page from it. The page size and the current chat's
 * search budget shrink with the context window held in the turn state, which ask_capacity in
 * model_rounds.cpp writes before the rounds start.
 */
#include "app-core/turn/history_tools.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/memory/memory_retrieval.h"
#include "app-core/memory/memory_tools.h"
#include "app-core/memory/project_outcome.h"
#include "app-core/tools/builtin_tools.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

// Page sizes count Unicode scalars, the unit add_page cuts by, not bytes.
constexpr std::uint64_t kHandoffDefaultPage = 4000;
constexpr std::uint64_t kHandoffMaxPage = 16000;
constexpr std::uint64_t kCurrentChatDefaultHits = 4;
constexpr std::uint64_t kCurrentChatMaxHits = 8;
// A double because std::min compares it with the floored window share and needs both arguments of
// one type.
constexpr double kCurrentChatMaxBudget = 30000;
constexpr std::uint64_t kProjectChatsDefaultHits = 4;
constexpr std::size_t kProjectChatsBudget = 8000;

// A missing count stays an empty optional, so callers apply their own defaults and
// read_chat_handoff can tell whether an activity was asked for.
std::optional<std::uint64_t> whole_count(const bj::object& args, std::string_view key) {
  return cj::as_u64_id(args.if_contains(key));
}

// Copies the number out and releases the lock within the statement, so no caller holds it across a
// co_await.
double turn_window(TurnState& turn) {
  return *turn.context_window.lock();
}

bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// A page of `text` from character `offset`: the answer's paging members.
void add_page(bj::object& answer, std::string_view text, std::uint64_t offset, std::uint64_t page_size) {
  // With 9000 characters, offset 4000 and page size 4000, the page ends at 8000 and nextOffset is
  // 8000; the call at 8000 returns the last 1000 with nextOffset null. An offset past the end is
  // pulled back to the total and gives an empty page.
  const std::uint64_t total = common::text::count_scalars(text);
  const std::uint64_t start = std::min(offset, total);
  std::size_t byte = 0;
  // Offsets count characters but the view is cut by bytes, so the start must be walked to. The
  // minimum of 1 keeps the walk advancing if a sequence length comes back as 0.
  for (std::uint64_t i = 0; i < start; ++i) byte += std::max<std::size_t>(1, common::text::utf8_sequence_length(text.substr(byte)));
  const std::string_view page = common::text::truncate_scalars(text.substr(byte), page_size);
  const std::uint64_t end = start + common::text::count_scalars(page);
  answer.emplace("text", page);
  answer.emplace("offset", start);
  answer.emplace("totalCharacters", total);
  answer.emplace("nextOffset", end < total ? bj::value(end) : bj::value(nullptr));
  answer.emplace("truncated", end < total);
}

Task<Result<bj::value>> read_chat_handoff(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle cancel) {
  AppCore& core = *turn->core;
  const std::string message_id(cj::string_member(args, "messageId").value_or(""));
  // Returns a copy of the message, because the work below suspends and must not point into
  // workspace state that can change meanwhile.
  auto found = read_workspace(core, [&](const WorkspaceState& workspace) -> Result<Message> {
    const Chat* chat = find_chat(workspace, turn->chat_id);
    if (chat == nullptr) return std::unexpected(CoreError::invalid(kChatNotFoundText));
    for (const Message& message : chat->messages) {
      // The response this turn is still writing is excluded, so the tool reads back earlier
      // responses and not its own.
      if (message.role == "assistant" && message.id == message_id && message.id != turn->message_id) return message;
    }
    return std::unexpected(CoreError::invalid(std::string(kHistoricalResponseMissingText)));
  });
  if (!found) co_return std::unexpected(std::move(found.error()));
  const Message& response = *found;
  bj::object answer;
  answer.emplace("messageId", response.id);
  answer.emplace("model", optional_text(response.model));
  answer.emplace("provider", optional_text(response.provider));
  answer.emplace("responseStatus", optional_text(response.status));
  std::string text = response.thinking ? *response.thinking : std::string();
  if (const auto index = whole_count(args, "activityIndex")) {
    answer.emplace("activityIndex", *index);
    // The index counts from 0, so one equal to the size is already out of range; a response
    // without activities fails the same way.
    if (!response.activities || *index >= response.activities->size()) {
      co_return std::unexpected(CoreError::invalid(std::string(kActivityMissingText)));
    }
    const bj::value activity = (*response.activities)[*index];
    answer.emplace("activity", activity);
    const bj::object* fields = activity.if_object();
    // An activity either points to separately saved detail, fetched through the host action, or
    // carries its "detail" inline. Whichever applies replaces the thinking as the text to page.
    const auto ref = fields ? cj::string_member(*fields, "detailRef") : std::nullopt;
    if (ref) {
      HostActionContext context{.chat_id = turn->chat_id,
                                .project = ChatProject{turn->project.id, turn->project.name, turn->project.path},
                                .access = turn->access,
                                .scope = cancel};
      bj::object detail_args;
      detail_args.emplace("ref", *ref);
      auto detail = co_await core.host->role<ActionHost>().host_action(std::string("activity-detail"),
                                                                       std::move(detail_args), std::move(context));
      if (!detail) co_return std::unexpected(std::move(detail.error()));
      const bj::object* saved = detail->value.if_object();
      // Tells whether the saved detail itself was cut, unlike the "truncated" member from
      // add_page, which speaks of this page.
      answer.emplace("storageTruncated", saved ? cj::member_or_null(*saved, "truncated") : bj::value(nullptr));
      text = std::string(saved ? cj::text_member(*saved, "text") : "");
    } else {
      text = std::string(fields ? cj::text_member(*fields, "detail") : "");
    }
  }
  const std::uint64_t limit = std::min(whole_count(args, "limit").value_or(kHandoffDefaultPage), kHandoffMaxPage);
  // The window can cut the page below the requested limit: a window of 8000 gives a share of 2400,
  // less than the default 4000. The minimum of 1 below keeps a tiny window or a limit of 0 from
  // producing pages that never advance.
  const auto share = static_cast<std::uint64_t>(std::floor(turn_window(*turn) * 0.1 * 3));
  add_page(answer, text, whole_count(args, "offset").value_or(0), std::max<std::uint64_t>(1, std::min(limit, share)));
  co_return bj::value(std::move(answer));
}

Task<Result<bj::value>> search_current_chat(std::shared_ptr<TurnState> turn, bj::object args) {
  const std::string query(cj::string_member(args, "query").value_or(""));
  const auto given = whole_count(args, "limit");
  // A limit of 0 becomes 1, 20 becomes 8, and a missing one becomes 4.
  const std::uint64_t hits = given ? std::clamp<std::uint64_t>(*given, 1, kCurrentChatMaxHits) : kCurrentChatDefaultHits;
  // A window of 20000 gives 8400; one of 100000 would give 42000 and is held at 30000.
  const auto budget =
      static_cast<std::size_t>(std::min(std::floor(turn_window(*turn) * 0.14 * 3), kCurrentChatMaxBudget));
  co_return co_await turn->core->host->role<ChatIndexHost>().search_chat(turn->chat_id, query, hits, budget,
                                                                         std::vector<std::string>());
}

Task<Result<bj::value>> search_project_chats(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle) {
  std::string query(cj::string_member(args, "query").value_or(""));
  const std::uint64_t limit = whole_count(args, "limit").value_or(kProjectChatsDefaultHits);
  co_return co_await retrieve_project_memory(*turn->core, turn->chat_id, std::move(query), limit, kProjectChatsBudget);
}

Task<Result<bj::value>> record_outcome(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle) {
  co_return co_await record_project_outcome(*turn->core, turn->chat_id, std::move(args));
}

Task<Result<bj::value>> search_this_chat(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle) {
  // Gives search_current_chat the signature the table's function pointer requires; the cancel
  // handle is not passed on.
  co_return co_await search_current_chat(std::move(turn), std::move(args));
}

/// One history tool the turn serves itself, and its work.
struct HistoryToolRow {
  std::string_view name;
  Task<Result<bj::value>> (*run)(std::shared_ptr<TurnState> turn, bj::object args, CancelHandle cancel);
};

constexpr std::array<HistoryToolRow, 4> kHistoryTools{{{kReadChatHandoffTool, read_chat_handoff},
                                                       {kSearchCurrentChatTool, search_this_chat},
                                                       {kSearchProjectChatsTool, search_project_chats},
                                                       {kRecordProjectOutcomeTool, record_outcome}}};

}  // namespace

Task<Result<bj::value>> run_history_tool(std::shared_ptr<TurnState> turn, std::string name, bj::object args,
                                         CancelHandle cancel) {
  for (const HistoryToolRow& row : kHistoryTools) {
    // The arguments are moved only inside the matching branch, which returns at once, so they are
    // still intact for the fallback after the loop.
    if (row.name == name) co_return co_await row.run(std::move(turn), std::move(args), std::move(cancel));
  }
  // The project memory's own tools.
  co_return co_await run_project_memory_tool(*turn->core, turn->chat_id, std::move(name), std::move(args));
}

}  // namespace brackmoor::core
