// The skill operations: add and edit custom skills, switch any skill on or
// off, remove custom skills. Built-in skills are never edited or removed.
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_base/shared_checks.h"
#include "app-core/mutate_skills/operations.h"
#include "app-core/skills/skill_markdown.h"
#include "common/text/ids.h"

#include <algorithm>

namespace brackmoor::core::mutations {

namespace {

// The name handed to the Markdown parser as its fallback when an added skill's value has no string
// "name".
constexpr const char* kDefaultSkillName = "Custom skill";
constexpr const char* kInstructionsRequiredText = "Skill instructions required";
// Also the answer for an id that no skill has, since the lookup for an edit cannot tell an unknown
// skill from a built-in one.
constexpr const char* kBuiltinNotEditableText = "Built-in skills cannot be edited";
constexpr const char* kCustomSkillGoneText = "Custom skill unavailable";
constexpr const char* kSkillNotFoundText = "Skill not found.";
constexpr const char* kBuiltinNotRemovableText = "Built-in skills can be disabled, but not removed.";

/// The custom skill of `id`, read only when the workspace is; null when none.
template <class Workspace>
auto* find_custom_skill(Workspace& workspace, std::string_view id) {
  // A const workspace yields a pointer to const, a mutable one a pointer that may be written
  // through. Either points into the skills vector, so use it only inside the locked callback and
  // before the vector changes.
  auto found = std::find_if(workspace.skills.begin(), workspace.skills.end(),
                            [&](const Skill& skill) { return skill.id == id && !skill.builtin; });
  return found == workspace.skills.end() ? nullptr : &*found;
}

}  // namespace

Task<Status> skill_add(MutationContext& context, const bj::value& value) {
  const std::string content = text_member_of(value, "content");
  const bj::value& name = member_of(value, "name");
  // The value {"name":5} falls back to "Custom skill", while an empty string counts as a name and
  // is passed on as it is.
  const std::string fallback = name.is_string() ? std::string(name.get_string()) : std::string(kDefaultSkillName);
  auto metadata = parse_skill_markdown(content, fallback);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  Skill skill{.id = common::text::new_uuid_v4(),
              .name = std::move(metadata->name),
              .description = std::move(metadata->description),
              .content = content,
              .builtin = false,
              .enabled = true,
              .extra = {}};
  // Parsing is finished by now, so a refused text never reaches the workspace and the lock is held
  // only for the append.
  with_workspace(*context.core, [&](WorkspaceState& workspace) { workspace.skills.push_back(std::move(skill)); });
  co_return Status{};
}

Task<Status> skill_edit(MutationContext& context, const bj::value& value) {
  const std::string id = text_member_of(value, "id");
  const bj::value& content_member = member_of(value, "content");
  // Refused before the workspace is read. An empty string passes here and is left for the parser
  // to judge.
  if (!content_member.is_string()) co_return std::unexpected(CoreError::invalid(kInstructionsRequiredText));
  const std::string content(content_member.get_string());

  // The name is copied out because the skill may not be used after the read ends. It becomes the
  // parser's fallback, so the current name is offered where skill_add offers the requested one.
  const std::optional<std::string> current_name =
      read_workspace(*context.core, [&](const WorkspaceState& workspace) -> std::optional<std::string> {
        const Skill* skill = find_custom_skill(workspace, id);
        if (!skill) return std::nullopt;
        return skill->name;
      });
  if (!current_name) co_return std::unexpected(CoreError::invalid(kBuiltinNotEditableText));

  auto metadata = parse_skill_markdown(content, *current_name);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));

  co_return with_workspace(*context.core, [&](WorkspaceState& workspace) -> Status {
    // The skill is looked up again because parsing ran between the two locked steps, and it may
    // have been deleted meanwhile. The id and the enabled state stay as they were.
    Skill* skill = find_custom_skill(workspace, id);
    if (!skill) return std::unexpected(CoreError::invalid(kCustomSkillGoneText));
    skill->name = std::move(metadata->name);
    skill->description = std::move(metadata->description);
    skill->content = content;
    return Status{};
  });
}

Task<Status> skill_toggle(MutationContext& context, const bj::value& value) {
  const bj::value& id = member_of(value, "id");
  const bool enabled = json_truthy(member_of(value, "enabled"));
  co_return with_workspace(*context.core, [&](WorkspaceState& workspace) -> Status {
    auto& skills = workspace.skills;
    // Searches all skills instead of using find_custom_skill, since built-in ones can be switched
    // too. An id that is not a string leaves this at the end and is refused as not found.
    auto found = skills.end();
    if (id.is_string()) {
      found = std::find_if(skills.begin(), skills.end(),
                           [&](const Skill& skill) { return skill.id == id.get_string(); });
    }
    if (found == skills.end()) return std::unexpected(CoreError::invalid(kSkillNotFoundText));
    found->enabled = enabled;
    return Status{};
  });
}

Task<Status> skill_delete(MutationContext& context, const bj::value& value) {
  // The value is the bare id; an object or number is looked up as the empty id.
  const std::string id = value.is_string() ? std::string(value.get_string()) : std::string();
  co_return with_workspace(*context.core, [&](WorkspaceState& workspace) -> Status {
    if (!find_custom_skill(workspace, id)) return std::unexpected(CoreError::invalid(kBuiltinNotRemovableText));
    std::erase_if(workspace.skills, [&](const Skill& skill) { return skill.id == id; });
    return Status{};
  });
}

}  // namespace brackmoor::core::mutations
