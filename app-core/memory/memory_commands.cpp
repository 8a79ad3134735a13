#include "app-core/memory/memory_commands.h"

#include "app-core/core/app_core.h"
#include "app-core/core/events.h"
#include "app-core/memory/project_memory.h"
#include "common/json/json.h"

#include <algorithm>
#include <array>
#include <vector>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

struct MemoryCommand {
  std::string_view name;
  std::string_view operation;
  std::vector<std::string_view> allowed;
  bool announces_change;
};

// Each command, the host operation it runs and the keys it may carry.
const std::array<MemoryCommand, 5>& memory_commands() {
  static const std::array<MemoryCommand, 5> commands = {{
      {"project-memory-list", "list", {"projectId", "chatId", "offset"}, false},
      {"project-memory-search", "search", {"projectId", "chatId", "query", "limit"}, false},
      {"project-memory-save",
       "save",
       {"projectId", "id", "text", "topic", "kind", "status", "expectedRevision", "supersedesId"},
       true},
      {"project-memory-delete", "delete", {"projectId", "id", "expectedRevision"}, true},
      {"project-memory-settings", "settings", {"projectId", "learning"}, true},
  }};
  return commands;
}

const MemoryCommand* memory_command(std::string_view name) {
  for (const MemoryCommand& command : memory_commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

class MemoryCommands final : public ProjectMemoryCommands {
 public:
  CoreCommandTask list_memories(std::shared_ptr<AppCore> core, bj::object args) override {
    return run(std::move(core), "project-memory-list", std::move(args));
  }
  CoreCommandTask save_memory(std::shared_ptr<AppCore> core, bj::object args) override {
    return run(std::move(core), "project-memory-save", std::move(args));
  }
  CoreCommandTask delete_memory(std::shared_ptr<AppCore> core, bj::object args) override {
    return run(std::move(core), "project-memory-delete", std::move(args));
  }
  CoreCommandTask search_memories(std::shared_ptr<AppCore> core, bj::object args) override {
    return run(std::move(core), "project-memory-search", std::move(args));
  }
  CoreCommandTask memory_settings(std::shared_ptr<AppCore> core, bj::object args) override {
    return run(std::move(core), "project-memory-settings", std::move(args));
  }

 private:
  static CoreCommandTask run(std::shared_ptr<AppCore> core, std::string_view command, bj::object args) {
    co_return co_await run_project_memory_command(*core, command, bj::value(std::move(args)));
  }
};

}  // namespace

Task<Result<bj::value>> run_project_memory_command(AppCore& core, std::string_view command, bj::value args) {
  const std::string name(command);
  const bj::object* fields = args.if_object();
  const std::optional<std::string_view> project = fields ? cj::string_member(*fields, "projectId") : std::nullopt;
  if (!project) co_return memory_refusal(kMemorySelectProjectText);
  const std::string project_id(*project);
  std::string chat_id;
  if (const auto chat = cj::string_member(*fields, "chatId"); chat && !chat->empty()) {
    auto owner = memory_chat_project(core, *chat);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    if (*owner != project_id) co_return memory_refusal(kMemoryChatOfOtherProjectText);
    chat_id = std::string(*chat);
  }
  const MemoryCommand* spec = memory_command(name);
  if (!spec) co_return memory_refusal(kMemoryUnknownActionText);
  for (const auto& member : *fields) {
    if (std::ranges::find(spec->allowed, std::string_view(member.key())) == spec->allowed.end()) {
      co_return memory_refusal(kMemoryUnsupportedFieldsText);
    }
  }
  if (spec->operation == "settings") {
    if (const bj::value* learning = fields->if_contains("learning"); learning && !learning->is_bool()) {
      co_return memory_refusal(kMemoryLearningOnOffText);
    }
  }
  auto answer = co_await load_project_memory(core, std::string(spec->operation), project_id, std::move(chat_id),
                                             *fields);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (spec->announces_change) {
    emit_core_event(core, bj::object{{"type", "project-memory-changed"}, {"projectId", project_id}});
  }
  co_return answer;
}

std::shared_ptr<ProjectMemoryCommands> project_memory_commands() { return std::make_shared<MemoryCommands>(); }

}  // namespace brackmoor::core
