// The command line of a provider program and the text that comes back from it.
#include "providers/native/cli_process.h"

#include "common/text/text.h"

#include <algorithm>

namespace brackmoor::providers {

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/// The length of the escape sequence ESC "[" digits-and-";" letter at the
/// start of `text`; 0 when `text` does not start with a whole one.
std::size_t escape_sequence_length(std::string_view text) {
  if (text.size() < 3 || text[0] != '\x1b' || text[1] != '[') return 0;
  std::size_t end = 2;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) ++end;
  return end < text.size() && is_ascii_letter(text[end]) ? end + 1 : 0;
}

}  // namespace

std::expected<CliCommand, std::string> cli_command(std::string program, std::vector<std::string> arguments) {
  // exec takes C strings: a NUL would silently cut the program or an argument short.
  if (holds_nul(program)) return std::unexpected(std::string(kUnsafeCliProgramText));
  if (std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return holds_nul(a); })) {
    return std::unexpected(std::string(kUnsafeCliArgumentText));
  }
  return CliCommand{std::move(program), std::move(arguments)};
}

std::string clean_cli_text(std::string_view text, std::size_t limit) {
  std::string repaired;
  if (!common::text::is_valid_utf8(text)) {
    repaired = common::text::to_valid_utf8_lossy(text);
    text = repaired;
  }
  std::string out;
  std::size_t kept = 0;
  while (!text.empty() && kept < limit) {
    if (const std::size_t escape = escape_sequence_length(text); escape > 0) {
      text.remove_prefix(escape);
      continue;
    }
    const std::size_t character = std::max<std::size_t>(1, common::text::utf8_sequence_length(text));
    out.append(text.substr(0, character));
    text.remove_prefix(character);
    ++kept;
  }
  return out;
}

}  // namespace brackmoor::providers
