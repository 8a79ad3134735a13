/*
 * Answers one command by reading the chat id and query from its arguments, checking that the
 * workspace has the chat, and then awaiting the host's chat index, whose result is passed on
 * unchanged.
 */
#include "app-core/chat_search/chat_search_command_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/command_rows.h"
#include "app-core/core/locked_steps.h"
#include "common/json/json.h"

namespace brackmoor::core {

namespace {

/// The most matches and characters a "chat-search" answer holds.
constexpr std::size_t kChatSearchMatches = 8;
constexpr std::size_t kChatSearchCharacters = 500'000;

Task<Result<bj::value>> chat_search(std::shared_ptr<AppCore> core, const std::string&, const bj::value& value) {
  const bj::object& args = args_object(value);
  const std::string chat_id(common::json::text_member(args, "chatId"));
  // The lookup reduces to a bool inside the read, so no pointer into the workspace state is kept
  // across the co_await below.
  const bool found = read_workspace(
      *core, [&chat_id](const WorkspaceState& workspace) { return find_chat(workspace, chat_id) != nullptr; });
  // An unknown id ends here, before the index is asked.
  if (!found) co_return std::unexpected(CoreError::invalid(kChatNotFoundText));
  co_return co_await core->host->role<ChatIndexHost>().search_chat(
      chat_id, std::string(common::json::text_member(args, "query")), kChatSearchMatches, kChatSearchCharacters, {});
}

}  // namespace

Unit chat_search_command_unit() {
  Unit unit;
  unit.commands = {{"chat-search", {}, answered<chat_search>}};
  return unit;
}

CoreFeature chat_search_feature() { return {.name = "chat search command", .build = chat_search_command_unit}; }

}  // namespace brackmoor::core
