/*
 * Turns a quoted passage of a chat message into a learned memory record. The project comes from
 * the asking chat, and the quote is then looked up in the workspace state, where the source chat's
 * title and the message's role are copied out. From these the code builds the source member
 * itself, hands the arguments to the host's "learn" operation and sends a change event on success.
 * Any failed check returns before the host is asked.
 */
#include "app-core/memory/memory_learning.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/memory/project_memory.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <array>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

/// The kinds that only a user's own words may carry.
constexpr std::array<std::string_view, 4> kUserOnlyKinds = {"outcome", "decision", "preference", "recommendation"};
// Counted in Unicode scalars, not bytes.
constexpr std::size_t kQuoteMaxCharacters = 4000;

// A missing member reads as empty text, which the checks below then turn into a refusal.
std::string text_arg(const bj::object& args, std::string_view key) {
  return std::string(cj::string_member(args, key).value_or(""));
}

// What the source check copies out under the core lock.
struct QuotedSource {
  // Owned copies, since the chat and message must not be touched once the read has ended.
  std::string chat_title;
  std::string role;
};

}  // namespace

Task<Result<bj::value>> learn_project_memory(AppCore& core, std::string chat_id, bj::object args) {
  auto project = memory_chat_project(core, chat_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  // The quote may come from another chat of the project; without a chatId the asking chat is the
  // source.
  const std::string source_chat = cj::string_member(args, "chatId") ? text_arg(args, "chatId") : chat_id;
  const std::string message_id = text_arg(args, "messageId");
  const std::string quote = text_arg(args, "quote");
  // Trimming serves only to detect a blank quote. The search and the record use the quote
  // unchanged, spaces included.
  if (common::text::trim(quote).empty() || common::text::count_scalars(quote) > kQuoteMaxCharacters) {
    co_return memory_refusal(kLearnQuoteBoundsText);
  }
  auto source = read_workspace(core, [&](const WorkspaceState& workspace) -> Result<QuotedSource> {
    const Chat* chat = find_chat(workspace, source_chat);
    if (chat == nullptr) return std::unexpected(CoreError::invalid(std::string(kLearnSourceUnavailableText)));
    if (chat->project_id != *project || is_hidden_chat(*chat)) {
      return std::unexpected(CoreError::invalid(std::string(kLearnSourceNotVisibleText)));
    }
    for (const Message& message : chat->messages) {
      // The id and the passage must both match in the same message, otherwise the quote counts as
      // absent.
      if (message.id != message_id || message.content.find(quote) == std::string::npos) continue;
      // A message without any status passes; only "running" is held back, as its text may still
      // grow.
      if (message.status == std::optional<std::string>("running") ||
          (message.role != "user" && message.role != "assistant")) {
        return std::unexpected(CoreError::invalid(std::string(kLearnSourceNotCompletedText)));
      }
      return QuotedSource{.chat_title = chat->title, .role = message.role};
    }
    return std::unexpected(CoreError::invalid(std::string(kLearnQuoteAbsentText)));
  });
  if (!source) co_return std::unexpected(std::move(source.error()));
  // The role is taken from the stored message, not from the arguments, so a caller cannot pass an
  // assistant's words off as the user's.
  if (source->role == "assistant") {
    if (const auto kind = cj::string_member(args, "kind");
        kind && std::ranges::find(kUserOnlyKinds, *kind) != kUserOnlyKinds.end()) {
      co_return memory_refusal(kLearnAssistantClaimText);
    }
  }
  bj::object quoted;
  quoted.reserve(5);
  quoted.emplace("chatId", source_chat);
  quoted.emplace("messageId", message_id);
  quoted.emplace("quote", quote);
  quoted.emplace("chatTitle", source->chat_title);
  quoted.emplace("role", source->role);
  // Replaces any source the caller sent, so the record names only what was checked above.
  args["source"] = std::move(quoted);
  args["text"] = quote;
  // Missing and null kinds both become "fact", which is not among the kinds reserved for the user.
  if (const bj::value* kind = args.if_contains("kind"); kind == nullptr || kind->is_null()) args["kind"] = "fact";
  auto learned = co_await load_project_memory(core, std::string("learn"), *project, std::move(chat_id), std::move(args));
  if (!learned) co_return std::unexpected(std::move(learned.error()));
  emit_core_event(core, bj::object{{"type", page_event("project-memory-changed")}, {"projectId", *project}});
  co_return learned;
}

}  // namespace brackmoor::core
