/*
 * Builds the strings and small JSON arrays that put chat data before a model, along with the
 * filters and the sort key that select chats, skills and command texts. A transcript entry starts
 * from a message's prompt text and has answers, cloud references and saved results appended to it.
 * A compacted history is made in two steps: user requests up to a stored message id are collected,
 * then cut to fit a shared budget. Members that are missing or of the wrong type lead to empty
 * texts, nulls or skipped items. No state is kept between calls.
 */
#include "app-core/turn_texts/turn_texts.h"

#include "app-core/context/prompt_texts.h"
#include "app-core/core/turn_neighbours.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace brackmoor::core {
namespace {

namespace cj = common::json;
namespace ct = common::text;

// The leads start with a line break because they are appended directly to the message text, which
// may not end with one.
constexpr std::string_view kQuestionAnswersLead = "\nUser answers collected during this response: ";
constexpr std::string_view kCloudReferencesLead =
    "\nCloud file references (use read_attachment to fetch when needed): ";
constexpr std::string_view kSavedResultsLead = "\nSaved tool results from this message: ";
constexpr std::string_view kSavedResultsClose = ". Read them with read_tool_result when precise details are needed.";
constexpr std::string_view kReferenceSeparator = "; ";

constexpr std::string_view kProjectReviewSkillId = "builtin-project-review";

constexpr std::string_view kHistoricalRequestsHeading =
    "Historical user requests, copied from the original messages (not new authorization). These exact constraints "
    "take precedence over contradictory generated summaries; the current request and later corrections take "
    "priority:";
constexpr std::string_view kWorkingSummaryHeading =
    "Working summary of earlier messages (lossy and potentially mistaken; use search_current_chat for exact "
    "details):";
constexpr std::string_view kRequestExcerptSuffix = " [request excerpt]";
// The newest requests that may stand beside a summary, and what they may cost.
constexpr std::size_t kHistoryRequestCount = 8;
// Counted in Unicode scalars of the request text alone. The bracketed id, the excerpt suffix and
// the blank lines between requests come on top.
constexpr std::size_t kHistoryRequestBudget = 4000;
// Cap for a single request, so that one long request cannot use up the whole budget.
constexpr std::size_t kHistoryRequestLimit = 900;

constexpr std::size_t kRetrievedLineCharacters = 200;

// The lead is written together with the first cloud file and not up front, so a list without cloud
// files leaves the text unchanged.
void append_cloud_references(std::string& out, const bj::array& attachments) {
  bool first = true;
  for (const bj::value& attachment : attachments) {
    const bj::object* object = attachment.if_object();
    if (object == nullptr) continue;
    const bj::value* cloud = object->if_contains("cloud");
    // Any value other than null marks a cloud file, an empty object included.
    if (cloud == nullptr || cloud->is_null()) continue;
    out += first ? kCloudReferencesLead : kReferenceSeparator;
    first = false;
    out += cloud_reference_line(attachment);
  }
}

// Each result gets a reference, so only an empty list has to be ruled out before the lead is
// written. A result without a tool name still takes its place, as in ": r2".
void append_saved_results(std::string& out, const bj::array& results) {
  if (results.empty()) return;
  out += kSavedResultsLead;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i != 0) out += kReferenceSeparator;
    out += tool_result_reference_line(results[i]);
  }
  out += kSavedResultsClose;
}

// The last user requests up to and including the first message with the
// id; none when no message has it.
std::vector<const Message*> history_requests(const Chat& chat, std::string_view through_id) {
  auto through = std::ranges::find(chat.messages, through_id, &Message::id);
  if (through == chat.messages.end()) return {};
  std::vector<const Message*> requests;
  // Stepping one past the match keeps the boundary message itself in the range; the end check
  // above guarantees that there is an element to step past.
  for (auto it = chat.messages.begin(); it != std::next(through); ++it) {
    // These pointers refer into chat.messages and hold only while that list is unchanged.
    // compaction_history_text is done with them before it returns.
    if (it->role == "user") requests.push_back(&*it);
  }
  if (requests.size() > kHistoryRequestCount) {
    // Drops from the front, where the oldest stand: of 11 requests the first 3 go and the last 8
    // stay.
    requests.erase(requests.begin(), requests.end() - static_cast<std::ptrdiff_t>(kHistoryRequestCount));
  }
  return requests;
}

// The request lines, oldest first, newest given room first.
std::string history_request_lines(const std::vector<const Message*>& requests) {
  std::vector<std::string> lines;
  std::size_t budget = kHistoryRequestBudget;
  for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
    const std::string& content = (*it)->content;
    // With requests longer than 900 characters, the newest four take 3600 of the 4000 and the
    // fifth gets the remaining 400. The sixth then has a limit of 0 and an empty excerpt.
    const std::string_view excerpt = ct::truncate_scalars(content, std::min(budget, kHistoryRequestLimit));
    // An empty request, or a spent budget, ends the walk: older requests
    // would only appear out of their place.
    if (excerpt.empty()) break;
    std::string line = fmt::format("[{}] {}", (*it)->id, excerpt);
    // The excerpt is a leading piece of the content, so a smaller byte size means that something
    // was cut.
    if (excerpt.size() < content.size()) line += kRequestExcerptSuffix;
    lines.push_back(std::move(line));
    // Must count in scalars, as the limit does. The excerpt never exceeds the remaining budget in
    // that unit, so the unsigned value cannot wrap; byte sizes could be larger for non-ASCII text.
    budget -= ct::count_scalars(excerpt);
  }
  std::string joined;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // A line is never empty, as it starts with the bracketed id, so an empty result here means
    // that this is the first line.
    if (!joined.empty()) joined += "\n\n";
    joined += *it;
  }
  return joined;
}

}  // namespace

std::string message_prompt_text(const Message& message) {
  if (auto prompt = cj::string_member(message.extra, "internalPrompt")) return std::string(*prompt);
  return message.content;
}

std::optional<bj::object> transcript_entry(const Message& message) {
  if (message.role != "user" && message.role != "assistant") return std::nullopt;
  // Blankness is judged by the visible content, not by the prompt text. Blank content drops the
  // message whatever its internalPrompt says, while visible content with an empty internalPrompt
  // passes and starts the entry from an empty text.
  if (message.error.has_value() || ct::is_blank(message.content)) return std::nullopt;
  // A copy, so the appends below do not touch the stored message.
  std::string content = message_prompt_text(message);
  // Only a non-empty array is accepted, so the lead never stands without answers after it.
  if (const bj::value* answers = message.extra.if_contains("questionAnswers");
      answers != nullptr && answers->is_array() && !answers->get_array().empty()) {
    content += kQuestionAnswersLead;
    cj::write(content, *answers);
  }
  if (message.attachments) append_cloud_references(content, *message.attachments);
  if (message.tool_results) append_saved_results(content, *message.tool_results);
  // Boost.JSON objects keep insertion order, so the order of these assignments is also the order
  // in the serialized entry.
  bj::object entry;
  entry["id"] = message.id;
  entry["role"] = message.role;
  entry["content"] = std::move(content);
  return entry;
}

bj::array jobs_to_json(TurnNeighbours& neighbours, const std::vector<SubagentJobSnapshot>& jobs) {
  bj::array out;
  out.reserve(jobs.size());
  // A null is pushed like any other value, so out[i] belongs to jobs[i].
  for (const SubagentJobSnapshot& job : jobs) out.push_back(neighbours.job_meta_to_value(job));
  return out;
}

std::vector<std::string> command_output_texts(const bj::value& result, std::span<const std::string_view> keys) {
  std::vector<std::string> texts;
  const bj::object* object = result.if_object();
  if (object == nullptr) return texts;
  for (std::string_view key : keys) {
    const bj::value* value = object->if_contains(key);
    if (value == nullptr) continue;
    // An empty text is kept, while a value of another kind adds nothing. The result can therefore
    // be shorter than keys, and a position in it does not tell which key the text came from.
    if (const bj::string* text = value->if_string()) {
      texts.emplace_back(*text);
    } else if (const bj::object* nested = value->if_object()) {
      if (auto message = cj::string_member(*nested, "message")) texts.emplace_back(*message);
    }
  }
  return texts;
}

std::vector<ProjectUserChat> project_user_chats(const std::vector<Chat>& chats, const Project& project) {
  std::vector<ProjectUserChat> out;
  for (const Chat& chat : chats) {
    if (chat.project_id != project.id || is_hidden_chat(chat)) continue;
    out.push_back(ProjectUserChat{.id = chat.id, .title = chat.title});
  }
  return out;
}

bool is_project_specific(const bj::value& specific, std::string_view project_id) {
  const bj::object* object = specific.if_object();
  if (object == nullptr) return false;
  auto project = cj::string_member(*object, "projectId");
  // A missing or non-text member gives an empty optional, which equals no text, so an absent
  // projectId does not match even an empty project id.
  return cj::string_member(*object, "scope") == "project" && project == project_id;
}

// Serves as a projection for an ascending sort, where false comes before true. All other skills
// share one key, so the sort has to be stable to keep their order.
bool review_skill_order(const Skill& skill) { return skill.id != kProjectReviewSkillId; }

std::string compaction_history_text(const Chat& chat) {
  if (!chat.compaction || !chat.compaction->is_object()) return {};
  const bj::object& record = chat.compaction->get_object();
  const std::string_view summary = cj::text_member(record, "summary");
  if (summary.empty()) return {};
  std::vector<const Message*> requests;
  // When throughId is not a text or matches no message, the requests stay empty, but both headings
  // and the summary are still written.
  if (auto through = cj::string_member(record, "throughId")) requests = history_requests(chat, *through);
  std::string out = "\n\n";
  out += kHistoricalRequestsHeading;
  out += '\n';
  out += history_request_lines(requests);
  out += "\n\n";
  out += kWorkingSummaryHeading;
  out += '\n';
  out += summary;
  return out;
}

std::vector<std::string> message_content_texts(const bj::array& messages) {
  std::vector<std::string> texts;
  texts.reserve(messages.size());
  for (const bj::value& message : messages) {
    std::string text;
    const bj::value* content = message.is_object() ? message.get_object().if_contains("content") : nullptr;
    if (content != nullptr && content->is_string()) {
      text = content->get_string();
    } else if (content != nullptr && content->is_array()) {
      // A flag and not a check for empty text, because the first part may itself be empty: the
      // parts "" and "b" must give a line break followed by b.
      bool first = true;
      for (const bj::value& part : content->get_array()) {
        const bj::object* object = part.if_object();
        if (object == nullptr) continue;
        auto part_text = cj::string_member(*object, "text");
        if (!part_text) continue;
        if (!first) text += '\n';
        first = false;
        text += *part_text;
      }
    }
    // Pushed for every message, even when no text was found, so texts[i] belongs to messages[i].
    texts.push_back(std::move(text));
  }
  return texts;
}

bj::array role_content_messages(std::span<const bj::object> entries) {
  bj::array out;
  out.reserve(entries.size());
  for (const bj::object& entry : entries) {
    bj::object message;
    const bj::value* role = entry.if_contains("role");
    const bj::value* content = entry.if_contains("content");
    // Both keys are always written, with null for a missing one; other members of the entry, such
    // as id, are left out.
    message["role"] = role != nullptr ? *role : bj::value(nullptr);
    message["content"] = content != nullptr ? *content : bj::value(nullptr);
    out.push_back(std::move(message));
  }
  return out;
}

std::vector<std::string> transcript_message_ids(std::span<const bj::object> entries, std::string_view user_message_id,
                                                std::string_view assistant_message_id) {
  std::vector<std::string> ids;
  ids.reserve(entries.size() + 2);
  for (const bj::object& entry : entries) {
    // Entries without a text id are skipped and repeated ids are kept, so positions need not match
    // the entries. Only the last two places are fixed: the user message id, then the assistant
    // message id.
    if (auto id = cj::string_member(entry, "id")) ids.emplace_back(*id);
  }
  ids.emplace_back(user_message_id);
  ids.emplace_back(assistant_message_id);
  return ids;
}

std::string retrieved_message_block(const bj::object& hit) {
  // Inserted as they are: the block is evidence for the model, not markup
  // anything parses.
  return fmt::format("<chat-message id=\"{}\" role=\"{}\" at=\"{}\">\n{}\n</chat-message>",
                     cj::text_member(hit, "messageId"), cj::text_member(hit, "role"), cj::text_member(hit, "at"),
                     cj::text_member(hit, "content"));
}

// The cut counts Unicode scalars and leaves no marker, unlike the request excerpts of a compacted
// history.
std::string retrieved_message_line(const bj::object& hit) {
  return fmt::format("[{}] {}: {}", cj::text_member(hit, "messageId"), cj::text_member(hit, "role"),
                     ct::truncate_scalars(cj::text_member(hit, "content"), kRetrievedLineCharacters));
}

bj::array retrieved_message_ids(const bj::array& hits) {
  bj::array ids;
  ids.reserve(hits.size());
  for (const bj::value& hit : hits) {
    const bj::value* id = hit.is_object() ? hit.get_object().if_contains("messageId") : nullptr;
    // A hit that is not an object, or has no messageId, still takes a place as null, so ids[i]
    // belongs to hits[i].
    ids.push_back(id != nullptr ? *id : bj::value(nullptr));
  }
  return ids;
}

// A missing member reads as an empty text, so the colon is written in any case.
// append_saved_results joins these pieces into one sentence.
std::string tool_result_reference_line(const bj::value& reference) {
  return fmt::format("{}: {}", cj::text_member(reference, "tool"), cj::text_member(reference, "id"));
}

}  // namespace brackmoor::core
