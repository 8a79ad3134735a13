/*
 * Turns a user's review of an earlier assistant response into a memory request of kind "outcome".
 * The verdict is checked first, then the response and the review are looked up in the asking chat
 * and copied out, then the review's words must support the verdict. Each evidence reference is
 * next matched to a tool result of the project, read through the desktop host and compared with
 * the verdict, which settles "verified". A refusal at any of these steps returns before
 * learn_project_memory is called, so nothing is sent to be learned until the whole request has
 * passed.
 */
#include "app-core/memory/project_outcome.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/memory/memory_learning.h"
#include "app-core/memory/project_memory.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <array>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

// Only "accepted" is told apart further on; "needs_repair" and "rejected" share the same review
// words and the same reading of the checks.
constexpr std::array<std::string_view, 3> kVerdicts = {"accepted", "needs_repair", "rejected"};
// Searched for as substrings of the lower-cased review, so entries must be lower case. "approve"
// also covers "approved", while "works" and "worked" are both needed because neither contains the
// other.
constexpr std::array<std::string_view, 7> kAcceptWords = {"approve", "accepted", "looks good", "works",
                                                          "worked",  "passes",   "passed"};
constexpr std::array<std::string_view, 5> kRejectWords = {"reject", "wrong", "fail", "repair", "broken"};
// Each of these contains an accepting word, so they have to be tested before the word lists: "not
// approve" would otherwise pass as "approve".
constexpr std::array<std::string_view, 2> kVetoPhrases = {"not approve", "not accepted"};
// Evidence from a tool not named here, such as a file read, refuses the whole outcome rather than
// being skipped.
constexpr std::array<std::string_view, 5> kCheckTools = {"run_command", "command_status", "run_command_job",
                                                         "project_work_run_check", "project_work_check_status"};
constexpr std::size_t kMaxEvidenceRefs = 10;
constexpr std::int64_t kEvidencePageCharacters = 64000;
constexpr std::string_view kOutcomeBasis = "explicit user review of an actual response";

bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// "code" or "exitCode" passes unless it is an integer other than 0.
bool zero_or_not_integer(const bj::object& outcome, std::string_view key) {
  // A missing key, a string or a fraction passes, so 0.5 is no failure while 2 is. Both integer
  // kinds are tested because Boost.JSON holds integers above the int64 range as uint64.
  const bj::value* value = outcome.if_contains(key);
  if (value == nullptr) return true;
  if (value->is_int64()) return value->get_int64() == 0;
  if (value->is_uint64()) return value->get_uint64() == 0;
  return true;
}

// The response and its review as the outcome reads them.
struct ReviewedResponse {
  // The fields own copies instead of pointing into the workspace, since they are still read after
  // the evidence loop has suspended the coroutine and the chats may have changed.
  std::string response_id;
  bj::value model;
  std::string provider_id;
  std::string endpoint;
  std::string protocol;
  std::string review_id;
  std::string review;
};

Result<ReviewedResponse> find_reviewed_response(const WorkspaceState& workspace, std::string_view chat_id,
                                                std::string_view response_id, std::string_view review_id) {
  const auto invalid = [](std::string_view text) { return std::unexpected(CoreError::invalid(std::string(text))); };
  const Chat* chat = find_chat(workspace, chat_id);
  if (chat == nullptr) return invalid(kOutcomeChatUnavailableText);
  std::optional<std::size_t> response_at;
  std::optional<std::size_t> review_at;
  // One pass finds both positions, each the first message that fits. A message without a status
  // counts as completed, since only "running" is ruled out; an error or empty content also
  // disqualifies a response.
  for (std::size_t i = 0; i < chat->messages.size(); ++i) {
    const Message& message = chat->messages[i];
    if (!response_at && message.id == response_id && message.role == "assistant" &&
        message.status != std::optional<std::string>("running") && !message.error && !message.content.empty()) {
      response_at = i;
    }
    if (!review_at && message.id == review_id && message.role == "user") review_at = i;
  }
  if (!response_at) return invalid(kOutcomeResponseText);
  if (!review_at) return invalid(kOutcomeReviewText);
  // Positions in the chat decide the order, not timestamps: a response at 1 with its review at 3
  // passes, a review at 0 is refused.
  if (*review_at <= *response_at) return invalid(kOutcomeOrderText);
  const Message& response = chat->messages[*response_at];
  const auto provider_id = cj::string_member(response.extra, "providerId");
  if (!provider_id) return invalid(kOutcomeNoProvenanceText);
  // The provider must still be in the workspace, as its protocol stands in below when the response
  // recorded none. The endpoint has no such fallback, so a response without one is refused.
  const auto provider = std::ranges::find(workspace.providers, *provider_id, &Provider::id);
  if (provider == workspace.providers.end()) return invalid(kOutcomeProviderText);
  const auto endpoint = cj::string_member(response.extra, "endpoint");
  if (!endpoint) return invalid(kOutcomeEndpointText);
  ReviewedResponse reviewed;
  reviewed.response_id = response.id;
  reviewed.model = response.model ? bj::value(*response.model) : bj::value(nullptr);
  reviewed.provider_id = std::string(*provider_id);
  reviewed.endpoint = std::string(*endpoint);
  reviewed.protocol =
      std::string(cj::string_member(response.extra, "providerProtocol").value_or(std::string_view(provider->protocol)));
  reviewed.review_id = chat->messages[*review_at].id;
  reviewed.review = chat->messages[*review_at].content;
  return reviewed;
}

// The chat holding a tool result of the project with this id, and its tool.
struct EvidenceOwner {
  std::string chat_id;
  std::string tool;
};

// Goes through the project's chats, hidden worker chats included, and takes the first match. An
// empty answer covers both an unknown id and a result that belongs to another project.
std::optional<EvidenceOwner> find_evidence(const WorkspaceState& workspace, std::string_view project_id,
                                           std::string_view result_id) {
  for (const Chat& chat : workspace.chats) {
    if (chat.project_id != project_id) continue;
    for (const Message& message : chat.messages) {
      if (!message.tool_results) continue;
      for (const bj::value& result : *message.tool_results) {
        const bj::object* fields = result.if_object();
        if (fields && cj::string_member(*fields, "id") == std::optional<std::string_view>(result_id)) {
          return EvidenceOwner{chat.id, std::string(cj::text_member(*fields, "tool"))};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool review_supports_verdict(std::string_view review, std::string_view verdict) {
  const std::string lowered = common::text::to_lower(review);
  // The veto comes before the verdict is looked at, so "Not accepted, it fails" supports neither
  // acceptance nor rejection.
  if (contains_any(lowered, kVetoPhrases)) return false;
  const std::string_view trimmed = common::text::trim(lowered);
  // Only a question mark at the very end makes the review a question; trimming keeps trailing
  // blanks or line breaks from hiding it.
  if (!trimmed.empty() && trimmed.ends_with('?')) return false;
  return contains_any(lowered, verdict == "accepted" ? std::span<const std::string_view>(kAcceptWords)
                                                     : std::span<const std::string_view>(kRejectWords));
}

bool check_succeeded(const bj::value& outcome) {
  const bj::object* fields = outcome.if_object();
  if (fields == nullptr) return false;
  // A missing status fails here too, and an "error" that is present but null is not held against
  // the check.
  if (cj::string_member(*fields, "status") != std::optional<std::string_view>("completed")) return false;
  if (const bj::value* error = fields->if_contains("error"); error && !error->is_null()) return false;
  return zero_or_not_integer(*fields, "code") && zero_or_not_integer(*fields, "exitCode");
}

Task<Result<bj::value>> record_project_outcome(AppCore& core, std::string chat_id, bj::object args) {
  auto project = memory_chat_project(core, chat_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  // A missing verdict becomes the empty string and is refused below, while a missing category
  // means "code".
  const std::string response_id(cj::string_member(args, "responseId").value_or(""));
  const std::string review_id(cj::string_member(args, "approvalMessageId").value_or(""));
  const std::string verdict(cj::string_member(args, "verdict").value_or(""));
  const std::string category(cj::string_member(args, "category").value_or("code"));
  if (std::ranges::find(kVerdicts, verdict) == kVerdicts.end()) co_return memory_refusal(kOutcomeChooseText);
  auto reviewed = read_workspace(core, [&](const WorkspaceState& workspace) {
    return find_reviewed_response(workspace, chat_id, response_id, review_id);
  });
  if (!reviewed) co_return std::unexpected(std::move(reviewed.error()));
  if (!review_supports_verdict(reviewed->review, verdict)) co_return memory_refusal(kOutcomeUnsupportedText);
  const bj::value* refs = args.if_contains("evidenceRefs");
  // A value that is not an array is taken as no evidence instead of being refused, and without
  // evidence the outcome stays unverified.
  const bj::array evidence = refs && refs->is_array() ? refs->get_array() : bj::array();
  if (evidence.size() > kMaxEvidenceRefs) co_return memory_refusal(kOutcomeTooManyRefsText);
  bool verified = !evidence.empty();
  for (const bj::value& ref : evidence) {
    if (!ref.is_string()) co_return memory_refusal(kOutcomeRefsIdsText);
    const std::string result_id(ref.get_string());
    // Looked up afresh for each reference, as the workspace may change while the read of the one
    // before is awaited.
    auto owner = read_workspace(
        core, [&](const WorkspaceState& workspace) { return find_evidence(workspace, *project, result_id); });
    if (!owner) co_return memory_refusal(kOutcomeForeignEvidenceText);
    if (std::ranges::find(kCheckTools, owner->tool) == kCheckTools.end()) co_return memory_refusal(kOutcomeNotACheckText);
    bj::object page_args;
    page_args.emplace("offset", 0);
    page_args.emplace("limit", kEvidencePageCharacters);
    // The read names the chat that owns the result, which need not be the asking chat.
    auto page =
        co_await core.host->role<ToolResultHost>().read_tool_result(result_id, owner->chat_id, std::move(page_args));
    if (!page) co_return std::unexpected(std::move(page.error()));
    // The view points into `page`, which lives until the end of this pass. Empty content is not
    // valid JSON and so refuses the outcome below.
    const std::string_view content = page->is_object() ? cj::text_member(page->get_object(), "content") : "";
    auto outcome = cj::parse(content);
    if (!outcome) co_return memory_refusal(kOutcomeEvidenceUnreadableText);
    const bool succeeded = check_succeeded(*outcome);
    // Evidence has to agree with the verdict: for "accepted", a passed and then a failed check
    // give true, then false; for "rejected", a check with exitCode 2 keeps it true. Once false it
    // stays false, but the loop goes on so that later references are still validated.
    verified = verified && (verdict == "accepted" ? succeeded : !succeeded);
  }
  bj::object metadata;
  metadata.reserve(11);
  metadata.emplace("responseId", reviewed->response_id);
  metadata.emplace("modelId", reviewed->model);
  metadata.emplace("providerId", reviewed->provider_id);
  metadata.emplace("endpoint", reviewed->endpoint);
  metadata.emplace("protocol", reviewed->protocol);
  metadata.emplace("category", category);
  metadata.emplace("verdict", verdict);
  metadata.emplace("verified", verified);
  metadata.emplace("evidenceRefs", evidence);
  metadata.emplace("approvedQuote", reviewed->review);
  metadata.emplace("basis", kOutcomeBasis);
  bj::object request;
  request.reserve(7);
  request.emplace("chatId", chat_id);
  request.emplace("messageId", reviewed->review_id);
  request.emplace("quote", reviewed->review);
  request.emplace("kind", "outcome");
  request.emplace("topic", category);
  request.emplace("metadata", std::move(metadata));
  request.emplace("source", bj::object{{"chatId", chat_id},
                                       {"messageId", reviewed->review_id},
                                       {"quote", reviewed->review},
                                       {"role", "user"}});
  // The request and its source hold their own copies of `chat_id` by now, so it can be moved here
  // and no earlier.
  co_return co_await learn_project_memory(core, std::move(chat_id), std::move(request));
}

}  // namespace brackmoor::core
