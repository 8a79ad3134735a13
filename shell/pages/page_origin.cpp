/*
 * Decides which of the pages' own commands a window may send and whether its page has the shell's
 * origin. Each refuse function checks the window against the command rules first and the page's
 * URI second, and returns the refusal text, or nothing when the call may go on.
 */
#include "shell/pages/page_origin.h"

#include <algorithm>
#include <array>

#include "shell/pages/page_access.h"

namespace brackmoor::shell {

namespace {

// An empty channel marks a command that has none. The pet pattern also stands in kPageWindows of
// page_access.cpp, while is_pet_label goes by kPetWindowPrefix, so a new label scheme touches all
// three.
constexpr std::array<PageCommandRule, 5> kCommandRules{{
    {"desktop_invoke", kMainWindow, kInvokeChannel},
    {"desktop_invoke", "pet-*", kPetChannel},
    {"desktop_eval_result", kMainWindow, {}},
    {"desktop_eval_result", "pet-*", {}},
    {"desktop_restart_service", kMainWindow, {}},
}};

// All three parts must match in a single rule, so the main window's label with kPetChannel finds
// none.
bool command_allowed(std::string_view command, std::string_view label, std::string_view channel) {
  return std::ranges::any_of(kCommandRules, [&](const PageCommandRule& rule) {
    return rule.command == command && rule.channel == channel && glob_matches(rule.window_pattern, label);
  });
}

}  // namespace

std::span<const PageCommandRule> page_command_rules() { return kCommandRules; }

bool is_app_origin(std::string_view uri) { return uri.starts_with(kAppOrigin); }

bool is_pet_label(std::string_view label) { return label.starts_with(kPetWindowPrefix); }

bool is_page_window(std::string_view label) { return label == kMainWindow || is_pet_label(label); }

namespace {

std::optional<std::string_view> refuse_foreign_page(std::string_view page_uri) {
  if (!is_app_origin(page_uri)) return kUntrustedOriginText;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> refuse_invoke(std::string_view label, std::string_view channel,
                                              std::string_view page_uri) {
  if (!command_allowed("desktop_invoke", label, channel)) return kUntrustedWindowText;
  return refuse_foreign_page(page_uri);
}

std::optional<std::string_view> refuse_eval_result(std::string_view label, std::string_view page_uri) {
  if (!command_allowed("desktop_eval_result", label, {})) return kUntrustedWindowText;
  return refuse_foreign_page(page_uri);
}

std::optional<std::string_view> refuse_restart_service(std::string_view label, std::string_view page_uri) {
  if (!command_allowed("desktop_restart_service", label, {})) return kUntrustedWindowText;
  return refuse_foreign_page(page_uri);
}

// Does not consult kCommandRules; a new kind of window has to be added to is_page_window as well.
bool may_request_engine_asset(std::string_view label, std::string_view page_uri) {
  return is_page_window(label) && is_app_origin(page_uri);
}

}  // namespace brackmoor::shell
