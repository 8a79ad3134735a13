/*
 * Resolves the two roles of Multi-Model Mode, reads JSON values as true or false, and tells
 * whether chats or subagents are at work. A pair is resolved role by role, and the first refusal
 * ends the request, so a caller gets either two usable selections or one sentence. The role checks
 * read a workspace or provider list that the caller supplies, while any_chat_running takes the run
 * state itself.
 */
#include "app-core/mutate_base/shared_checks.h"

#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"

#include <fmt/format.h>

#include <algorithm>

namespace brackmoor::core {

// Refuses in a fixed order: the role's shape, its provider and model, the effort, then tool
// support. The label goes into each sentence, so the reader knows which role to mend.
Result<Selection> resolve_role_choice(const std::vector<Provider>& providers, const bj::value& role,
                                      std::string_view label) {
  if (!role.is_object()) return std::unexpected(CoreError::invalid(fmt::format("Choose a {} model.", label)));
  const Provider* provider = nullptr;
  const ModelInfo* model = nullptr;
  if (member_of(role, "providerId").is_string() && member_of(role, "modelId").is_string()) {
    provider = find_value_provider(providers, role);
    model = find_value_model(provider, role);
  }
  // A null provider gives a null model, so past this point both pointers are set.
  if (!model) {
    return std::unexpected(CoreError::invalid(fmt::format("Choose a configured {} provider and model.", label)));
  }
  // A view into the provider list, used only for the sentences below. A model without a name is
  // called by its id.
  const std::string_view model_name = model->name.empty() ? std::string_view(model->id) : model->name;
  std::string effort = text_member_of(role, "effort");
  if (!effort.empty() && std::ranges::find(model->efforts, effort) == model->efforts.end()) {
    return std::unexpected(CoreError::invalid(
        fmt::format("{} effort \u201c{}\u201d is not supported by {}.", label, effort, model_name)));
  }
  if (!may_offer_tools(*provider, *model)) {
    return std::unexpected(CoreError::invalid(fmt::format(
        "{} model {} does not support tool calling, which Multi-Model Mode requires.", label, model_name)));
  }
  return Selection{.provider_id = provider->id, .model_id = model->id, .effort = std::move(effort)};
}

Result<std::pair<Selection, Selection>> resolve_role_pair(const WorkspaceState& workspace, const bj::value& value) {
  auto primary = resolve_role_choice(workspace.providers, member_of(value, "primary"), "Primary");
  if (!primary) return std::unexpected(std::move(primary.error()));
  auto secondary = resolve_role_choice(workspace.providers, member_of(value, "secondary"), "Secondary");
  if (!secondary) return std::unexpected(std::move(secondary.error()));
  // The effort is part of the comparison: the same model with "low" and with "high" makes a valid
  // pair, while equal efforts are refused.
  if (*primary == *secondary) {
    return std::unexpected(CoreError::invalid(
        "Choose a different Secondary model or effort. The same provider with a different model is fine."));
  }
  return std::pair{std::move(*primary), std::move(*secondary)};
}

MultiModelConfig build_multi_model_config(Selection primary, Selection secondary,
                                          std::optional<Selection> restore_selection,
                                          std::optional<std::string> worker_chat_id) {
  // Starts afresh, with no extra members and a new time stamp. To change an existing set-up and
  // keep those, copy it instead, as repaired_multi_model does.
  return MultiModelConfig{.enabled = true,
                          .primary = std::move(primary),
                          .secondary = std::move(secondary),
                          .restore_selection = std::move(restore_selection),
                          .worker_chat_id = std::move(worker_chat_id),
                          .updated_at = now_timestamp(),
                          .extra = {}};
}

bool json_truthy(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null:
      return false;
    case bj::kind::bool_:
      return value.get_bool();
    case bj::kind::int64:
      return value.get_int64() != 0;
    case bj::kind::uint64:
      return value.get_uint64() != 0;
    case bj::kind::double_:
      return value.get_double() != 0.0;
    case bj::kind::string:
      return !value.get_string().empty();
    // Containers are true even when empty, so [] and {} differ from "" here.
    case bj::kind::array:
    case bj::kind::object:
      return true;
  }
  return true;
}

bool any_chat_running(AppCore& core) {
  return with_run_state(core, [](const RunState& run) { return !run.running.empty(); });
}

// A job that is "stopping" still counts, since it has not ended yet. The counts are summed per
// listed id, so an id given twice is counted twice.
std::size_t count_active_subagents(SubagentService* service, const std::vector<std::string>& chat_ids) {
  if (!service) return 0;
  std::size_t count = 0;
  for (const auto& chat_id : chat_ids) {
    for (const auto& job : service->list_subagent_jobs(chat_id)) {
      if (job.status == "running" || job.status == "stopping") ++count;
    }
  }
  return count;
}

std::size_t count_active_subagents(AppCore& core) {
  // Passes no limit to the service and leaves it to decide which jobs count as active. Without a
  // service the count is 0.
  return core.subagents ? core.subagents->count_active_subagents(std::nullopt) : 0;
}

}  // namespace brackmoor::core
