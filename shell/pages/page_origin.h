// Which windows and pages may speak to the shell: the shell's own origin,
// the window labels of the main and pet windows, and the checks of the
// pages' commands and image requests.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace brackmoor::shell {

/// The one origin of the shell's own pages.
inline constexpr std::string_view kAppOrigin = "brackmoor://localhost/";
/// The channel of the main window's calls.
inline constexpr std::string_view kInvokeChannel = "brackmoor:invoke";
/// The channel of the pet windows' calls.
inline constexpr std::string_view kPetChannel = "brackmoor:pet";
/// The label of the main window.
inline constexpr std::string_view kMainWindow = "main";
/// What every pet window's label begins with.
inline constexpr std::string_view kPetWindowPrefix = "pet-";

inline constexpr std::string_view kUntrustedWindowText = "Untrusted app window.";
inline constexpr std::string_view kUntrustedOriginText = "Untrusted app origin.";

/// True when a page URI belongs to the shell's own pages: it begins
/// exactly with "brackmoor://localhost/". Callers pass the URI as the web
/// view reports it (already in its normalised form).
bool is_app_origin(std::string_view uri);

/// True for a pet window's label: it begins "pet-" (the bare "pet-" too).
bool is_pet_label(std::string_view label);

/// True for the windows whose pages reach the engine: "main" and "pet-*".
bool is_page_window(std::string_view label);

/// Who may send one of the pages' own commands: a window whose label
/// matches `window_pattern` (a glob as in page_access.h), on `channel` when
/// the command names one (empty: the command has no channel).
struct PageCommandRule {
  std::string_view command;
  std::string_view window_pattern;
  std::string_view channel;
};

/// The rules of "desktop_invoke", "desktop_eval_result" and
/// "desktop_restart_service", the checks below read; a command is let
/// through when one of its rules fits.
std::span<const PageCommandRule> page_command_rules();

// The checks of the pages' own commands. Each answers the refusal text, or
// nothing when the call may go on. The window is checked before the page,
// and every command checks the page: a page message handler cannot tell
// where a message came from by itself.

/// "desktop_invoke": "main" on "brackmoor:invoke", or a pet window on
/// "brackmoor:pet"; then the page URI.
std::optional<std::string_view> refuse_invoke(std::string_view label, std::string_view channel,
                                              std::string_view page_uri);
/// "desktop_eval_result": "main" or a pet window; then the page URI.
std::optional<std::string_view> refuse_eval_result(std::string_view label, std::string_view page_uri);
/// "desktop_restart_service": "main" only; then the page URI.
std::optional<std::string_view> refuse_restart_service(std::string_view label, std::string_view page_uri);

/// True when a "brackmoor-image" request may go to the engine: it comes from
/// "main" or a pet window showing one of the shell's own pages.
bool may_request_engine_asset(std::string_view label, std::string_view page_uri);

}  // namespace brackmoor::shell
