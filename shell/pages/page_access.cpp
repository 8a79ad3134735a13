/*
 * Decides whether a page may call a toolkit operation, using constant tables and a small glob
 * matcher. judge_page_call looks the command up by name, then asks whether a grant fits both the
 * page's URI and the window's label, and finally whether this shell carries the operation out. The
 * tables are also handed out as spans, and the error texts are built by functions of their own, so
 * that a printed listing shows the same rules and wording that calls meet.
 */
#include "shell/pages/page_access.h"

#include <algorithm>
#include <array>

namespace brackmoor::shell {

namespace {

// Values for PageOperation::served. Both kinds are in the table and so pass the grant check;
// kGranted entries are then answered as Unavailable, while a name absent from the table is
// Refused.
constexpr bool kServed = true;
constexpr bool kGranted = false;

// The toolkit's default set for its nine core areas, and starting a window
// drag. Kept in name order: calls are looked up by binary search.
constexpr std::array<PageOperation, 93> kOperations{{
    {"app:bundle_type", kGranted},
    {"app:framework_version", kGranted},
    {"app:identifier", kGranted},
    {"app:name", kServed},
    {"app:register_listener", kGranted},
    {"app:remove_listener", kGranted},
    {"app:supports_multiple_windows", kGranted},
    {"app:version", kServed},
    {"event:emit", kServed},
    {"event:emit_to", kServed},
    {"event:listen", kGranted},
    {"event:unlisten", kGranted},
    {"image:from_bytes", kGranted},
    {"image:from_path", kGranted},
    {"image:new", kGranted},
    {"image:rgba", kGranted},
    {"image:size", kGranted},
    {"menu:append", kGranted},
    {"menu:create_default", kGranted},
    {"menu:get", kGranted},
    {"menu:insert", kGranted},
    {"menu:is_checked", kGranted},
    {"menu:is_enabled", kGranted},
    {"menu:items", kGranted},
    {"menu:new", kGranted},
    {"menu:popup", kGranted},
    {"menu:prepend", kGranted},
    {"menu:remove", kGranted},
    {"menu:remove_at", kGranted},
    {"menu:set_accelerator", kGranted},
    {"menu:set_as_app_menu", kGranted},
    {"menu:set_as_help_menu_for_nsapp", kGranted},
    {"menu:set_as_window_menu", kGranted},
    {"menu:set_as_windows_menu_for_nsapp", kGranted},
    {"menu:set_checked", kGranted},
    {"menu:set_enabled", kGranted},
    {"menu:set_icon", kGranted},
    {"menu:set_text", kGranted},
    {"menu:text", kGranted},
    {"path:basename", kGranted},
    {"path:dirname", kGranted},
    {"path:extname", kGranted},
    {"path:is_absolute", kGranted},
    {"path:join", kGranted},
    {"path:normalize", kGranted},
    {"path:resolve", kGranted},
    {"path:resolve_directory", kGranted},
    {"resources:close", kGranted},
    {"tray:get_by_id", kGranted},
    {"tray:new", kGranted},
    {"tray:remove_by_id", kGranted},
    {"tray:set_icon", kGranted},
    {"tray:set_icon_as_template", kGranted},
    {"tray:set_icon_with_as_template", kGranted},
    {"tray:set_menu", kGranted},
    {"tray:set_show_menu_on_left_click", kGranted},
    {"tray:set_temp_dir_path", kGranted},
    {"tray:set_title", kGranted},
    {"tray:set_tooltip", kGranted},
    {"tray:set_visible", kGranted},
    {"webview:get_all_webviews", kServed},
    {"webview:internal_toggle_devtools", kGranted},
    {"webview:webview_position", kServed},
    {"webview:webview_size", kServed},
    {"window:activity_name", kGranted},
    {"window:available_monitors", kServed},
    {"window:current_monitor", kServed},
    {"window:cursor_position", kServed},
    {"window:get_all_windows", kServed},
    {"window:inner_position", kServed},
    {"window:inner_size", kServed},
    {"window:internal_toggle_maximize", kServed},
    {"window:is_always_on_top", kServed},
    {"window:is_closable", kServed},
    {"window:is_decorated", kServed},
    {"window:is_enabled", kServed},
    {"window:is_focused", kServed},
    {"window:is_fullscreen", kServed},
    {"window:is_maximizable", kServed},
    {"window:is_maximized", kServed},
    {"window:is_minimizable", kServed},
    {"window:is_minimized", kServed},
    {"window:is_resizable", kServed},
    {"window:is_visible", kServed},
    {"window:monitor_from_point", kServed},
    {"window:outer_position", kServed},
    {"window:outer_size", kServed},
    {"window:primary_monitor", kServed},
    {"window:scale_factor", kServed},
    {"window:scene_identifier", kGranted},
    {"window:start_dragging", kServed},
    {"window:theme", kServed},
    {"window:title", kServed},
}};

// PageGrant holds a span and no copy, so this array needs static storage and must be defined ahead
// of kGrants.
constexpr std::array<std::string_view, 2> kPageWindows{"main", "pet-*"};

// The shell's own pages have one origin here; the web view has no second,
// http form of it.
constexpr std::array<PageGrant, 1> kGrants{{{"brackmoor://localhost/*", kPageWindows}}};

bool grant_fits(const PageGrant& grant, std::string_view window_label, std::string_view page_uri) {
  if (!glob_matches(grant.page_pattern, page_uri)) return false;
  return std::ranges::any_of(grant.window_patterns,
                             [&](std::string_view pattern) { return glob_matches(pattern, window_label); });
}

}  // namespace

std::span<const PageOperation> granted_page_operations() { return kOperations; }

std::span<const PageGrant> page_operation_grants() { return kGrants; }

// Walks both texts once and returns to the last "*" on a mismatch. For "*ab" against "aab", the
// star first takes nothing, "a" matches, then "b" fails on the second "a"; the star takes one
// character, and "ab" matches the rest. Going back to an earlier star is not needed, since the
// latest one can absorb whatever the earlier would have.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Greedy matching with one back-track point, the last "*" seen.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is a wildcard even where the
    // text itself holds a "*".
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run begins. The run starts out empty, which lets "pet-*"
      // match "pet-".
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the star take one more character and retries the pattern right after it. `star_text`
      // grows each time, so the loop ends.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here; any pattern left besides stars means no match, as with "main"
  // against "mai".
  return p == pattern.size();
}

PageCallDecision judge_page_call(std::string_view window_label, std::string_view page_uri, std::string_view command) {
  // The search needs kOperations in byte order of the names, where "_" sorts before lower-case
  // letters: "menu:set_as_window_menu" precedes "menu:set_as_windows_menu_for_nsapp". An entry out
  // of place could be missed and its command refused although listed.
  const auto entry = std::ranges::lower_bound(kOperations, command, {}, &PageOperation::name);
  // lower_bound gives the first name not less than `command`, which may be a different name or the
  // end, so both are ruled out before `entry` is used further.
  const bool granted = entry != kOperations.end() && entry->name == command &&
                       std::ranges::any_of(kGrants, [&](const PageGrant& grant) {
                         return grant_fits(grant, window_label, page_uri);
                       });
  // Comes before the `served` test: "menu:new" from a page outside the grants is Refused, not
  // Unavailable. An unknown command gets the same text as a known one called from the wrong
  // window.
  if (!granted) return {PageCallAccess::Refused, not_allowed_text(command)};
  if (!entry->served) return {PageCallAccess::Unavailable, not_available_text(command)};
  return {PageCallAccess::Served, {}};
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_available_text(std::string_view command) {
  return "Command " + std::string(command) + " is not available on Linux.";
}

std::string invalid_arguments_text(std::string_view command) {
  return "Invalid arguments for " + std::string(command) + ".";
}

}  // namespace brackmoor::shell
