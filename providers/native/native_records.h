// The records a provider program's driver and the engine exchange during one
// round: the conversation, the offered tools, approval requests, questions,
// the driver's events and the round's fixed facts, with their JSON forms.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackmoor::providers {

/// A round's access level, ordered from least to most.
enum class NativeAccess { Read, Ask, Workspace, Full };

/// "read", "ask", "workspace" or "full", exactly; none for anything else.
std::optional<NativeAccess> parse_native_access(std::string_view text);

/// One message of the conversation handed to a driver.
struct NativeMessage {
  std::string role;
  std::string content;
  /// Base64 data URLs, in order.
  std::vector<std::string> images;
};

/// One tool offered to the program's model.
struct ToolDefinition {
  std::string name;
  std::string description;
  /// The JSON Schema of the arguments, as given.
  boost::json::value parameters;
};

/// A driver asks the user to approve one action.
struct ApprovalRequest {
  /// The running turn puts its own chat here.
  std::optional<std::string> chat_id;
  std::string title;
  std::string detail;
  std::filesystem::path path;
  /// The program's id of the tool call the approval is for, where it names one.
  std::optional<std::string> call_id;
};

struct QuestionOption {
  std::string label;
  std::string description;
};

/// One question a model asks the user through the engine.
struct Question {
  std::string question;
  std::string header;
  bool multi_select = false;
  std::vector<QuestionOption> options;
  std::optional<std::string> id;
};

/// The payloads of `NativeEvent`, one per kind, in the kinds' order.
namespace native_event {
struct Delta {
  std::string delta;
  std::optional<std::string> block_id;
};
struct Thinking {
  std::string delta;
};
struct Usage {
  boost::json::value usage;
};
struct Activity {
  std::string title;
  std::string detail;
  std::optional<std::string> status;
  /// The program's id of the tool call the activity records: every record
  /// of one call carries the same.
  std::optional<std::string> call_id;
};
struct BrowserImage {
  std::string image;
};
struct OperationalTool {
  std::string command;
  boost::json::value result;
};
struct Plan {
  std::optional<std::string> explanation;
  boost::json::value plan;
};
struct FileChange {
  std::string item_id;
  std::string status;
  boost::json::value changes;
};
struct ModelResolved {
  std::string model_id;
  std::string requested_model_id;
  std::string reason;
};
/// How the program's own context compaction is set; the object as the
/// Claude Code driver writes it.
struct CompactionPolicy {
  boost::json::object policy;
};
struct AccountLimitsChanged {};
struct SteerReady {
  bool ready = false;
};
}  // namespace native_event

/// One event a driver sends to the running turn.
using NativeEvent =
    std::variant<native_event::Delta, native_event::Thinking, native_event::Usage, native_event::Activity,
                 native_event::BrowserImage, native_event::OperationalTool, native_event::Plan,
                 native_event::FileChange, native_event::ModelResolved, native_event::CompactionPolicy,
                 native_event::AccountLimitsChanged, native_event::SteerReady>;

/// The facts of one round that every driver and usage record receives.
struct NativeRunContext {
  std::string project_id;
  std::filesystem::path project_folder;
  std::string provider_id;
  std::string provider_name;
  std::string model_id;
  std::string purpose;
  std::string chat_id;
  /// The round offers the engine's tools.
  bool tools_offered = false;
  NativeAccess access = NativeAccess::Read;
};

/// JSON forms, members in their fixed order (see each record).
boost::json::object native_message_json(const NativeMessage& message);
boost::json::object tool_definition_json(const ToolDefinition& tool);
/// "chatId" (null when none), "title", "detail", "path", then "callId" when
/// the request names a call; a path that is not valid UTF-8 fails with
/// "path contains invalid UTF-8 characters.".
common::Result<boost::json::object> approval_request_json(const ApprovalRequest& request);
boost::json::object question_option_json(const QuestionOption& option);
boost::json::object question_json(const Question& question);
/// "type" with the kind's name, then the payload's members.
boost::json::object native_event_json(const NativeEvent& event);
/// The JSON form of a Delta of these texts, built from the texts themselves.
boost::json::object native_delta_json(std::string_view delta, std::optional<std::string_view> block_id);
/// The kind's name: "delta", "thinking", … "steer-ready".
std::string_view native_event_type(const NativeEvent& event);

/// The transcript as drivers take it; never fails.
std::vector<NativeMessage> native_messages_from_json(const boost::json::array& messages);
/// The offered tools, in order; the first value that is not a tool object
/// with a text "name" fails the whole list with Storage and the reader's
/// text.
common::Result<std::vector<ToolDefinition>> tool_definitions_from_json(const boost::json::array& tools);

}  // namespace brackmoor::providers
