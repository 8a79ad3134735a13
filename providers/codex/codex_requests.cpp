/*
 * Turns each server request into one JSON result or a refusal text, choosing the handler by method
 * name. Tool calls and questions wait on the host, while approvals are declined without waiting. A
 * tool call that cannot run still yields a normal result with "success" false, so Codex can read
 * the reason, and only an unknown method becomes an error. Tool calls also add to the turn's
 * shared count of result units, which is the only turn state changed here.
 */
#include "providers/codex/codex_requests.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "providers/api/json_fields.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace ne = native_event;

constexpr std::size_t kQuestionHeaderChars = 100;

bj::object tool_result(std::string text, bool success) {
  bj::object item;
  item.reserve(2);
  item.emplace("type", "inputText");
  item.emplace("text", std::move(text));
  bj::array items;
  items.push_back(std::move(item));
  bj::object result;
  result.reserve(2);
  result.emplace("contentItems", std::move(items));
  result.emplace("success", success);
  return result;
}

// Stands for every case without usable answers, so the request still gets a well-formed result
// rather than an error.
bj::object empty_answers() {
  bj::object result;
  result.emplace("answers", bj::object());
  return result;
}

bool offers_tool(const std::vector<ToolDefinition>& tools, std::string_view name) {
  for (const ToolDefinition& tool : tools) {
    if (tool.name == name) return true;
  }
  return false;
}

/// The call's arguments as an object, or none when they are not one.
std::optional<bj::object> tool_arguments(const bj::value& params) {
  const bj::value* arguments = find_member(params, "arguments");
  // Missing or null arguments mean a call without any, so the tool runs with an empty object.
  // Arguments may also arrive as a string holding JSON, which must parse to an object; an array or
  // a number is refused.
  if (arguments == nullptr || arguments->is_null()) return bj::object();
  if (const bj::object* object = arguments->if_object()) return *object;
  if (const bj::string* text = arguments->if_string()) {
    auto parsed = common::json::parse(*text);
    if (parsed && parsed->is_object()) return std::move(parsed->get_object());
  }
  return std::nullopt;
}

common::async::Task<bj::value> call_tool(bj::value params, CodexRequestContext context) {
  const std::string name(member_text(params, "tool"));
  // The name is checked against the offered list before the host is called, so a tool the turn did
  // not offer never reaches it.
  if (!offers_tool(*context.tools, name)) co_return tool_failure_result(kCodexToolUnavailableText);
  std::optional<bj::object> arguments = tool_arguments(params);
  if (!arguments) co_return tool_failure_result(kCodexToolArgumentsText);
  NativeToolResult result = co_await context.host->call_host_tool(
      name, bj::value(std::move(*arguments)), context.cancel, std::string(member_text(params, "callId")));
  if (!result) co_return tool_failure_result(result.error());
  std::string text = common::json::to_string(*result);
  const std::uint64_t units = json_string_units(text);
  // The units are counted before the lock is taken and after the host's wait, so the lock covers
  // only the addition. Any result the host returned is counted, even one with an "error" member;
  // the failure texts built here are not.
  context.state->lock()->tool_result_json_units += units;
  const bj::value* error = find_member(*result, "error");
  // A host call can succeed and still carry a non-null "error"; the whole text goes to Codex, but
  // marked as unsuccessful.
  co_return tool_result(std::move(text), error == nullptr || error->is_null());
}

bj::value approval_result(std::string_view method, NativeHost& host) {
  emit_native_event(host, ne::Activity{.title = std::string(kCodexApprovalDeclinedTitle),
                                       .detail = std::string(method) + std::string(kCodexApprovalDeclinedDetail),
                                       .status = std::string("failed"),
                                       .call_id = std::nullopt});
  bj::object result;
  // Permission requests have no "decision" in their answer: granting an empty set for this turn is
  // how they are declined.
  if (method.find("permissions") != std::string_view::npos) {
    result.emplace("permissions", bj::object());
    result.emplace("scope", "turn");
  } else {
    result.emplace("decision", "decline");
  }
  return result;
}

common::async::Task<bj::value> ask_user(bj::value params, CodexRequestContext context) {
  const bj::value* found = find_member(params, "questions");
  const bj::value asked = found != nullptr ? *found : bj::value(bj::array());
  // Sent before the questions are parsed, so the activity appears even when the request then gets
  // empty answers.
  emit_native_event(*context.host, ne::Activity{.title = std::string(kCodexNeedsInputTitle),
                                                .detail = common::json::to_string(asked),
                                                .status = std::nullopt,
                                                .call_id = std::nullopt});
  std::vector<Question> questions;
  if (const bj::array* list = asked.if_array()) {
    for (const bj::value& element : *list) {
      if (auto question = parse_codex_question(element)) questions.push_back(std::move(*question));
    }
  }
  // Elements that do not parse were dropped above and do not count: ten elements with two bad ones
  // leave eight and are asked, while nine good ones are not asked at all.
  if (questions.empty() || questions.size() > kCodexMaxQuestions) co_return empty_answers();
  // Built before the call below, which moves the questions away.
  const std::map<std::string, std::string> ids = question_id_map(questions);
  QuestionOutcome outcome = co_await context.host->ask_questions(std::move(questions), context.cancel);
  if (outcome.kind != QuestionOutcome::Kind::Answered) co_return empty_answers();
  bj::object answers;
  for (const auto& [asked_text, answer] : outcome.answers) {
    const auto id = ids.find(std::string(asked_text));
    // The host's answers are keyed by question text, while Codex expects them under its ids. An
    // answer to an unknown text, or one that is not a string, is left out without dropping the
    // others.
    if (id == ids.end() || !answer.is_string()) continue;
    bj::array texts;
    texts.push_back(answer);
    bj::object entry;
    entry.emplace("answers", std::move(texts));
    // Each answer becomes a one-element array; two questions sharing an id keep the answer handled
    // last.
    answers.insert_or_assign(id->second, std::move(entry));
  }
  bj::object result;
  result.emplace("answers", std::move(answers));
  co_return result;
}

}  // namespace

bj::object tool_failure_result(std::string_view message) { return tool_result(std::string(message), false); }

std::optional<Question> parse_codex_question(const bj::value& value) {
  const bj::value* id = find_member(value, "id");
  const bj::value* asked = find_member(value, "question");
  if (id == nullptr || !id->is_string() || asked == nullptr || !asked->is_string()) return std::nullopt;
  Question question;
  question.question = std::string(asked->get_string());
  question.header = std::string(common::text::truncate_scalars(member_text(value, "header"), kQuestionHeaderChars));
  question.id = std::string(id->get_string());
  if (const bj::value* options = find_member(value, "options"); options != nullptr && options->is_array()) {
    for (const bj::value& option : options->get_array()) {
      const bj::value* label = find_member(option, "label");
      // An option without a text label is skipped, and the question stays valid even with no
      // options left.
      if (label == nullptr || !label->is_string()) continue;
      question.options.push_back(QuestionOption{.label = std::string(label->get_string()),
                                                .description = std::string(member_text(option, "description"))});
    }
  }
  return question;
}

std::map<std::string, std::string> question_id_map(const std::vector<Question>& questions) {
  std::map<std::string, std::string> ids;
  for (const Question& question : questions) ids.insert_or_assign(question.question, question.id.value_or(""));
  return ids;
}

// Writes the text as a JSON string and takes off the two quotes around it, so escapes count at
// their written length. For {"a":1}, 7 characters become 9, because both inner quotes gain a
// backslash.
std::uint64_t json_string_units(std::string_view text) {
  std::string written;
  common::json::write_string(written, text);
  return common::text::count_utf16_units(written) - 2;
}

common::async::Task<CodexRequestAnswer> answer_codex_server_request(std::string method, bj::value params,
                                                                     CodexRequestContext context) {
  if (method == "item/tool/call") co_return co_await call_tool(std::move(params), std::move(context));
  // A substring test, so it covers every method name containing it. The exact names on either side
  // do not contain it, so the order of these tests does not change their routing.
  if (method.find("requestApproval") != std::string::npos) co_return approval_result(method, *context.host);
  if (method == "item/tool/requestUserInput") co_return co_await ask_user(std::move(params), std::move(context));
  co_return std::unexpected(std::string(kCodexUnsupportedRequestPrefix) + method);
}

}  // namespace brackmoor::providers
