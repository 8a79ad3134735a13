// Shared pieces of the Codex turn tests: a strict scripted NativeHost that
// records what the turn hands it.
#pragma once

#include "common/async/task.h"
#include "providers/native/native_host.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers::testing {

/// The JSON value of `text`, which the test knows to be valid.
boost::json::value parse_json(const std::string& text);

class ScriptedNativeHost;
/// The host's events, one compact JSON object per line.
std::string events_text(const ScriptedNativeHost& host);

/// One host tool call as the host saw it.
struct ToolCall {
  std::string name;
  boost::json::value arguments;
  /// The id Codex gave the call.
  std::string call_id;
};

/// A NativeHost whose tools and questions answer as scripted; it records
/// events, tool calls and question sets. A turn never checks commands or
/// asks approvals through it: those calls fail the test.
class ScriptedNativeHost final : public NativeHost {
 public:
  using ToolScript = std::function<common::async::Task<NativeToolResult>(const ToolCall&,
                                                                         common::async::CancellationToken)>;
  using QuestionScript = std::function<common::async::Task<QuestionOutcome>(const std::vector<Question>&,
                                                                            common::async::CancellationToken)>;

  /// Without scripts a tool call fails "no tool here" and questions are skipped.
  void set_tools(ToolScript script);
  void set_questions(QuestionScript script);

  std::vector<NativeEvent> events() const;
  /// The events of one kind, in order.
  template <class Kind>
  std::vector<Kind> events_of() const {
    std::vector<Kind> out;
    for (const auto& event : events()) {
      if (const auto* kind = std::get_if<Kind>(&event)) out.push_back(*kind);
    }
    return out;
  }
  std::vector<ToolCall> tool_calls() const;
  std::vector<std::vector<Question>> question_sets() const;
  /// Host calls running right now (tool calls and question sets).
  std::size_t calls_in_progress() const;

  // NativeHost
  common::async::Task<std::optional<std::string>> check_command(std::string command) override;
  common::async::Task<NativeToolResult> call_host_tool(std::string name, boost::json::value arguments,
                                                       common::async::CancellationToken token,
                                                       std::string call_id) override;
  common::async::Task<bool> request_approval(ApprovalRequest request, common::async::CancellationToken token) override;
  common::async::Task<QuestionOutcome> ask_questions(std::vector<Question> questions,
                                                     common::async::CancellationToken token) override;
  void emit_event(NativeEvent event) override;

 private:
  mutable std::mutex mutex_;  // guards everything below
  ToolScript tools_;
  QuestionScript questions_;
  std::vector<NativeEvent> events_;
  std::vector<ToolCall> tool_calls_;
  std::vector<std::vector<Question>> question_sets_;
  std::size_t in_progress_ = 0;
};

/// The strict fake app server (tests/fakes/fake_codex.py) linked as
/// "bin/codex" in a scratch folder beside a project folder, its control file
/// and its log; BRACKMOOR_FAKE_CODEX_CONTROL names the control file while
/// it lives.
class FakeCodex {
 public:
  FakeCodex();
  ~FakeCodex();
  FakeCodex(const FakeCodex&) = delete;
  FakeCodex& operator=(const FakeCodex&) = delete;

  std::filesystem::path program() const { return scratch_ / "bin" / "codex"; }
  std::filesystem::path project() const { return scratch_ / "project"; }
  std::filesystem::path scratch() const { return scratch_; }
  /// Writes the control file: `methods` (and `startup`) with "log" set, and
  /// empties the log.
  void control(boost::json::object methods, boost::json::array startup = {}) const;
  /// The logged events whose "event" is `kind`, in order.
  std::vector<boost::json::object> events(std::string_view kind) const;
  /// Every raw line the fake read on its standard input.
  std::vector<std::string> stdin_lines() const;

 private:
  std::filesystem::path scratch_;
};

}  // namespace brackmoor::providers::testing
