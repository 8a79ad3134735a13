/*
 * Answers the front end's requests about a chat's subagent jobs. The job records come from the
 * subagent service, and the detail command joins one of them with what the job's child chat holds
 * in the workspace. A core without that service yields an empty list, or an error for a single
 * job.
 */
#include "app-core/subagents/subagent_commands.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/multi_model/job_meta_json.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <deque>

namespace brackmoor::core {

namespace {

constexpr std::size_t kDetailActivities = 30;

std::string text_arg(const bj::object& args, std::string_view key) {
  return std::string(common::json::text_member(args, key));
}

}  // namespace

CoreCommandTask subagent_list_command(std::shared_ptr<AppCore> core, bj::object args) {
  bj::array jobs;
  if (core->subagents) {
    for (const SubagentJobSnapshot& job : core->subagents->list_subagent_jobs(text_arg(args, "chatId"))) {
      jobs.push_back(job_meta_to_value(job));
    }
  }
  co_return bj::value(std::move(jobs));
}

CoreCommandTask subagent_stop_command(std::shared_ptr<AppCore> core, bj::object args) {
  if (!core->subagents) co_return std::unexpected(CoreError::invalid("Subagent was not found."));
  // The chat id goes along with the job id so that the service can refuse a job of another parent;
  // its error is passed on as it is.
  auto job = core->subagents->stop_subagent(text_arg(args, "id"), text_arg(args, "chatId"));
  if (!job) co_return std::unexpected(std::move(job.error()));
  co_return job_meta_to_value(*job);
}

CoreCommandTask subagent_detail_command(std::shared_ptr<AppCore> core, bj::object args) {
  const std::string parent = text_arg(args, "chatId");
  const std::string id = text_arg(args, "id");
  std::optional<SubagentJobSnapshot> found;
  if (core->subagents) {
    // Looking only through the parent's own jobs makes a job of another chat give the same answer
    // as an unknown id.
    for (SubagentJobSnapshot& job : core->subagents->list_subagent_jobs(parent)) {
      if (job.id == id) {
        found = std::move(job);
        break;
      }
    }
  }
  if (!found) co_return std::unexpected(CoreError::invalid(kSubagentNotInChatText));
  bj::value value = job_meta_to_value(*found);
  read_workspace(*core, [&](const WorkspaceState& workspace) {
    std::string task;
    std::deque<bj::value> activities;
    bj::array changes;
    const Chat* chat = find_chat(workspace, found->chat_id);
    // The child chat must still name this parent. If it is gone or belongs elsewhere, the job is
    // returned with an empty task, no activities and no changes.
    if (chat && chat->parent_chat_id == parent) {
      std::vector<const Message*> users;
      for (const Message& message : chat->messages) {
        if (message.role == "user") users.push_back(&message);
        if (message.activities) {
          for (const bj::value& activity : *message.activities) {
            activities.push_back(activity);
            // Keeps the latest 30 across the messages: with 35 activities the first 5 fall out.
            // Changes have no such cap.
            if (activities.size() > kDetailActivities) activities.pop_front();
          }
        }
        if (message.changes) {
          for (const bj::value& change : *message.changes) changes.push_back(change);
        }
      }
      const Message* chosen = nullptr;
      if (found->mode == "multi-model") {
        if (found->assignment) {
          // Assignments count from 1 and a worker's chat takes one user message for each, so
          // assignment 3 is users[2]. A 0 is read as the first, and a number past the end leaves
          // the task empty.
          const std::uint64_t position = *found->assignment == 0 ? 0 : *found->assignment - 1;
          if (position < users.size()) chosen = users[position];
        }
      } else if (!users.empty()) {
        // An ordinary subagent's task is the first user message of its chat.
        chosen = users.front();
      }
      if (chosen) {
        // Where a message carries an internal prompt as text, that is shown as the task instead of
        // its visible content.
        const bj::value* internal = chosen->extra.if_contains("internalPrompt");
        task = internal && internal->is_string() ? std::string(internal->get_string()) : chosen->content;
      }
    }
    if (bj::object* object = value.if_object()) {
      object->emplace("task", std::move(task));
      object->emplace("activities", bj::array(activities.begin(), activities.end()));
      object->emplace("changes", std::move(changes));
    }
  });
  co_return value;
}

}  // namespace brackmoor::core
