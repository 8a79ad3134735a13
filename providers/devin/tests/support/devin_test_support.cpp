/*
 * Supports tests that run a fake Devin program out of a scratch folder. FakeDevin links the script
 * in as an executable, exports the control file's path through the environment and writes a first
 * control file. A test calls control() before a round, which also empties the log, and reads the
 * round back through log(), on which events() and stdin_lines() build. The recording host keeps
 * events and approval requests under one mutex and fails the test on its other calls. The
 * environment variable belongs to the whole process, so one FakeDevin should live at a time.
 */
#include "providers/devin/tests/support/devin_test_support.h"

#include "common/json/json.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brackmoor::providers::testing {

ScratchFolder::ScratchFolder() {
  // mkdtemp writes the final name over the X's in place, so the pattern must be a writable string,
  // and it is the folder's path afterwards.
  std::string pattern = (fs::temp_directory_path() / "devin-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
  // The error_code overloads keep the destructor from throwing. The owner's rights are added back
  // first, because a test may have taken them from the folder and removal needs them.
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, const std::string& text, fs::perms mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // Set once the inner block has closed the stream, so a mode without owner write does not get in
  // the way of writing a new file. Replacing gives exactly these bits, whatever the umask left.
  fs::permissions(path, mode, fs::perm_options::replace);
}

std::vector<NativeEvent> RecordingNativeHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<ApprovalRequest> RecordingNativeHost::approvals() const {
  std::lock_guard lock(mutex_);
  return approvals_;
}

common::async::Task<std::optional<std::string>> RecordingNativeHost::check_command(std::string command) {
  // ADD_FAILURE marks the test as failed but does not leave the function, so the turn still gets
  // an answer and can run to its end.
  ADD_FAILURE() << "a Devin turn checked a command: " << command;
  co_return std::string("not expected");
}

common::async::Task<NativeToolResult> RecordingNativeHost::call_host_tool(std::string name, boost::json::value,
                                                                          common::async::CancellationToken,
                                                                          std::string) {
  ADD_FAILURE() << "a Devin turn called a host tool: " << name;
  co_return std::unexpected(std::string("not expected"));
}

common::async::Task<bool> RecordingNativeHost::request_approval(ApprovalRequest request,
                                                                common::async::CancellationToken token) {
  {
    // The block releases the mutex before the co_await below; a lock held across it could be
    // released on another thread.
    std::lock_guard lock(mutex_);
    approvals_.push_back(std::move(request));
  }
  switch (approval_) {
    case Approval::Approve:
      co_return true;
    case Approval::Decline:
      co_return false;
    case Approval::WaitForCancel:
      co_await token.wait();
      co_return false;
  }
  co_return false;
}

common::async::Task<QuestionOutcome> RecordingNativeHost::ask_questions(std::vector<Question>,
                                                                        common::async::CancellationToken) {
  ADD_FAILURE() << "a Devin turn asked questions";
  co_return QuestionOutcome{};
}

void RecordingNativeHost::emit_event(NativeEvent event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

FakeDevin::FakeDevin() {
  // Made absolute because a relative symlink target would be looked up from the link's own folder.
  const fs::path script = fs::absolute(common::testing::source_file("tests/peers/fake_devin.mjs"));
  const fs::path sdk = script.parent_path() / "node_modules" / "@agentclientprotocol" / "sdk" / "package.json";
  // The peers are installed by scripts/setup; without them every test here fails.
  if (!fs::exists(sdk)) ADD_FAILURE() << "the test peers are not installed: " << sdk;
  fs::create_directory(scratch_.path() / "bin");
  fs::create_directory(project());
  fs::create_symlink(script, program());
  ::setenv("BRACKMOOR_FAKE_DEVIN_CONTROL", (scratch_.path() / "control.json").c_str(), 1);
  control({});
}

FakeDevin::~FakeDevin() { ::unsetenv("BRACKMOOR_FAKE_DEVIN_CONTROL"); }

void FakeDevin::control(boost::json::object control) const {
  // Replaces any "log" the caller put in, so the program's log path and the one log() reads stay
  // the same.
  control["log"] = (scratch_.path() / "log.jsonl").string();
  write_file(scratch_.path() / "control.json", common::json::to_string(control));
  // Each round starts a log of its own.
  write_file(scratch_.path() / "log.jsonl", "");
}

std::vector<boost::json::object> FakeDevin::log() const {
  std::ifstream in(scratch_.path() / "log.jsonl");
  std::vector<boost::json::object> entries;
  std::string line;
  while (std::getline(in, line)) {
    auto value = common::json::parse(line);
    // Lines that do not parse, or are not objects, are skipped without failing the test; a missing
    // file gives an empty list.
    if (value && value->is_object()) entries.push_back(std::move(value->get_object()));
  }
  return entries;
}

std::vector<boost::json::object> FakeDevin::events(std::string_view kind) const {
  std::vector<boost::json::object> matching;
  for (auto& entry : log()) {
    const auto* event = entry.if_contains("event");
    if (event && event->is_string() && event->get_string() == kind) matching.push_back(std::move(entry));
  }
  return matching;
}

std::vector<std::string> FakeDevin::stdin_lines() const {
  std::vector<std::string> lines;
  // Throws if a "stdin" event has no "line" or one that is not a string.
  for (const auto& entry : events("stdin")) lines.emplace_back(entry.at("line").as_string());
  return lines;
}

}  // namespace brackmoor::providers::testing
