#include "app-core/turn/prepare_turn.h"

#include "app-core/context/chat_handoff.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_work.h"
#include "app-core/core/locked_steps.h"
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
#include <variant>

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

/// What the turn's tools and instructions are built from: read under the
/// core lock, and read again when the turn is committed, so that nothing
/// built from an older reading is offered.
struct TurnBuildFacts {
  /// A copy of the chat's project; its path is the turn's working folder.
  Project project;
  std::optional<ModelPair> pair;
  /// The turn's model: the primary of a pair.
  ResolvedModel model;
  std::string access;
  std::string assistant_name;
  std::string user_name;
  bool git_on = false;
  bool internal_agent = false;
  bool project_memory_off = false;
  bool subagents_enabled = false;
};

bool same_pair(const std::optional<ModelPair>& a, const std::optional<ModelPair>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->primary == b->primary && a->secondary == b->secondary);
}

bool same_build(const TurnBuildFacts& a, const TurnBuildFacts& b) {
  return a.project == b.project && same_pair(a.pair, b.pair) && a.model == b.model && a.access == b.access &&
         a.assistant_name == b.assistant_name && a.user_name == b.user_name && a.git_on == b.git_on &&
         a.internal_agent == b.internal_agent && a.project_memory_off == b.project_memory_off &&
         a.subagents_enabled == b.subagents_enabled;
}

/// The chat's facts, or the refusal a turn of it gets; under the core lock.
Result<TurnBuildFacts> read_build_facts(const WorkspaceState& workspace, const std::string& chat_id) {
  const Chat* chat = find_chat(workspace, chat_id);
  if (!chat) return std::unexpected(CoreError::invalid(kChooseChatFirstText));
  const Project* found_project = find_project(workspace, chat->project_id);
  if (!found_project) return std::unexpected(CoreError::invalid(kChooseProjectFirstText));
  TurnBuildFacts facts;
  facts.project = *found_project;
  facts.project.path = chat_worktree_context(workspace, *found_project, *chat).root;
  if (const Chat* worktree_chat = find_managed_worktree_chat(workspace, *chat)) {
    const bj::value* archived = worktree_chat->extra.if_contains("worktreeArchived");
    if (archived && archived->is_bool() && archived->get_bool()) {
      return std::unexpected(CoreError::invalid(kArchivedWorktreeText));
    }
  }
  if (!chat->internal_agent) {
    auto resolved_pair = resolve_multi_model_pair(workspace, *chat);
    if (!resolved_pair) return std::unexpected(std::move(resolved_pair.error()));
    facts.pair = std::move(*resolved_pair);
  }
  std::optional<ResolvedModel> model =
      facts.pair ? std::optional(facts.pair->primary) : resolve_chat_model(workspace, chat);
  if (!model) return std::unexpected(CoreError::invalid(kConfigureModelFirstText));
  facts.model = std::move(*model);
  facts.access = effective_access(facts.project, *chat);
  facts.assistant_name = workspace.assistant.name;
  facts.user_name = workspace.user.name;
  facts.git_on = git_enabled(workspace.settings);
  facts.internal_agent = chat->internal_agent;
  facts.project_memory_off = is_hidden_chat(*chat);
  facts.subagents_enabled = workspace.subagents.enabled;
  return facts;
}

/// What is built from the facts without the core lock: the families', the
/// workers' and the registry's parts of the turn.
struct BuiltTurn {
  bj::array offered;
  std::optional<TurnModelRecords> records;
  std::string system_prompt;
};

bj::array offered_tools(AppCore& core, TurnNeighbours& neighbours, const std::string& chat_id,
                        const TurnBuildFacts& facts) {
  bj::array candidates = build_builtin_tool_catalog();
  if (facts.pair) {
    for (auto& definition : neighbours.worker_tool_definitions()) candidates.push_back(std::move(definition));
  }
  if (core.tools) {
    const ToolScope scope{.chat_id = chat_id,
                          .project_id = facts.project.id,
                          .project_name = facts.project.name,
                          .project_path = facts.project.path,
                          .access = facts.access,
                          .internal_chat = facts.internal_agent,
                          .git_enabled = facts.git_on};
    for (auto& definition : core.tools->definitions(scope)) candidates.push_back(std::move(definition));
  }
  const bj::value* provider_link = facts.project.extra.if_contains("gitProviderId");
  return filter_turn_tools(std::move(candidates),
                           TurnToolFilter{.internal_agent = facts.internal_agent,
                                          .git_enabled = facts.git_on,
                                          .project_provider_link = provider_link && !provider_link->is_null(),
                                          .subagents_enabled = facts.subagents_enabled,
                                          .multi_model_pair = facts.pair.has_value(),
                                          .access = facts.access,
                                          .tables = core.tables.get()});
}

BuiltTurn build_turn(AppCore& core, TurnNeighbours& neighbours, const std::string& chat_id, const TurnBuildFacts& facts,
                     const bj::value& host_environment) {
  BuiltTurn built;
  built.offered = offered_tools(core, neighbours, chat_id, facts);
  std::string multi_model_note;
  if (facts.pair) {
    built.records = TurnModelRecords{.primary = neighbours.message_model_meta(facts.pair->primary),
                                     .secondary = neighbours.message_model_meta(facts.pair->secondary)};
    std::vector<SubagentJobSnapshot> jobs;
    if (core.subagents) jobs = core.subagents->list_subagent_jobs(chat_id);
    const std::string note = neighbours.latest_assignment_note(jobs_to_json(neighbours, jobs));
    multi_model_note = neighbours.multi_model_instructions(built.records->secondary, note);
  }
  built.system_prompt = neighbours.base_instructions(host_environment, facts.assistant_name, facts.user_name,
                                                     facts.project.name, facts.project.path, facts.access);
  if (facts.model.provider.known_protocol() == ProviderProtocol::ClaudeNative) built.system_prompt += kBridgeNote;
  built.system_prompt += multi_model_note;
  return built;
}

/// The turn's limits from the execution settings.
struct TurnLimits {
  std::uint32_t max_tool_calls = 0;
  bool detect_loops = false;
};

/// Copies what the rounds read of the chat and the workspace; under the core lock.
TurnLimits read_turn_content(const WorkspaceState& workspace, const Chat& chat, const TurnBuildFacts& facts,
                             PreparedTurn& prepared) {
  prepared.transcript = turn_transcript(chat);
  prepared.recent_handoffs = collect_recent_handoff_sets(chat);
  if (!chat.messages.empty()) prepared.last_message_id = chat.messages.back().id;
  prepared.compaction_history = compaction_history_text(chat);
  prepared.last_input_tokens = last_input_tokens(chat, facts.model);
  if (chat.compaction && chat.compaction->is_object()) {
    const bj::value* summary = chat.compaction->get_object().if_contains("summary");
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
    if (is_project_specific(specific, facts.project.id)) project_lines.push_back(specific_line(specific));
  }
  prepared.global_specifics = joined_lines(global_lines, "\n");
  prepared.project_specifics = joined_lines(project_lines, "\n");
  prepared.assistant_bio = workspace.assistant.bio.value_or(std::string());
  prepared.context_layers = validate_context_layers(workspace.context_layers)
                                ? workspace.context_layers
                                : bj::value(context_layers_json(ContextLayers{}));
  prepared.threshold = workspace.context_settings.threshold;
  prepared.auto_compact = workspace.context_settings.auto_compact;
  prepared.retrieval = workspace.context_settings.retrieval;
  prepared.skills_text = skills_text(workspace.skills, prepared.prompt_text);
  return TurnLimits{.max_tool_calls = workspace.execution.max_tool_calls_between_updates,
                    .detect_loops = workspace.execution.detect_loops};
}

/// The message's attachments and options, handed to the commit.
struct TurnRequest {
  std::vector<std::string> image_ids;
  std::vector<std::string> file_ids;
  TurnOptions options;
};

/// Adds the user message, the chat's first title and the running assistant
/// message; answers the assistant message's id. Under the core lock.
std::string append_turn_messages(Chat& chat, PreparedTurn& prepared, const ResolvedModel& model,
                                 const std::optional<TurnModelRecords>& records, TurnRequest& request) {
  Message user = user_message(prepared.prompt_text, request.image_ids, request.file_ids, request.options);
  prepared.image_ids = std::move(request.image_ids);
  prepared.file_ids = std::move(request.file_ids);
  prepared.user_message_id = user.id;
  chat.messages.push_back(std::move(user));
  if (chat.title == kNewChatTitle) {
    chat.title = std::string(text::truncate_scalars(text::collapse_whitespace(prepared.prompt_text), kTitleCharacters));
  }
  Message assistant = assistant_message(model, records);
  std::string assistant_id = assistant.id;
  chat.messages.push_back(std::move(assistant));
  return assistant_id;
}

/// What the commit came to: the turn's running entry is registered, or the
/// facts changed since the build and it must be built again.
struct Committed {
  std::string assistant_id;
  CancelHandle scope;
  TurnLimits limits;
};
using CommitOutcome = std::variant<Committed, TurnBuildFacts>;

/// Checks the facts again and, when they still hold and nothing else runs
/// in the chat, adds the messages and registers the running turn; under
/// the core and run locks.
Result<CommitOutcome> commit_turn(WorkspaceState& workspace, RunState& run, const std::string& chat_id,
                                  const TurnBuildFacts& built_from, const BuiltTurn& built, TurnRequest& request,
                                  PreparedTurn& prepared) {
  auto facts = read_build_facts(workspace, chat_id);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (!same_build(*facts, built_from)) return CommitOutcome(std::move(*facts));
  if (run.update_installing || run.closing || run.locked) {
    return std::unexpected(CoreError::invalid(kWaitForUnlockText));
  }
  // Two starts may race for one chat: the first to get here keeps it.
  if (run.running.contains(chat_id)) return std::unexpected(CoreError::invalid(kChatAlreadyWorkingText));

  Chat& chat = *find_chat(workspace, chat_id);
  Committed committed;
  committed.limits = read_turn_content(workspace, chat, *facts, prepared);
  committed.assistant_id = append_turn_messages(chat, prepared, facts->model, built.records, request);
  // From here a save writes the user message in place of the queued prompt.
  if (request.options.queued_take) run.taken_prompts.erase(chat_id);
  committed.scope =
      request.options.parent_cancel ? child_cancel_handle(*request.options.parent_cancel) : new_cancel_scope();
  run.running.emplace(chat_id, RunningTurn{.provider_id = facts->model.provider.id,
                                           .working_folder = facts->project.path,
                                           .message_id = committed.assistant_id,
                                           .scope = committed.scope,
                                           .steering_handle = nullptr,
                                           .prepared = !facts->internal_agent,
                                           .steering_in_flight = false,
                                           .redirect = false});
  return CommitOutcome(std::move(committed));
}

std::shared_ptr<TurnState> new_turn_state(const std::shared_ptr<AppCore>& core, const std::string& chat_id,
                                          TurnBuildFacts facts, BuiltTurn built, const Committed& committed) {
  auto turn = std::make_shared<TurnState>();
  turn->model = std::move(facts.model);
  turn->chat_id = chat_id;
  turn->message_id = committed.assistant_id;
  turn->project = TurnProject{.id = facts.project.id, .name = facts.project.name, .path = facts.project.path};
  turn->access = std::move(facts.access);
  turn->tools = std::move(built.offered);
  turn->multi_model = std::move(built.records);
  turn->core = core;
  turn->cancel = committed.scope;
  turn->saves.lock()->asked_at = turn->clock();
  turn->max_tool_calls_between_updates = committed.limits.max_tool_calls;
  turn->internal_agent = facts.internal_agent;
  turn->project_memory_off = facts.project_memory_off;
  turn->detect_loops = committed.limits.detect_loops;
  turn->subagents_enabled = facts.subagents_enabled;
  return turn;
}

}  // namespace

struct TurnPrebuild {
  TurnBuildFacts facts;
  bj::value environment;
  BuiltTurn built;
};

void TurnPrebuildDeleter::operator()(TurnPrebuild* prebuild) const { delete prebuild; }

PrebuiltTurn prebuild_turn(const std::shared_ptr<AppCore>& core, const std::string& chat_id,
                           const bj::value& host_environment) {
  if (!core->turn_neighbours) return {};
  auto facts = read_workspace(*core, [&](const WorkspaceState& workspace) { return read_build_facts(workspace, chat_id); });
  if (!facts || facts->pair) return {};
  BuiltTurn built = build_turn(*core, *core->turn_neighbours, chat_id, *facts, host_environment);
  return PrebuiltTurn(new TurnPrebuild{std::move(*facts), host_environment, std::move(built)});
}

namespace {

/// What was built ahead, when it was built from `facts` and `environment`;
/// it is used at most once either way.
std::optional<BuiltTurn> take_prebuilt(PrebuiltTurn& prebuilt, const TurnBuildFacts& facts,
                                       const bj::value& environment) {
  const PrebuiltTurn taken = std::move(prebuilt);
  if (!taken || !same_build(taken->facts, facts) || taken->environment != environment) return std::nullopt;
  return std::move(taken->built);
}

}  // namespace

Result<PreparedTurn> prepare_turn(const std::shared_ptr<AppCore>& core, const std::string& chat_id, std::string prompt,
                                  std::vector<std::string> image_ids, std::vector<std::string> file_ids,
                                  TurnOptions options, bj::value host_environment, std::string worklist_note,
                                  PrebuiltTurn prebuilt) {
  if (!core->turn_neighbours) return std::unexpected(CoreError::invalid(kActionUnavailableText));
  TurnNeighbours& neighbours = *core->turn_neighbours;

  // 1. The facts, under the core lock; the message's own checks after them.
  auto facts = read_workspace(*core, [&](const WorkspaceState& workspace) { return read_build_facts(workspace, chat_id); });
  if (!facts) return std::unexpected(std::move(facts.error()));
  const bj::value prompt_value(prompt);
  auto prompt_text = required_text(&prompt_value, "Message", kMaxPromptCharacters);
  if (!prompt_text) return std::unexpected(std::move(prompt_text.error()));
  if (file_ids.size() > kMaxFileIds) return std::unexpected(CoreError::invalid(kTooManyFilesText));
  if (image_ids.size() > kMaxImageIds) return std::unexpected(CoreError::invalid(kTooManyImagesText));

  PreparedTurn prepared;
  prepared.prompt_text = std::move(*prompt_text);
  TurnRequest request{
      .image_ids = std::move(image_ids), .file_ids = std::move(file_ids), .options = std::move(options)};
  for (;;) {
    // 2. The tools and instructions, without it: those built ahead when they
    //    were built from these facts.
    std::optional<BuiltTurn> ahead = take_prebuilt(prebuilt, *facts, host_environment);
    BuiltTurn built = ahead ? std::move(*ahead) : build_turn(*core, neighbours, chat_id, *facts, host_environment);
    // 3. The commit, under the core and run locks, on the facts as they are then.
    auto outcome = with_workspace_and_run(*core, [&](WorkspaceState& workspace, RunState& run) {
      return commit_turn(workspace, run, chat_id, *facts, built, request, prepared);
    });
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    if (auto* changed = std::get_if<TurnBuildFacts>(&*outcome)) {
      *facts = std::move(*changed);
      continue;
    }
    prepared.system_prompt = std::move(built.system_prompt);
    prepared.worklist_note = std::move(worklist_note);
    prepared.turn = new_turn_state(core, chat_id, std::move(*facts), std::move(built), std::get<Committed>(*outcome));
    return prepared;
  }
}

}  // namespace brackmoor::core
