/*
 * Stores the events that reading a stream emits, so that a test can compare them afterwards as
 * values or as JSON text. A mutex guards the list, which the emitting side and the test share, and
 * readers get a copy. The other host calls record a test failure and then complete with a fixed
 * answer, so the code under test can still run on. A separate helper turns text into JSON for the
 * tests.
 */
#include "providers/claude/tests/support/stream_host.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brackmoor::providers::testing {

std::vector<NativeEvent> RecordingStreamHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingStreamHost::event_texts() const {
  std::vector<std::string> texts;
  // The loop runs over the copy from events(), so the mutex is not held while the JSON is built.
  for (const NativeEvent& event : events()) texts.push_back(common::json::to_string(native_event_json(event)));
  return texts;
}

std::vector<std::string> RecordingStreamHost::event_texts(std::string_view type) const {
  std::vector<std::string> texts;
  for (const NativeEvent& event : events()) {
    if (native_event_type(event) == type) texts.push_back(common::json::to_string(native_event_json(event)));
  }
  return texts;
}

void RecordingStreamHost::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

common::async::Task<std::optional<std::string>> RecordingStreamHost::check_command(std::string command) {
  ADD_FAILURE() << "stream reading checked a command: " << command;
  co_return std::string("not expected");
}

common::async::Task<NativeToolResult> RecordingStreamHost::call_host_tool(std::string name, boost::json::value,
                                                                          common::async::CancellationToken,
                                                                          std::string) {
  ADD_FAILURE() << "stream reading called a host tool: " << name;
  co_return std::unexpected(std::string("not expected"));
}

common::async::Task<bool> RecordingStreamHost::request_approval(ApprovalRequest request,
                                                                common::async::CancellationToken) {
  ADD_FAILURE() << "stream reading asked for an approval: " << request.title;
  co_return false;
}

common::async::Task<QuestionOutcome> RecordingStreamHost::ask_questions(std::vector<Question>,
                                                                        common::async::CancellationToken) {
  ADD_FAILURE() << "stream reading asked questions";
  co_return QuestionOutcome{};
}

void RecordingStreamHost::emit_event(NativeEvent event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Thrown once the event is stored and the lock released, so a test can still find the event that
  // met the failure.
  if (fail_on_emit_) throw std::runtime_error("the event sink broke");
}

boost::json::value json_of(std::string_view text) {
  auto value = common::json::parse(text);
  // EXPECT_TRUE does not end the test; the caller gets a JSON null and goes on.
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : boost::json::value();
}

}  // namespace brackmoor::providers::testing
