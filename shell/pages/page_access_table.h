// The shell's rules for what a page may call, printed for the front end's
// stand-ins of the shell (`brackmoor_live_native --page-access`): the
// pages' own commands by window and channel, the toolkit operations and
// their grants, and the refusal texts. One line each, in the tables' order,
// so a changed rule shows as a changed line.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// The switch that prints the table and ends, without a display.
inline constexpr std::string_view kPageAccessFlag = "--page-access";

/// The lines, each ending in "\n":
///   origin ORIGIN
///   command NAME WINDOW-PATTERN [CHANNEL]
///   grant PAGE-PATTERN WINDOW-PATTERN...
///   operation NAME served|granted
///   refusal KEY TEXT        ("{name}" stands for the command's name)
std::string page_access_table();

/// Writes page_access_table() to `out`; 0, or 1 when the write failed.
int print_page_access(std::FILE* out);

}  // namespace brackmoor::shell
