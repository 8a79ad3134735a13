/*
 * Checks a specific's text, scope, project and id, then writes it into the workspace as a new
 * entry or over a stored one. Every refusal returns before the first write, which is what leaves
 * the workspace unchanged on failure. New and edited entries share one build step, and differ only
 * in where the id and creation time come from.
 */
#include "app-core/mutate_skills/specifics.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/mutate_base/helpers.h"
#include "common/text/ids.h"
#include "common/text/text.h"

namespace brackmoor::core {

namespace {

constexpr std::size_t kMaxSpecificChars = 4000;
constexpr const char* kSpecificLengthText = "A specific needs 1–4,000 characters.";
constexpr const char* kSpecificProjectText = "Choose a project for this specific.";
constexpr const char* kSpecificNotFoundText = "Memory entry not found.";

}  // namespace

common::Result<bj::object> upsert_specific(WorkspaceState& workspace, const bj::value& value) {
  const std::string raw_text = text_member_of(value, "text");
  const std::string_view text = common::text::trim(raw_text);
  // Counts Unicode scalars after trimming, not bytes: 4,000 two-byte letters fit.
  const std::size_t length = common::text::count_scalars(text);
  if (length == 0 || length > kMaxSpecificChars) {
    return std::unexpected(CoreError::invalid(kSpecificLengthText));
  }

  bj::value project_id;  // null for a global specific
  const bj::value& scope = member_of(value, "scope");
  // Anything but the string "project" means global, and "projectId" is then ignored and stored as
  // null. An edit that omits "scope" therefore makes a project's specific global.
  const bool project_scope = scope.is_string() && scope.get_string() == "project";
  if (project_scope) {
    const bj::value& requested = member_of(value, "projectId");
    if (!requested.is_string() || !find_project(workspace, std::string_view(requested.get_string()))) {
      return std::unexpected(CoreError::invalid(kSpecificProjectText));
    }
    project_id = requested;
  }

  bj::object* target = nullptr;
  const std::string id = text_member_of(value, "id");
  if (!id.empty()) {
    for (auto& entry : workspace.specifics) {
      bj::object* object = entry.if_object();
      const bj::value* entry_id = object ? object->if_contains("id") : nullptr;
      if (entry_id && entry_id->is_string() && entry_id->get_string() == id) {
        // Points into the array, so nothing may be added to it before the merge below. The first
        // match wins.
        target = object;
        break;
      }
    }
    if (!target) return std::unexpected(CoreError::invalid(kSpecificNotFoundText));
  }

  const std::string now = now_timestamp();
  bj::value created_at(now);
  if (target) {
    // An edit keeps the stored creation time, or null if there was none.
    const bj::value* stored = target->if_contains("createdAt");
    created_at = stored ? *stored : bj::value(nullptr);
  }

  bj::object built;
  built["id"] = target ? bj::value(id) : bj::value(common::text::new_uuid_v4());
  built["text"] = text;
  built["scope"] = project_scope ? "project" : "global";
  built["projectId"] = std::move(project_id);
  built["createdAt"] = std::move(created_at);
  built["updatedAt"] = now;

  if (target) {
    // Merging by member keeps stored members that are not among those built here.
    for (const auto& [key, member] : built) (*target)[key] = member;
  } else {
    workspace.specifics.emplace_back(built);
  }
  return built;
}

}  // namespace brackmoor::core
