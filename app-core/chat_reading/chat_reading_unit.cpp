/*
 * Answers the commands that read chats: a page of messages, a find within one chat, a chat's
 * attachments, and a search over all shown chats. Each first copies shared message lists out of
 * the workspace through read_workspace, then does the long work on the blocking pool, using only
 * what its closure owns. Later changes to the workspace therefore do not alter an answer in
 * progress. The three commands for a single chat share read_chat, so an unknown chat or "before"
 * message fails before any work is queued.
 */
#include "app-core/chat_reading/chat_reading_unit.h"

#include "app-core/chat_reading/markdown_text.h"
#include "app-core/chat_reading/text_search.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/command_rows.h"
#include "app-core/core/locked_steps.h"
#include "app-core/records/record_fields.h"
#include "app-core/store/workspace_store.h"
#include "common/async/offload.h"
#include "common/json/json.h"

#include <unordered_set>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

/// A chat's messages as they stand, shared with the workspace until either
/// side changes, and where a page's "before" puts the end of what is read.
struct ChatRead {
  MessageList messages;
  // Exclusive index, from 0 up to the number of messages.
  std::size_t end = 0;
};

/// The chat's messages and the end the arguments' "before" names (the
/// chat's end without one); the chat and that message must exist.
Result<ChatRead> read_chat(AppCore& core, const bj::object& args) {
  const std::string chat_id(cj::text_member(args, "chatId"));
  const bj::value* before = args.if_contains("before");
  return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<ChatRead> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::unexpected(CoreError::invalid(kChatNotFoundText));
    ChatRead read{.messages = chat->messages, .end = chat->messages.size()};
    // A null "before" counts as absent. One that is neither null nor a string is treated like an
    // unknown id and gives the same error.
    if (before && !before->is_null()) {
      const Message* found = before->is_string() ? find_message(*chat, before->get_string()) : nullptr;
      if (!found) return std::unexpected(CoreError::invalid(kMessageNotFoundText));
      // The pointer's distance from the start of the list is the message's index. If "before"
      // names the third message, end is 2 and messages 0 and 1 are read; the named one is left
      // out.
      read.end = static_cast<std::size_t>(found - chat->messages.data());
    }
    return read;
  });
}

bj::value count_value(std::size_t count) { return bj::value(static_cast<std::uint64_t>(count)); }

CoreAnswerTask chat_messages(CommandCall call) {
  Result<ChatRead> read = read_chat(*call.core, args_object(call.args));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Written on the blocking pool from the shared messages: a page of
  // megabytes holds neither the core lock nor the engine's I/O thread.
  auto write = [read = std::move(*read)] {
    const std::span<const Message> all(read.messages.items());
    // The page is the range from first up to end. With end 40 and first 25 it holds the 15
    // messages 25 to 39.
    const std::size_t first = newest_messages_from(all, read.end);
    return detail::text_of([&](detail::TextFields& out) {
      out.records("messages", all.subspan(first, read.end - first),
                  [](auto& nested, const Message& message) { write_message_fields(nested, message); });
      // Counts the whole chat and not the page, so the number does not depend on "before".
      out.value(kMessageCountKey, count_value(all.size()));
    });
  };
  std::string text = co_await common::async::offload(call.core->blocking_pool, std::move(write));
  // The text is already JSON and is handed on as written, not parsed into a value again.
  co_return cj::OutgoingValue(cj::WrittenJson{.text = std::move(text)});
}

Task<Result<bj::value>> chat_find(std::shared_ptr<AppCore> core, const std::string&, const bj::value& value) {
  const bj::object& args = args_object(value);
  Result<ChatRead> read = read_chat(*core, args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The query is read and turned into a needle before the first suspension, so the closure holds
  // nothing that refers to the caller's arguments.
  auto find = [read = std::move(*read), needle = find_needle(utf16_of(cj::text_member(args, "query")))] {
    bj::array hits;
    bool more = false;
    // Goes from the oldest message up to end. An empty needle skips the loop and answers no hits,
    // with "more" false.
    for (std::size_t at = 0; at < read.end && !needle.empty(); ++at) {
      const Message& message = read.messages[at];
      const std::size_t count = occurrences_in(message, needle);
      if (count == 0) continue;
      // Checked only after a further message has matched, so "more" means there really is another
      // hit. A chat with exactly kFindHitMessages matching messages answers false.
      if (hits.size() == kFindHitMessages) {
        more = true;
        break;
      }
      hits.push_back(bj::object{{"messageId", message.id}, {"occurrences", count_value(count)}});
    }
    return bj::value(bj::object{{"hits", std::move(hits)}, {"more", more}});
  };
  co_return co_await common::async::offload(core->blocking_pool, std::move(find));
}

Task<Result<bj::value>> chat_attachments(std::shared_ptr<AppCore> core, const std::string&, const bj::value& value) {
  Result<ChatRead> read = read_chat(*core, args_object(value));
  if (!read) co_return std::unexpected(std::move(read.error()));
  auto collect = [read = std::move(*read)] {
    bj::array found;
    // Ids already listed. An attachment that appears in several messages is listed once, with the
    // record from the earliest of them.
    std::unordered_set<std::string> seen;
    for (const Message& message : read.messages) {
      if (!message.attachments) continue;
      for (const bj::value& entry : *message.attachments) {
        const bj::object* record = entry.if_object();
        const bj::value* id = record ? record->if_contains("id") : nullptr;
        // The order of the tests matters: the id is added to seen only once it is known to be a
        // string. Entries without such an id are left out.
        if (!id || !id->is_string() || !seen.emplace(id->get_string()).second) continue;
        found.push_back(*record);
      }
    }
    return bj::value(bj::object{{"attachments", std::move(found)}});
  };
  co_return co_await common::async::offload(core->blocking_pool, std::move(collect));
}

/// A chat the search reads: its id and its messages, shared with the workspace.
struct SearchedChat {
  std::string id;
  MessageList messages;
};

// Matching works on UTF-16 text, so the three parts are converted back to UTF-8 for the reply.
bj::object excerpt_value(const Excerpt& excerpt) {
  return bj::object{{"before", utf8_of(excerpt.before)},
                    {"match", utf8_of(excerpt.match)},
                    {"after", utf8_of(excerpt.after)},
                    {"cutStart", excerpt.cut_start},
                    {"cutEnd", excerpt.cut_end}};
}

/// The chat's group of hits, or none when no message holds the needle.
std::optional<bj::object> chat_hits(const SearchedChat& chat, std::u16string_view needle) {
  bj::array hits;
  bool more = false;
  for (const Message& message : chat.messages) {
    std::optional<Excerpt> excerpt = message_hit(message, needle);
    if (!excerpt) continue;
    // As in chat_find, the limit is tested on the hit after the last one that fits.
    if (hits.size() == kSearchHitsPerChat) {
      more = true;
      break;
    }
    hits.push_back(bj::object{{"messageId", message.id}, {"role", message.role}, {"excerpt", excerpt_value(*excerpt)}});
  }
  if (hits.empty()) return std::nullopt;
  return bj::object{{"chatId", chat.id}, {"hits", std::move(hits)}, {"more", more}};
}

Task<Result<bj::value>> search_chats(std::shared_ptr<AppCore> core, const std::string&, const bj::value& value) {
  // The chats a person sees, newest first, as the sidebar lists them.
  std::vector<SearchedChat> chats = read_workspace(*core, [](const WorkspaceState& workspace) {
    std::vector<SearchedChat> shown;
    // The workspace keeps newer chats at the end, hence the walk from the back.
    for (auto chat = workspace.chats.rbegin(); chat != workspace.chats.rend(); ++chat) {
      if (!is_hidden_chat(*chat)) shown.push_back({.id = chat->id, .messages = chat->messages});
    }
    return shown;
  });
  auto search = [chats = std::move(chats),
                 needle = search_needle(utf16_of(cj::text_member(args_object(value), "query")))] {
    bj::array groups;
    bool capped = false;
    for (const SearchedChat& chat : chats) {
      // An empty needle ends the search at the first chat, with no groups and "capped" false.
      if (needle.empty()) break;
      std::optional<bj::object> group = chat_hits(chat, needle);
      if (!group) continue;
      // The group that does not fit has been built by now and is dropped; it serves only to show
      // that the list was cut short.
      if (groups.size() == kSearchChats) {
        capped = true;
        break;
      }
      groups.push_back(std::move(*group));
    }
    return bj::value(bj::object{{"groups", std::move(groups)}, {"capped", capped}});
  };
  co_return co_await common::async::offload(core->blocking_pool, std::move(search));
}

}  // namespace

Unit chat_reading_unit() {
  Unit unit;
  // chat_messages is listed directly because it answers with JSON text it has already written; the
  // others return a JSON value and go through answered.
  unit.commands = {{"chat-messages", {}, chat_messages},
                   {"chat-find", {}, answered<chat_find>},
                   {"chat-attachments", {}, answered<chat_attachments>},
                   {"search-chats", {}, answered<search_chats>}};
  return unit;
}

CoreFeature chat_reading_feature() { return {.name = "chat reading", .build = chat_reading_unit}; }

}  // namespace brackmoor::core
