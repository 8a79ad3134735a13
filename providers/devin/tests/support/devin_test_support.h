// Shared pieces of the Devin tests: a scratch folder, a strict recording
// NativeHost, and the fake Devin program installed as "devin" with its
// control file and log.
#pragma once

#include "common/async/task.h"
#include "providers/native/native_host.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::providers::testing {

namespace fs = std::filesystem;

/// A fresh folder under the temporary folder, removed with its contents.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

/// Writes `text` to `path` with the given mode bits.
void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms::owner_read |
                                                                                fs::perms::owner_write);

/// A NativeHost that records events and approval requests and answers
/// approvals as told; the calls a Devin turn never makes fail the test.
class RecordingNativeHost final : public NativeHost {
 public:
  /// How request_approval answers.
  enum class Approval { Approve, Decline, WaitForCancel };
  explicit RecordingNativeHost(Approval approval = Approval::Decline) : approval_(approval) {}

  std::vector<NativeEvent> events() const;
  std::vector<ApprovalRequest> approvals() const;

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
  const Approval approval_;
  mutable std::mutex mutex_;  // guards the two lists
  std::vector<NativeEvent> events_;
  std::vector<ApprovalRequest> approvals_;
};

/// The fake Devin (tests/peers/fake_devin.mjs) linked as `bin/devin` in a
/// scratch folder, beside a project folder, its control file and its log;
/// BRACKMOOR_FAKE_DEVIN_CONTROL names the control file while it lives.
class FakeDevin {
 public:
  FakeDevin();
  ~FakeDevin();

  /// The "devin" link to give as the configured command.
  fs::path program() const { return scratch_.path() / "bin" / "devin"; }
  fs::path project() const { return scratch_.path() / "project"; }
  fs::path scratch() const { return scratch_.path(); }
  /// Writes the control file (`control` with "log" set to the log file)
  /// and empties the log.
  void control(boost::json::object control) const;
  /// Every logged event, in order.
  std::vector<boost::json::object> log() const;
  /// The logged events whose "event" is `kind`.
  std::vector<boost::json::object> events(std::string_view kind) const;
  /// Every raw line the fake read on its standard input.
  std::vector<std::string> stdin_lines() const;

 private:
  ScratchFolder scratch_;
};

}  // namespace brackmoor::providers::testing
