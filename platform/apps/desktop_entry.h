// The Linux desktop-entry reader: the "[Desktop Entry]" group of a .desktop
// file, its escaped values and the Exec grammar with its field codes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::platform {

/// The largest desktop file read, in bytes.
inline constexpr std::size_t kDesktopFileLimit = 100'000;
/// The most characters an application's name keeps.
inline constexpr std::size_t kApplicationNameLimit = 180;

/// What an accepted desktop entry says about its application.
struct DesktopEntry {
  std::string name;                     ///< the decoded Name, cut to 180 characters
  std::string program;                  ///< the first Exec argument, as written
  std::vector<std::string> arguments;   ///< the Exec arguments after it, field codes kept
  std::optional<std::string> icon;      ///< the decoded Icon, when present and decodable
  std::optional<std::string> try_exec;  ///< the decoded TryExec, when present
};

/// Reads one desktop file's text for the kind of a context (browsers or
/// editors); none when the entry is refused: not an application, hidden,
/// not shown, a terminal program, a name of the other kind, an Exec that is
/// malformed or runs a shell.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, bool browsers);

/// Decodes a value's escapes ("\s", "\n", "\t", "\r", "\\"); none for any
/// other escape, a backslash at the end, or a control character in the result.
std::optional<std::string> unescape_desktop_value(std::string_view value);

/// Splits an Exec value into its arguments (quoting, escapes, the removed
/// deprecated field codes, the field-code check); none when malformed.
std::optional<std::vector<std::string>> split_desktop_exec(std::string_view exec);

/// True when `program` (an Exec's first argument with the rest after it)
/// starts a shell: a shell's name as its last component, or "env" running
/// one (or running the opened file itself).
bool runs_shell(std::string_view program, const std::vector<std::string>& arguments);

/// Whether an application's name matches the kind (editors or browsers),
/// compared lower-cased.
bool name_matches_kind(std::string_view name, bool browsers);

}  // namespace brackmoor::platform
