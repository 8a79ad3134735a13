#include "app-core/turn/prepare_turn.h"

#include "app-core/context/chat_handoff.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/core_work.h"
#include "app-core/core/tool_provider.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/records/access.h"
#include "app-core/records/resolved_model.h"
#include "app-core/store/settings_registry.h"
#include "app-core/tools/builtin_tools.h"
#include "app-core/turn_texts/turn_texts.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <algorithm>

namespace brackmoor::core {

namespace json = common::json;

namespace {

namespace text = common::text;

constexpr std::size_t kMaxPromptCharacters = 100000;
constexpr std::size_t kMaxFileIds = 8;
constexpr std::size_t kMaxImageIds = 4;
constexpr std::size_t kTitleCharacters = 58;
constexpr std::string_view kBridgeNote =
    "\nBrackmoor project tools are exposed through the brackmoor-project-work MCP server; use those MCP tools for "
    "shared browser operations, Secrets, controlled subagents, report updates, and saved evidence. Native "
    "Read/Edit/Bash tools are also available under host review. Use Wrenhollow verification tools for persistent "
    "Action Item closeout evidence.\n";
constexpr std::string_view kReviewSkillWords[] = {"review", "audit", "fix this", "ACT-"};

/// The input tokens the chat last reported with this provider and model.
std::uint64_t last_input_tokens(const Chat& chat, const ResolvedModel& model) {
  const bj::value* usage_model = chat.extra.if_contains("usageModel");
  const bj::value* usage_provider = chat.extra.if_contains("usageProvider");
  const bj::value* usage = chat.extra.if_contains("usage");
  if (!usage_model || !usage_model->is_string() || usage_model->get_string() != model.model.id) return 0;
  if (!usage_provider || !usage_provider->is_string() || usage_provider->get_string() != model.provider.id) return 0;
  if (!usage || !usage->is_object()) return 0;
  if (auto tokens = json::as_u64_id(usage->get_object().if_contains("input_tokens"))) return *tokens;
  if (auto tokens = json::as_u64_id(usage->get_object().if_contains("inputTokens"))) return *tokens;
  return 0;
}

/// The messages the transcript covers: after the compaction point when it
/// names a message of the chat, else all.
std::vector<bj::object> turn_transcript(const Chat& chat) {
  auto start = chat.messages.begin();
  if (chat.compaction && chat.compaction->is_object()) {
    const bj::value* through = chat.compaction->get_object().if_contains("throughId");
    if (through && through->is_string()) {
      auto found = std::find_if(chat.messages.begin(), chat.messages.end(),
                                [&](const Message& message) { return message.id == through->get_string(); });
      if (found != chat.messages.end()) start = std::next(found);
    }
  }
  std::vector<bj::object> entries;
  for (auto it = start; it != chat.messages.end(); ++it) {
    if (auto entry = transcript_entry(*it)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string specific_line(const bj::value& specific) {
  const bj::object* object = specific.if_object();
  std::string line = "- [";
  if (object) line += json::text_or_empty(object->if_contains("id"));
  line += "] ";
  if (object) line += json::text_or_empty(object->if_contains("text"));
  return line;
}

std::string joined_lines(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

bool asks_for_review(std::string_view prompt) {
  return std::any_of(std::begin(kReviewSkillWords), std::end(kReviewSkillWords),
                     [&](std::string_view word) { return prompt.find(word) != std::string_view::npos; });
}

std::string skills_text(const std::vector<Skill>& skills, std::string_view prompt) {
  std::vector<const Skill*> enabled;
  for (const Skill& skill : skills) {
    if (skill.enabled) enabled.push_back(&skill);
  }
  if (asks_for_review(prompt)) {
    std::stable_sort(enabled.begin(), enabled.end(),
                     [](const Skill* a, const Skill* b) { return review_skill_order(*a) < review_skill_order(*b); });
  }
  std::vector<std::string> sections;
  for (const Skill* skill : enabled) sections.push_back("### " + skill->name + "\n" + skill->content);
  return joined_lines(sections, "\n\n");
}

/// "endpoint": the provider's url up to its first "?".
std::string endpoint_of(const std::string& url) { return url.substr(0, url.find('?')); }

Message user_message(const std::string& prompt_text, const std::vector<std::string>& image_ids,
                     const std::vector<std::string>& file_ids, const TurnOptions& options) {
  Message message;
  message.id = text::new_uuid_v4();
  message.role = "user";
  message.content = options.display_text ? *options.display_text : prompt_text;
  message.at = now_timestamp();
  bj::array attachments;
  for (const auto& id : image_ids) attachments.push_back(bj::object{{"id", id}});
  for (const auto& id : file_ids) attachments.push_back(bj::object{{"id", id}, {"kind", "file"}});
  message.attachments = std::move(attachments);
  message.automated = options.display_text.has_value();
  message.steering = options.steering;
  if (options.display_text) {
    message.extra["internalPrompt"] = prompt_text;
    message.extra["internal"] = "resume";
  }
  return message;
}

Message assistant_message(const ResolvedModel& model, const std::optional<TurnModelRecords>& records) {
  Message message;
  message.id = text::new_uuid_v4();
  message.role = "assistant";
  message.at = now_timestamp();
  message.status = "running";
  message.thinking = std::string();
  message.flow = bj::array();
  message.activities = bj::array();
  message.model = model.model.id;
  message.provider = model.provider.name;
  if (records) {
    message.multi_model =
        bj::object{{"primary", records->primary}, {"secondary", records->secondary}, {"workers", bj::array()}};
  }
  message.extra["providerId"] = model.provider.id;
  message.extra["requestedModelId"] = model.model.id;
  message.extra["endpoint"] = endpoint_of(model.provider.url);
  message.extra["providerProtocol"] = model.provider.protocol;
  return message;
}

}  // namespace

Result<PreparedTurn> prepare_turn(const std::shared_ptr<AppCore>& core, const std::string& chat_id, std::string prompt,
                                  std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                  TurnOptions options, bj::value host_environment, std::string worklist_note) {
  if (!core->turn_neighbours) return std::unexpected(CoreError::invalid(kActionUnavailableText));
  TurnNeighbours& neighbours = *core->turn_neighbours;

  std::optional<common::async::Guarded<CoreInner>::Lock> inner(core->core.lock());
  WorkspaceState& workspace = (*inner)->workspace;

  Chat* chat = find_chat(workspace, chat_id);
  if (!chat) return std::unexpected(CoreError::invalid(kChooseChatFirstText));
  const Project* found_project = find_project(workspace, chat->project_id);
  if (!found_project) return std::unexpected(CoreError::invalid(kChooseProjectFirstText));
  Project project = *found_project;
  project.path = chat_worktree_context(workspace, *found_project, *chat).root;
  if (const Chat* worktree_chat = find_managed_worktree_chat(workspace, *chat)) {
    const bj::value* archived = worktree_chat->extra.if_contains("worktreeArchived");
    if (archived && archived->is_bool() && archived->get_bool()) {
      return std::unexpected(CoreError::invalid(kArchivedWorktreeText));
    }
  }

  std::optional<ModelPair> pair;
  if (!chat->internal_agent) {
    auto resolved_pair = resolve_multi_model_pair(workspace, *chat);
    if (!resolved_pair) return std::unexpected(std::move(resolved_pair.error()));
    pair = std::move(*resolved_pair);
  }
  std::optional<ResolvedModel> model = pair ? std::optional(pair->primary) : resolve_chat_model(workspace, chat);
  if (!model) return std::unexpected(CoreError::invalid(kConfigureModelFirstText));

  const std::string access = effective_access(project, *chat);
  const bj::value prompt_value(prompt);
  auto prompt_text = required_text(&prompt_value, "Message", kMaxPromptCharacters);
  if (!prompt_text) return std::unexpected(std::move(prompt_text.error()));
  if (file_ids.size() > kMaxFileIds) return std::unexpected(CoreError::invalid(kTooManyFilesText));
  if (image_ids.size() > kMaxImageIds) return std::unexpected(CoreError::invalid(kTooManyImagesText));

  // Gather everything the rounds need before changing anything.
  const bool git_on = git_enabled(workspace.settings);
  const bool internal_agent = chat->internal_agent;
  const bool subagents_enabled = workspace.subagents.enabled;
  PreparedTurn prepared;
  prepared.prompt_text = std::move(*prompt_text);
  prepared.transcript = turn_transcript(*chat);
  prepared.recent_handoffs = collect_recent_handoff_sets(*chat);
  if (!chat->messages.empty()) prepared.last_message_id = chat->messages.back().id;
  prepared.compaction_history = compaction_history_text(*chat);
  prepared.last_input_tokens = last_input_tokens(*chat, *model);
  if (chat->compaction && chat->compaction->is_object()) {
    const bj::value* summary = chat->compaction->get_object().if_contains("summary");
    if (summary && summary->is_string()) prepared.compaction_summary = std::string(summary->get_string());
  }
  std::vector<std::string> global_lines;
  std::vector<std::string> project_lines;
  for (const bj::value& specific : workspace.specifics) {
    const bj::object* object = specific.if_object();
    const bj::value* scope = object ? object->if_contains("scope") : nullptr;
    // Only the first global specific applies; project specifics all do.
    if (scope && scope->is_string() && scope->get_string() == "global" && global_lines.empty()) {
      global_lines.push_back(specific_line(specific));
    }
    if (is_project_specific(specific, project.id)) project_lines.push_back(specific_line(specific));
  }

  bj::array candidates = build_builtin_tool_catalog();
  if (pair) {
    for (auto& definition : neighbours.worker_tool_definitions()) candidates.push_back(std::move(definition));
  }
  if (core->tools) {
    const ToolScope scope{.chat_id = chat->id,
                          .project_id = project.id,
                          .project_name = project.name,
                          .project_path = project.path,
                          .access = access,
                          .internal_chat = internal_agent,
                          .git_enabled = git_on};
    for (auto& definition : core->tools->definitions(scope)) candidates.push_back(std::move(definition));
  }
  const bj::value* provider_link = project.extra.if_contains("gitProviderId");
  bj::array offered = filter_turn_tools(
      std::move(candidates), TurnToolFilter{.internal_agent = internal_agent,
                                            .git_enabled = git_on,
                                            .project_provider_link = provider_link && !provider_link->is_null(),
                                            .subagents_enabled = subagents_enabled,
                                            .multi_model_pair = pair.has_value(),
                                            .access = access,
                                            .tables = core->tables.get()});

  std::optional<TurnModelRecords> records;
  std::string multi_model_note;
  if (pair) {
    records = TurnModelRecords{.primary = neighbours.message_model_meta(pair->primary),
                               .secondary = neighbours.message_model_meta(pair->secondary)};
    std::vector<SubagentJobSnapshot> jobs;
    if (core->subagents) jobs = core->subagents->list_subagent_jobs(chat->id);
    const std::string note = neighbours.latest_assignment_note(jobs_to_json(neighbours, jobs));
    multi_model_note = neighbours.multi_model_instructions(records->secondary, note);
  }

  prepared.system_prompt = neighbours.base_instructions(host_environment, workspace.assistant.name, workspace.user.name,
                                                        project.name, project.path, access);
  if (model->provider.known_protocol() == ProviderProtocol::ClaudeNative) prepared.system_prompt += kBridgeNote;
  prepared.system_prompt += multi_model_note;

  prepared.assistant_bio = workspace.assistant.bio.value_or(std::string());
  prepared.context_layers = validate_context_layers(workspace.context_layers)
                                ? workspace.context_layers
                                : bj::value(context_layers_json(ContextLayers{}));
  prepared.threshold = workspace.context_settings.threshold;
  prepared.auto_compact = workspace.context_settings.auto_compact;
  prepared.retrieval = workspace.context_settings.retrieval;
  prepared.skills_text = skills_text(workspace.skills, prepared.prompt_text);
  const std::uint32_t max_tool_calls = workspace.execution.max_tool_calls_between_updates;
  const bool detect_loops = workspace.execution.detect_loops;

  auto run = core->run.lock();
  if (run->update_installing || run->closing || run->locked) {
    return std::unexpected(CoreError::invalid(kWaitForUnlockText));
  }
  // Two starts may race for one chat: the first to get here keeps it.
  if (run->running.contains(chat->id)) return std::unexpected(CoreError::invalid(kChatAlreadyWorkingText));

  Message user = user_message(prepared.prompt_text, image_ids, file_ids, options);
  prepared.image_ids = std::move(image_ids);
  prepared.file_ids = std::move(file_ids);
  prepared.user_message_id = user.id;
  chat->messages.push_back(std::move(user));
  if (chat->title == kNewChatTitle) {
    chat->title =
        std::string(text::truncate_scalars(text::collapse_whitespace(prepared.prompt_text), kTitleCharacters));
  }
  Message assistant = assistant_message(*model, records);
  const std::string assistant_id = assistant.id;
  chat->messages.push_back(std::move(assistant));

  CancelHandle scope = options.parent_cancel ? child_cancel_handle(*options.parent_cancel) : new_cancel_scope();
  auto turn = std::make_shared<TurnState>();
  turn->model = std::move(*model);
  turn->chat_id = chat->id;
  turn->message_id = assistant_id;
  turn->project = TurnProject{.id = project.id, .name = project.name, .path = project.path};
  turn->access = access;
  turn->tools = std::move(offered);
  turn->multi_model = std::move(records);
  turn->core = core;
  turn->cancel = scope;
  *turn->save_clock.lock() = turn->clock();
  turn->max_tool_calls_between_updates = max_tool_calls;
  turn->internal_agent = internal_agent;
  turn->detect_loops = detect_loops;
  turn->subagents_enabled = subagents_enabled;
  inner.reset();

  run->running.emplace(turn->chat_id, RunningTurn{.provider_id = turn->model.provider.id,
                                                  .working_folder = turn->project.path,
                                                  .message_id = assistant_id,
                                                  .scope = scope,
                                                  .steering_handle = nullptr,
                                                  .prepared = !internal_agent,
                                                  .steering_in_flight = false,
                                                  .redirect = false});
  prepared.global_specifics = joined_lines(global_lines, "\n");
  prepared.project_specifics = joined_lines(project_lines, "\n");
  prepared.worklist_note = std::move(worklist_note);
  prepared.turn = std::move(turn);
  return prepared;
}

}  // namespace brackmoor::core
