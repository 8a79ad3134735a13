// The settings groups: browser, sidebar, tool execution, subagents,
// appearance and usage limits.
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_settings/operations.h"
#include "app-core/mutate_settings/settings_values.h"
#include "app-core/store/settings_registry.h"

#include <algorithm>
#include <charconv>

namespace brackmoor::core::mutations {

namespace {

// A missing list, or one that is not an array, gives no origins. Entries that are empty or not
// text are skipped, but one bad address refuses the whole list.
Result<bj::array> allowed_origins(const bj::value& value) {
  bj::array origins;
  const bj::array* entries = member_of(value, "allowedOrigins").if_array();
  if (!entries) return origins;
  for (const bj::value& entry : *entries) {
    if (!entry.is_string() || entry.get_string().empty()) continue;
    const std::string_view text = entry.get_string();
    auto normalized = normalize_base_url(text, "local");
    // The exactness check reads the text as given, while the normalized form is what gets stored.
    // An address that normalizes well is therefore still refused when it is not an exact origin.
    if (!normalized || !is_exact_http_origin(text)) {
      return std::unexpected(CoreError::invalid(
          "Browser exceptions must be exact HTTP(S) origins, such as http://localhost:3000."));
    }
    origins.emplace_back(bj::string(*normalized));
  }
  return origins;
}

/// Stores the flags and the project's collapsed state on a copy, so that a
/// refused value leaves the sidebar as it was.
Status change_sidebar(WorkspaceState& workspace, const bj::value& value) {
  Sidebar sidebar = workspace.sidebar;
  // The pointers lead into the local copy, so a first flag already written is discarded if the
  // second is refused.
  const std::pair<const char*, bool*> flags[] = {{"skillsExpanded", &sidebar.skills_expanded},
                                                 {"projectsExpanded", &sidebar.projects_expanded}};
  for (const auto& [key, flag] : flags) {
    const bj::value& member = member_of(value, key);
    // Null keeps the stored flag, which lets a request change one flag alone.
    if (member.is_null()) continue;
    if (!member.is_bool()) return std::unexpected(CoreError::invalid("Invalid sidebar setting."));
    *flag = member.get_bool();
  }
  const bj::value& project = member_of(value, "projectId");
  if (!project.is_null()) {
    const std::string project_id = project.is_string() ? std::string(project.get_string()) : std::string();
    const bj::value& collapsed = member_of(value, "collapsed");
    if (!collapsed.is_bool() || !find_project(std::as_const(workspace), project_id)) {
      return std::unexpected(CoreError::invalid("Invalid project sidebar setting."));
    }
    // Erasing first keeps an id in the list at most once. With ["a","b"], collapsing "a" gives
    // ["b","a"], and expanding it gives ["b"].
    std::erase(sidebar.collapsed_projects, project_id);
    if (collapsed.get_bool()) sidebar.collapsed_projects.push_back(project_id);
  }
  workspace.sidebar = std::move(sidebar);
  return {};
}

/// The limit as an integer, or as a string of an optional sign and digits.
std::optional<std::int64_t> subagent_limit(const bj::value& member) {
  if (auto number = json_integer(member)) return number;
  if (!member.is_string()) return std::nullopt;
  std::string_view text = member.get_string();
  bool negative = false;
  // The sign is split off because std::from_chars accepts a minus but no plus. "+4" becomes the
  // digits "4", and "-4" is put together again below.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign at most was removed, so "+-4", " 4", "4.0" and a lone "-" all end here.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // The digits with their sign, so that the most negative value still fits.
  std::string digits = negative ? "-" : "";
  digits += text;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 64 bits sets the error code, so it gives no limit instead of a wrapped
  // one.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

/// Stores the subagent settings; the ids of the chats that are not internal agents.
std::vector<std::string> store_subagent_settings(WorkspaceState& workspace, std::uint32_t limit, bool enabled) {
  workspace.subagents.max_concurrent = limit;
  workspace.subagents.enabled = enabled;
  // The ids are copied inside the workspace step, so the caller can walk them afterwards without
  // holding references into the chat list.
  std::vector<std::string> chat_ids;
  for (const Chat& chat : workspace.chats) {
    if (!chat.internal_agent) chat_ids.push_back(chat.id);
  }
  return chat_ids;
}

/// A present, non-null member must be an integer in range.
bool is_text_size(const bj::value& member, std::int64_t high) {
  return member.is_null() || json_integer_between(member, 80, high);
}

// Expects a value that appearance_settings has already checked, since the scales and the palette
// are stored here as given.
void store_appearance(WorkspaceState& workspace, const bj::value& value) {
  bj::object& settings = workspace.settings;
  const bj::value* stored = settings.if_contains("appearance");
  // Starting from the stored object keeps members that are not handled here. Anything stored that
  // is not an object is replaced by a fresh one.
  bj::object appearance = stored && stored->is_object() ? stored->get_object() : bj::object();
  for (const char* key : {"uiScale", "chatScale"}) {
    const bj::value& given = member_of(value, key);
    // The given scale wins, then the stored one, then 100. With uiScale 120 stored, a request
    // holding just chatScale 130 leaves 120 and 130.
    if (!given.is_null()) {
      appearance[key] = given;
    } else if (!appearance.contains(key)) {
      appearance[key] = 100;
    }
  }
  const bj::value& stars = member_of(value, "animatedStars");
  // Unlike the scales, this flag is not carried over: a request without it turns the stars off.
  appearance["animatedStars"] = stars.is_bool() && stars.get_bool();
  const bj::value& palette = member_of(value, "palette");
  if (palette.is_string()) {
    // A stored palette survives a request without one if it is text; otherwise the default takes
    // its place.
    appearance["palette"] = palette;
  } else if (const bj::value* kept = appearance.if_contains("palette"); !kept || !kept->is_string()) {
    appearance["palette"] = "brackmoor";
  }
  settings["appearance"] = std::move(appearance);
}

}  // namespace

// Nothing is stored until the origins are valid and the host has closed the browsers, so an error
// from either step leaves the old browser settings in place.
Task<Status> browser_settings(MutationContext& context, const bj::value& value) {
  if (any_chat_running(*context.core)) {
    co_return std::unexpected(CoreError::invalid("Stop active chats before changing browser settings."));
  }
  // Checked ahead of the host action, so that a bad origin does not cost the user the open
  // browsers.
  auto origins = allowed_origins(value);
  if (!origins) co_return std::unexpected(std::move(origins.error()));
  auto closed =
      co_await run_internal_host_action(context.host->role<ActionHost>(), "core:close-browsers", bj::object());
  if (!closed) co_return std::unexpected(std::move(closed.error()));

  const bj::value& executable = member_of(value, "executable");
  // The whole "browser" object is replaced. An executable that is not text is stored as empty
  // text.
  bj::object browser{{"executable", executable.is_string() ? executable.get_string() : bj::string()},
                     {"allowedOrigins", std::move(*origins)}};
  with_workspace(*context.core, [&](WorkspaceState& workspace) { workspace.settings["browser"] = std::move(browser); });
  co_return Status{};
}

Task<Status> sidebar_settings(MutationContext& context, const bj::value& value) {
  // The project lookup and the change share one workspace step, and the status of change_sidebar
  // becomes the result of the operation.
  co_return with_workspace(*context.core, [&](WorkspaceState& workspace) { return change_sidebar(workspace, value); });
}

Task<Status> execution_settings(MutationContext& context, const bj::value& value) {
  const auto limit = json_integer_between(member_of(value, "maxToolCallsBetweenUpdates"), 10, 1000);
  if (!limit) {
    co_return std::unexpected(CoreError::invalid("Choose 10\u20131,000 tool calls between updates."));
  }
  const bj::value& detect = member_of(value, "detectLoops");
  with_workspace(*context.core, [&](WorkspaceState& workspace) {
    workspace.execution.max_tool_calls_between_updates = static_cast<std::uint32_t>(*limit);
    // A missing flag means on here, whereas the other groups in this file read a missing flag as
    // off or keep the stored one.
    workspace.execution.detect_loops = detect.is_bool() ? detect.get_bool() : true;
  });
  co_return Status{};
}

Task<Status> subagent_settings(MutationContext& context, const bj::value& value) {
  AppCore& core = *context.core;
  const std::optional<std::int64_t> limit = subagent_limit(member_of(value, "maxConcurrent"));
  // subagent_limit bounds the number only to 64 bits, so the range is checked here. It also makes
  // the later casts lossless.
  if (!limit || *limit < 1 || *limit > 8) {
    co_return std::unexpected(CoreError::invalid("Allow between 1 and 8 simultaneous subagents."));
  }
  const bj::value& enabled_member = member_of(value, "enabled");
  const bool enabled = enabled_member.is_bool() && enabled_member.get_bool();
  // Checked only when subagents stay enabled, as switching them off stops them below. With three
  // active, a limit of 2 is refused if enabled is true and accepted if it is false.
  if (enabled && count_active_subagents(core) > static_cast<std::size_t>(*limit)) {
    co_return std::unexpected(CoreError::invalid("Stop extra subagents before lowering this limit."));
  }
  const std::vector<std::string> chat_ids = with_workspace(core, [&](WorkspaceState& workspace) {
    return store_subagent_settings(workspace, static_cast<std::uint32_t>(*limit), enabled);
  });
  // This call receives the core but not the new values, so it has to follow the step that stores
  // them.
  sync_subagent_limits(core);
  if (!enabled) {
    // The result of each stop is discarded: a stop that fails does not turn the already stored
    // setting into an error.
    for (const std::string& chat_id : chat_ids) {
      (void)stop_chat_subagents(core.subagents.get(), chat_id, false, true);
    }
  }
  co_return Status{};
}

// All checks come before the single store, so a valid palette is not saved when a text size in the
// same request is refused.
Task<Status> appearance_settings(MutationContext& context, const bj::value& value) {
  const bj::value& palette = member_of(value, "palette");
  if (!palette.is_null()) {
    const bool known = palette.is_string() && (palette.get_string() == "kin" || palette.get_string() == "zune" ||
                                               palette.get_string() == "brackmoor");
    if (!known) co_return std::unexpected(CoreError::invalid("Choose a supported colour palette."));
  }
  // The two scales share the lower bound of 80 but not the upper one: 160 is accepted for the chat
  // and refused for the interface.
  if (!is_text_size(member_of(value, "uiScale"), 150) || !is_text_size(member_of(value, "chatScale"), 175)) {
    co_return std::unexpected(CoreError::invalid("Choose a supported text size."));
  }
  with_workspace(*context.core, [&](WorkspaceState& workspace) { store_appearance(workspace, value); });
  co_return Status{};
}

Task<Status> usage_limit_settings(MutationContext& context, const bj::value& value) {
  const auto percent = json_integer_between(member_of(value, "pauseAtPercent"), 1, 20);
  if (!percent) {
    co_return std::unexpected(CoreError::invalid("Choose a pause threshold from 1 to 20 percent."));
  }
  const bj::value& smart = member_of(value, "smartAutoComplete");
  with_workspace(*context.core, [&](WorkspaceState& workspace) {
    // Only a JSON true switches this on. Text such as "yes" or the number 1 counts as off, unlike
    // the truthiness used by context_settings.
    workspace.usage_limits.smart_auto_complete = smart.is_bool() && smart.get_bool();
    workspace.usage_limits.pause_at_percent = static_cast<std::uint32_t>(*percent);
  });
  co_return Status{};
}

}  // namespace brackmoor::core::mutations
