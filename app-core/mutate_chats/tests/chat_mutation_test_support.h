// A core over the sample workspace with two providers and a recording
// subagent registry, and a way to run one mutation operation on it.
#pragma once

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/recording_subagents.h"
#include "app-core/mutate_chats/operations.h"
#include "common/json/json.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brackmoor::core::testing {

inline bj::value parse_json(std::string_view text) { return common::json::parse(text).value(); }

/// A subagent registry whose jobs the test sets; a stop is noted in the
/// host's call log and, unless told otherwise, ends the job.
class SettlingSubagents final : public PollingSubagents {
 public:
  explicit SettlingSubagents(std::shared_ptr<FakeHost> host) : host_(std::move(host)) {}

  void add_job(const std::string& parent, SubagentJobSnapshot job) {
    std::lock_guard lock(mutex_);
    jobs_[parent].push_back(std::move(job));
  }
  /// Listings of a stopped job that still show it "stopping" before it ends;
  /// a negative count keeps it stopping for good.
  void set_stop_delay(int listings) {
    std::lock_guard lock(mutex_);
    stop_delay_ = listings;
  }

  std::vector<SubagentJobSnapshot> list_subagent_jobs(std::string_view parent_chat_id) override {
    std::lock_guard lock(mutex_);
    auto& jobs = jobs_[std::string(parent_chat_id)];
    for (auto& job : jobs) {
      auto pending = stopping_.find(job.id);
      if (pending == stopping_.end() || pending->second < 0) continue;
      if (pending->second == 0) {
        job.status = "completed";
        stopping_.erase(pending);
        host_->note("settled:" + job.id);
      } else {
        --pending->second;
      }
    }
    return jobs;
  }
  Result<SubagentJobSnapshot> stop_subagent(std::string_view job_id, std::string_view parent_chat_id) override {
    std::lock_guard lock(mutex_);
    host_->note("stop_subagent:" + std::string(job_id) + ":" + std::string(parent_chat_id));
    for (auto& job : jobs_[std::string(parent_chat_id)]) {
      if (job.id == job_id) {
        job.status = "stopping";
        stopping_[job.id] = stop_delay_;
      }
    }
    return {};
  }

 private:
  std::shared_ptr<FakeHost> host_;
  std::mutex mutex_;
  std::map<std::string, std::vector<SubagentJobSnapshot>> jobs_;
  std::map<std::string, int> stopping_;
  int stop_delay_ = 0;
};

/// The sample workspace of core_test_support.h plus the providers
/// "openai" (models "gpt" with efforts low/high and "plain" without tool
/// calls) and "local" (an Ollama provider whose model "llama" has no tool
/// calls), with "p1" and "c1" active.
class ChatMutationTest : public CoreTest {
 protected:
  static bj::object workspace_with_providers() {
    bj::object workspace = sample_workspace().as_object();
    workspace["providers"] = parse_json(
        R"([{"id":"openai","kind":"openai","protocol":"responses","mode":"cloud","name":"OpenAI",)"
        R"("url":"https://api.example","command":"","models":[)"
        R"({"id":"gpt","name":"GPT","efforts":["low","high"],"tools":true},)"
        R"({"id":"plain","name":"Plain","efforts":[],"tools":false}]},)"
        R"({"id":"local","kind":"local","protocol":"ollama","mode":"local","name":"Local",)"
        R"("url":"http://127.0.0.1:11434","command":"","models":[{"id":"llama","name":"","efforts":[],"tools":false}]}])");
    workspace["activeProjectId"] = "p1";
    workspace["activeChatId"] = "c1";
    return workspace;
  }

  /// Opens the core over `workspace` with the recording subagent registry.
  void open_with(const bj::object& workspace) {
    recording = std::make_shared<SettlingSubagents>(host);
    subagents = recording;
    core.reset();
    // Cases of a table reopen the core: the previous one's files go first.
    for (const auto& entry : std::filesystem::directory_iterator(data.path())) std::filesystem::remove_all(entry);
    write_workspace(workspace);
    core = open();
    host->clear_calls();
  }

  /// Runs one operation with `value` given as JSON text.
  Status apply(MutationOperation operation, std::string_view value, bool activate = true) {
    return apply_value(operation, parse_json(value), activate);
  }
  Status apply_value(MutationOperation operation, const bj::value& value, bool activate = true) {
    MutationContext context{.core = core, .host = core->host, .activate = activate, .created_chat_id = std::nullopt};
    Status status = run(operation(context, value));
    created_chat_id = context.created_chat_id;
    return status;
  }

  WorkspaceState workspace() {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace; });
  }

  /// The error text of a failed status ("<ok>" when it succeeded).
  static std::string error_text(const Status& status) { return status ? "<ok>" : status.error().display(); }

  std::vector<std::string> chat_ids() {
    std::vector<std::string> ids;
    for (const auto& chat : workspace().chats) ids.push_back(chat.id);
    return ids;
  }

  std::shared_ptr<AppCore> core;
  std::shared_ptr<SettlingSubagents> recording;
  std::optional<std::string> created_chat_id;
};

}  // namespace brackmoor::core::testing
