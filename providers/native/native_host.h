// What a provider program's driver and the project MCP bridge reach of the
// running turn. The engine's adapter implements both views over the turn's
// event sink; drivers and the bridge never see the turn itself.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/native/native_records.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// A tool's JSON result, or the text it failed with.
using NativeToolResult = std::expected<boost::json::value, std::string>;

/// The answer to a driver's questions.
struct QuestionOutcome {
  enum class Kind { Answered, Unavailable, Skipped };
  Kind kind = Kind::Skipped;
  /// The user's answers by question text; set only when Answered.
  boost::json::object answers;
};

/// The driver's view of the running turn. Shared by handle between the
/// driver's tasks; any number of calls may run at once.
class NativeHost {
 public:
  virtual ~NativeHost() = default;
  /// A reason not to run the shell command, or nothing.
  virtual common::async::Task<std::optional<std::string>> check_command(std::string command) = 0;
  /// Runs one of the engine's tools in the turn. Cancelling `token` stops it.
  /// `call_id` is the program's id of the call (its records carry it), empty
  /// when it gives none.
  virtual common::async::Task<NativeToolResult> call_host_tool(std::string name, boost::json::value arguments,
                                                               common::async::CancellationToken token,
                                                               std::string call_id) = 0;
  /// True only when the user approved; a wait that ends with the turn or the
  /// token counts as declined.
  virtual common::async::Task<bool> request_approval(ApprovalRequest request,
                                                     common::async::CancellationToken token) = 0;
  /// Puts the questions to the user.
  virtual common::async::Task<QuestionOutcome> ask_questions(std::vector<Question> questions,
                                                             common::async::CancellationToken token) = 0;
  /// Applies one event to the running turn; returns before the driver goes on.
  virtual void emit_event(NativeEvent event) = 0;
  /// Applies one text delta as emit_event does a Delta of these texts, which
  /// are only read during the call. A host that takes events as JSON builds
  /// the delta's straight from the texts; this one makes the Delta.
  virtual void emit_text_delta(std::string_view delta, std::optional<std::string_view> block_id);
};

/// The project MCP bridge's view of the same object.
class NativeToolGate {
 public:
  virtual ~NativeToolGate() = default;
  /// Runs one of the engine's tools in the turn. Cancelling `token` stops it.
  virtual common::async::Task<NativeToolResult> call_tool(std::string name, boost::json::value arguments,
                                                          common::async::CancellationToken token) = 0;
  /// False while the app is locked or once the turn has stopped.
  virtual bool tool_allowed() const = 0;
};

/// Hands the event to the host; anything the host throws is dropped, so the
/// driver always goes on.
void emit_native_event(NativeHost& host, NativeEvent event);
/// The same for a text delta, through emit_text_delta.
void emit_native_text_delta(NativeHost& host, std::string_view delta, std::optional<std::string_view> block_id);

}  // namespace brackmoor::providers
