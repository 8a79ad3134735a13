/*
 * Renders the page access rules as plain text, one rule per line, and writes them to a stream. The
 * lines come from the same tables and text functions that judge real calls, so the listing follows
 * a change in them without an edit here.
 */
#include "shell/pages/page_access_table.h"

#include <initializer_list>
#include <string_view>

#include "shell/pages/page_access.h"
#include "shell/pages/page_origin.h"

namespace brackmoor::shell {

namespace {

// Skips empty words, so a command rule without a channel ends after its window pattern, with no
// trailing space.
void add_line(std::string& out, std::initializer_list<std::string_view> words) {
  bool first = true;
  for (std::string_view word : words) {
    if (word.empty()) continue;
    if (!first) out += ' ';
    out += word;
    first = false;
  }
  out += '\n';
}

}  // namespace

std::string page_access_table() {
  std::string out;
  add_line(out, {"origin", kAppOrigin});
  for (const PageCommandRule& rule : page_command_rules()) {
    add_line(out, {"command", rule.command, rule.window_pattern, rule.channel});
  }
  for (const PageGrant& grant : page_operation_grants()) {
    out += "grant ";
    out += grant.page_pattern;
    for (std::string_view window : grant.window_patterns) {
      out += ' ';
      out += window;
    }
    out += '\n';
  }
  for (const PageOperation& operation : granted_page_operations()) {
    add_line(out, {"operation", operation.name, operation.served ? "served" : "granted"});
  }
  // The texts as the shell builds them, with "{name}" for the command.
  add_line(out, {"refusal", "untrusted-window", kUntrustedWindowText});
  add_line(out, {"refusal", "untrusted-origin", kUntrustedOriginText});
  add_line(out, {"refusal", "not-allowed", not_allowed_text("{name}")});
  add_line(out, {"refusal", "not-available", not_available_text("{name}")});
  add_line(out, {"refusal", "invalid-arguments", invalid_arguments_text("{name}")});
  return out;
}

int print_page_access(std::FILE* out) {
  const std::string text = page_access_table();
  const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // Output may sit in the stream's buffer after a complete fwrite, so a full disk can show up as
  // late as the flush; its result counts too.
  return written && std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace brackmoor::shell
