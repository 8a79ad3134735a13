// The window access table: which of the toolkit operations that pages may
// call are open to which windows and pages. Pages of "main" and of the pet
// windows ("pet-*") on the shell's own origin may call the 93 operations
// below and nothing else; the pages' own commands to the shell are outside
// the table and check themselves (page_origin.h). The table is fixed data.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// One operation open to pages, named "<area>:<operation>".
struct PageOperation {
  std::string_view name;
  /// Whether this shell carries it out; the others are granted but answer
  /// that they are not available here.
  bool served;
};

/// Who may call a granted operation: a page whose URI matches
/// `page_pattern` in a window whose label matches one of `window_patterns`.
/// Patterns are globs matched against the whole text, case-sensitively,
/// where "*" stands for any run of characters (an empty one too).
struct PageGrant {
  std::string_view page_pattern;
  std::span<const std::string_view> window_patterns;
};

/// The granted operations, in ascending order of their names.
std::span<const PageOperation> granted_page_operations();
/// The grants every granted operation carries.
std::span<const PageGrant> page_operation_grants();

/// Whether `text` matches the glob `pattern` as a whole.
bool glob_matches(std::string_view pattern, std::string_view text);

/// How a page's call of an operation is answered.
enum class PageCallAccess {
  Served,       ///< the operation runs
  Unavailable,  ///< granted, but not carried out here: "Command <name> is not available on Linux."
  Refused,      ///< not granted to this window and page: "Command <name> not allowed by ACL"
};

struct PageCallDecision {
  PageCallAccess access = PageCallAccess::Refused;
  std::string error;  ///< the text the page's call fails with; empty when Served
};

/// Judges the call of `command` by the page at `page_uri` in the window
/// `window_label`: refused unless the command is granted and one grant fits.
PageCallDecision judge_page_call(std::string_view window_label, std::string_view page_uri, std::string_view command);

/// "Command <name> not allowed by ACL".
std::string not_allowed_text(std::string_view command);
/// "Command <name> is not available on Linux.".
std::string not_available_text(std::string_view command);
/// "Invalid arguments for <name>.": a served operation's arguments are
/// missing or of the wrong kind.
std::string invalid_arguments_text(std::string_view command);

}  // namespace brackmoor::shell
