/*
 * Gives Codex turn tests a scripted host on one side and a fake Codex program on the other. The
 * host records each event, tool call and question set under one mutex, then answers from the
 * script set beforehand. The fake is steered by a control file and reports through a log, both in
 * a scratch folder, and it finds the control file through an environment variable. That variable
 * belongs to the whole process, so only one FakeCodex should live at a time.
 */
#include "providers/codex/tests/support/codex_turn_test_support.h"

#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace brackmoor::providers::testing {

boost::json::value parse_json(const std::string& text) {
  auto parsed = common::json::parse(text);
  if (!parsed) throw std::runtime_error("not JSON: " + text);
  return std::move(*parsed);
}

std::string events_text(const ScriptedNativeHost& host) {
  std::string out;
  for (const auto& event : host.events()) out += common::json::to_string(native_event_json(event)) + "\n";
  return out;
}

void ScriptedNativeHost::set_tools(ToolScript script) {
  std::lock_guard lock(mutex_);
  tools_ = std::move(script);
}

void ScriptedNativeHost::set_questions(QuestionScript script) {
  std::lock_guard lock(mutex_);
  questions_ = std::move(script);
}

// Returns a copy made under the lock, so a test can walk through it while the turn goes on adding
// events.
std::vector<NativeEvent> ScriptedNativeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<ToolCall> ScriptedNativeHost::tool_calls() const {
  std::lock_guard lock(mutex_);
  return tool_calls_;
}

std::vector<std::vector<Question>> ScriptedNativeHost::question_sets() const {
  std::lock_guard lock(mutex_);
  return question_sets_;
}

std::size_t ScriptedNativeHost::calls_in_progress() const {
  std::lock_guard lock(mutex_);
  return in_progress_;
}

common::async::Task<std::optional<std::string>> ScriptedNativeHost::check_command(std::string command) {
  // Records the failure without leaving the coroutine, so a value must still be returned.
  ADD_FAILURE() << "a Codex turn checked a command: " << command;
  co_return std::string("not expected");
}

// The call is recorded and the script copied under the lock, but the script runs outside it. It
// may suspend and resume on another thread, and it may call emit_event, which takes the same mutex
// and would deadlock.
common::async::Task<NativeToolResult> ScriptedNativeHost::call_host_tool(std::string name, boost::json::value arguments,
                                                                         common::async::CancellationToken token,
                                                                         std::string call_id) {
  ToolCall call{std::move(name), std::move(arguments), std::move(call_id)};
  ToolScript script;
  {
    std::lock_guard lock(mutex_);
    tool_calls_.push_back(call);
    script = tools_;
    // Counted before the script starts and released after it finishes, so a test can see a call
    // that is still waiting.
    ++in_progress_;
  }
  NativeToolResult result = std::unexpected(std::string("no tool here"));
  // The call lives in this coroutine's frame, so the reference given to the script stays valid
  // across suspension.
  if (script) result = co_await script(call, token);
  {
    std::lock_guard lock(mutex_);
    --in_progress_;
  }
  co_return result;
}

common::async::Task<bool> ScriptedNativeHost::request_approval(ApprovalRequest request,
                                                               common::async::CancellationToken) {
  ADD_FAILURE() << "a Codex turn asked for approval: " << request.title;
  co_return false;
}

// Follows the same pattern as call_host_tool: record and copy under the lock, await outside it.
// Without a script the default-constructed outcome is returned.
common::async::Task<QuestionOutcome> ScriptedNativeHost::ask_questions(std::vector<Question> questions,
                                                                       common::async::CancellationToken token) {
  QuestionScript script;
  {
    std::lock_guard lock(mutex_);
    question_sets_.push_back(questions);
    script = questions_;
    ++in_progress_;
  }
  QuestionOutcome outcome;
  if (script) outcome = co_await script(questions, token);
  {
    std::lock_guard lock(mutex_);
    --in_progress_;
  }
  co_return outcome;
}

void ScriptedNativeHost::emit_event(NativeEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

FakeCodex::FakeCodex() {
  std::string pattern = (std::filesystem::temp_directory_path() / "codex-turn-test-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string, and
  // it holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  scratch_ = pattern;
  std::filesystem::create_directory(scratch_ / "bin");
  std::filesystem::create_directory(project());
  // The target is absolute because a relative one would be resolved from the link's own folder,
  // bin.
  std::filesystem::create_symlink(std::filesystem::absolute(common::testing::source_file("tests/fakes/fake_codex.py")),
                                  program());
  ::setenv("BRACKMOOR_FAKE_CODEX_CONTROL", (scratch_ / "control.json").c_str(), 1);
  // Writes an empty script at once, so the control file and the log exist before the fake first
  // starts.
  control({});
}

FakeCodex::~FakeCodex() {
  ::unsetenv("BRACKMOOR_FAKE_CODEX_CONTROL");
  std::error_code ignored;
  std::filesystem::remove_all(scratch_, ignored);
}

// Replaces the whole script instead of adding to it, and forgets what was logged: events()
// afterwards shows only what came after this call.
void FakeCodex::control(boost::json::object methods, boost::json::array startup) const {
  boost::json::object control;
  control["log"] = (scratch_ / "log.jsonl").string();
  control["startup"] = std::move(startup);
  control["methods"] = std::move(methods);
  write_text(scratch_ / "control.json", common::json::to_string(control));
  write_text(scratch_ / "log.jsonl", "");
}

std::vector<boost::json::object> FakeCodex::events(std::string_view kind) const {
  std::ifstream in(scratch_ / "log.jsonl");
  std::vector<boost::json::object> matching;
  std::string line;
  while (std::getline(in, line)) {
    auto value = common::json::parse(line);
    // Lines that are not JSON objects are passed over, such as a last line the fake is still
    // writing.
    if (!value || !value->is_object()) continue;
    const auto* event = value->get_object().if_contains("event");
    if (event && event->is_string() && event->get_string() == kind) matching.push_back(std::move(value->get_object()));
  }
  return matching;
}

std::vector<std::string> FakeCodex::stdin_lines() const {
  std::vector<std::string> lines;
  // at() throws when a stdin entry has no "line", so a malformed log does not pass unnoticed.
  for (const auto& entry : events("stdin")) lines.emplace_back(entry.at("line").as_string());
  return lines;
}

}  // namespace brackmoor::providers::testing
