/*
 * Turns the text of one .desktop file into a program with arguments, or refuses it as a whole.
 * parse_desktop_entry() drives the rest: it checks size and encoding, collects the keys of the
 * main group, filters by type, visibility and name, then splits Exec into words and rejects
 * commands that lead to a shell. Almost every doubt ends in nullopt, so a caller gets either a
 * complete entry or none. The helpers keep no state between calls, and they rely on the UTF-8
 * check having come first.
 */
#include "platform/apps/desktop_entry.h"

#include "common/text/control_characters.h"
#include "common/text/text.h"

#include <array>
#include <map>

namespace brackmoor::platform {

namespace {

namespace text = common::text;

// Searched for as substrings of the lower-cased name, so each keyword must be written in lower
// case.
constexpr std::array<std::string_view, 30> kEditorKeywords{
    "visual studio", "vs code",        "code - insiders", "cursor",    "windsurf",
    "zed",           "sublime",        "textmate",        "bbedit",    "nova",
    "xcode",         "android studio", "intellij",        "pycharm",   "webstorm",
    "phpstorm",      "rider",          "clion",           "goland",    "rubymine",
    "rustrover",     "datagrip",       "fleet",           "notepad++", "notepad",
    "textedit",      "kate",           "geany",           "gedit",     "emacs"};
constexpr std::array<std::string_view, 9> kBrowserKeywords{
    "brave", "google chrome", "chromium", "microsoft edge", "firefox", "safari", "opera", "vivaldi", "orion"};
// Compared with the whole last path component in lower case: "/bin/Bash" matches, "bashful" does
// not.
constexpr std::array<std::string_view, 11> kShells{"sh",   "zsh",     "cmd",      "bash",       "dash",          "fish",
                                                   "pwsh", "cmd.exe", "pwsh.exe", "powershell", "powershell.exe"};
/// Exec arguments that are deprecated field codes and go away whole.
constexpr std::array<std::string_view, 6> kDroppedCodes{"%d", "%D", "%n", "%N", "%v", "%m"};
/// The field codes an Exec argument may hold.
constexpr std::string_view kFieldCodes = "FUcfiku%";

bool one_of(std::string_view value, auto const& list) {
  for (const auto item : list) {
    if (item == value) return true;
  }
  return false;
}

/// "arc", "zen", with " browser" and/or ".app" after them.
bool is_short_browser_name(std::string_view lowered) {
  for (const std::string_view base : {"arc", "zen"}) {
    if (!lowered.starts_with(base)) continue;
    std::string_view rest = lowered.substr(base.size());
    if (rest.starts_with(" browser")) rest.remove_prefix(8);
    if (rest.empty() || rest == ".app") return true;
  }
  return false;
}

/// Control characters other than TAB, LF and CR refuse a whole file.
bool has_refused_control(std::string_view content) {
  for (std::size_t i = 0; i < content.size(); ++i) {
    const auto byte = static_cast<unsigned char>(content[i]);
    if (byte == '\t' || byte == '\n' || byte == '\r') continue;
    if (byte < 0x20 || byte == 0x7F) return true;
    // In UTF-8 the control characters U+0080 to U+009F are the byte C2 followed by 80 to 9F, so
    // they need a look at two bytes.
    if (byte == 0xC2 && i + 1 < content.size()) {
      const auto next = static_cast<unsigned char>(content[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Brackets are not allowed, which leaves out translated keys: "Name[de]" is skipped and cannot
// replace "Name".
bool is_key_text(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

/// The keys of the "[Desktop Entry]" group; a later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> entry_group(std::string_view content) {
  std::map<std::string, std::string, std::less<>> keys;
  bool in_entry = false;
  while (!content.empty()) {
    const auto end = content.find('\n');
    // On a last line without a newline `end` is npos, and substr then takes all that is left.
    std::string_view line = content.substr(0, end);
    content = end == std::string_view::npos ? std::string_view{} : content.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Each group header switches collecting on or off, so keys in groups such as "[Desktop Action
    // new-window]" are not mixed in with the main ones.
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || line.starts_with('#')) continue;
    // Splits at the first "=", so a value may contain more of them: "Exec=app --mode=x" gives the
    // key Exec and the value "app --mode=x".
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const auto key = line.substr(0, equals);
    if (!is_key_text(key)) continue;
    keys.insert_or_assign(std::string(key), std::string(line.substr(equals + 1)));
  }
  return keys;
}

// A missing key gives nullopt, which compares unequal to every string; parse_desktop_entry()
// relies on this when it compares the result directly.
std::optional<std::string> key_value(const auto& keys, std::string_view key) {
  const auto found = keys.find(key);
  if (found == keys.end()) return std::nullopt;
  return found->second;
}

// Gives an empty view for a path that ends in "/", which parse_desktop_entry() uses to refuse a
// program that names no file.
std::string_view last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_shell_name(std::string_view program) {
  const auto last = last_component(program);
  return one_of(text::to_lower(last), kShells);
}

/// Whether every "%" of an argument starts a known field code.
bool field_codes_well_formed(std::string_view argument) {
  for (std::size_t i = 0; i < argument.size(); ++i) {
    if (argument[i] != '%') continue;
    // A lone "%" at the end fails, as does an unknown letter: "--open=%U" passes, "50%" and "%x"
    // do not.
    if (i + 1 == argument.size() || kFieldCodes.find(argument[i + 1]) == std::string_view::npos) return false;
    // Steps over the code letter, so that the second "%" of "%%" is not taken for the start of
    // another code.
    ++i;
  }
  return true;
}

/// One step of the Exec split: the arguments so far and the one being built.
struct ExecSplit {
  std::vector<std::string> arguments;
  std::string current;
  // Tells an argument that is empty so far from no argument at all, so that a run of spaces adds
  // nothing while a quoted "" counts as one.
  bool started = false;
  void finish() {
    if (started) arguments.push_back(std::move(current));
    // The string may just have been moved from, which leaves its content unspecified; clearing it
    // makes it usable for the next argument.
    current.clear();
    started = false;
  }
};

}  // namespace

// Short browser names are tested as a whole and not as substrings, since "arc" also occurs in
// "search". "Zen Browser" matches because nothing is left after "zen" and " browser"; "Arcade"
// leaves "ade" and does not.
bool name_matches_kind(std::string_view name, bool browsers) {
  const std::string lowered = text::to_lower(name);
  const auto matches = [&](auto const& keywords) {
    for (const auto keyword : keywords) {
      if (lowered.find(keyword) != std::string::npos) return true;
    }
    return false;
  };
  if (!browsers) return matches(kEditorKeywords);
  return matches(kBrowserKeywords) || is_short_browser_name(lowered);
}

// Decodes \s, \n, \t, \r and \\, so "a\sb" becomes "a b". An unknown escape or a backslash at the
// very end refuses the value instead of being kept as written.
std::optional<std::string> unescape_desktop_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        return std::nullopt;
    }
  }
  // Checked on the decoded text, because an escape can produce a control character that the raw
  // value did not show.
  if (text::has_control_character(out)) return std::nullopt;
  return out;
}

// Splits in two passes: the first handles quotes and escapes, the second the field codes. For
// example, "/opt/My App/app" in quotes followed by --open=%U %d gives the two words /opt/My
// App/app and --open=%U, as %d is dropped.
std::optional<std::vector<std::string>> split_desktop_exec(std::string_view exec) {
  // The length 3 is given because the set begins with a NUL byte; read as a plain C string it
  // would be empty and match nothing.
  if (exec.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return std::nullopt;
  if (!text::is_valid_utf8(exec)) return std::nullopt;
  ExecSplit split;
  bool quoted = false;
  std::size_t i = 0;
  while (i < exec.size()) {
    // Moves by whole UTF-8 sequences, so an escaped character or a Unicode space is taken complete
    // and not byte by byte. This needs the validity check above.
    const std::size_t length = text::utf8_sequence_length(exec.substr(i));
    const std::string_view piece = exec.substr(i, length);
    i += length;
    if (piece == "\\") {
      if (i == exec.size()) return std::nullopt;
      const std::size_t next_length = text::utf8_sequence_length(exec.substr(i));
      const std::string_view next = exec.substr(i, next_length);
      if (quoted && next != "\"" && next != "$" && next != "`" && next != "\\") return std::nullopt;
      split.current.append(next);
      split.started = true;
      i += next_length;
    } else if (piece == "\"") {
      // A quote switches the mode without ending the word, so a"b c"d becomes the single argument
      // ab cd.
      quoted = !quoted;
      split.started = true;
    } else if (!quoted && text::is_unicode_whitespace(text::decode_utf8(piece).front())) {
      split.finish();
    } else {
      split.current.append(piece);
      split.started = true;
    }
  }
  // An unclosed quote refuses the line, since the end of the last argument would be a guess.
  if (quoted) return std::nullopt;
  split.finish();
  std::vector<std::string> arguments;
  for (auto& argument : split.arguments) {
    // Must come before the check below: the dropped codes are not in kFieldCodes, so a lone "%d"
    // would otherwise refuse the whole line, as "x%d" does.
    if (one_of(argument, kDroppedCodes)) continue;
    if (!field_codes_well_formed(argument)) return std::nullopt;
    if (!argument.empty()) arguments.push_back(std::move(argument));
  }
  if (arguments.empty()) return std::nullopt;
  return arguments;
}

// Follows env to the command it starts. With "env -u LANG FOO=1 bash", -u skips LANG, FOO=1 is
// passed over as an assignment, and bash is found and reported. `next` is not reset between
// rounds, so a second env goes on reading where the first one stopped.
bool runs_shell(std::string_view program, const std::vector<std::string>& arguments) {
  std::string_view command = program;
  std::size_t next = 0;
  // env runs the first word that is neither an option nor an assignment;
  // followed through every env in a row.
  while (text::to_lower(last_component(command)) == "env") {
    std::optional<std::string_view> found;
    bool options_done = false;
    while (next < arguments.size() && !found) {
      const std::string_view word = arguments[next++];
      if (!options_done && word == "--") {
        options_done = true;
      } else if (!options_done && word.starts_with('-')) {
        // -S and --split-string hand a whole command line to env.
        if (word.starts_with("-S") || word.starts_with("--split-string") ||
            (word.size() > 1 && word[1] != '-' && word.find('S') != std::string_view::npos)) {
          return true;
        }
        const bool takes_value = word == "-u" || word == "-C" || word == "--unset" || word == "--chdir";
        // Skips the option's value so that it is not mistaken for the command. `next` may now lie
        // past the end, which the loop condition handles. The form "--unset=NAME" is one word and
        // needs no skip.
        if (takes_value) ++next;
      } else if (word.find('=') != std::string_view::npos) {
        continue;
      } else {
        found = word;
      }
    }
    // env without a command would run the opened file itself.
    if (!found || found->find('%') != std::string_view::npos) return true;
    command = *found;
  }
  return is_shell_name(command);
}

// Returns an entry only if every required part holds: Type, Name and Exec must be present and
// valid.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view content, bool browsers) {
  if (content.size() > kDesktopFileLimit || !text::is_valid_utf8(content) || has_refused_control(content)) {
    return std::nullopt;
  }
  const auto keys = entry_group(content);
  if (key_value(keys, "Type") != "Application") return std::nullopt;
  for (const std::string_view key : {"Hidden", "NoDisplay", "Terminal"}) {
    // Only the exact text "true" hides an entry; a missing key or any other value lets it through.
    if (key_value(keys, key) == "true") return std::nullopt;
  }
  const auto raw_name = key_value(keys, "Name");
  if (!raw_name) return std::nullopt;
  const auto name = unescape_desktop_value(*raw_name);
  // The full name is matched here and cut to its limit at the end, so a keyword beyond the limit
  // still counts.
  if (!name || !name_matches_kind(*name, browsers)) return std::nullopt;
  const auto exec = key_value(keys, "Exec");
  if (!exec) return std::nullopt;
  auto words = split_desktop_exec(*exec);
  if (!words) return std::nullopt;
  DesktopEntry entry;
  entry.program = std::move(words->front());
  entry.arguments.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
  // The program must end in a file name and must not look like an option. The shell test also
  // needs the arguments, because env names its real command there.
  if (last_component(entry.program).empty() || entry.program.starts_with('-') ||
      text::has_control_character(entry.program) || runs_shell(entry.program, entry.arguments)) {
    return std::nullopt;
  }
  // An icon value that cannot be decoded just leaves the entry without an icon.
  if (const auto icon = key_value(keys, "Icon")) entry.icon = unescape_desktop_value(*icon);
  if (const auto try_exec = key_value(keys, "TryExec")) {
    // An undecodable TryExec names no program that could be found.
    entry.try_exec = unescape_desktop_value(*try_exec).value_or(std::string());
  }
  entry.name = std::string(text::truncate_scalars(*name, kApplicationNameLimit));
  return entry;
}

}  // namespace brackmoor::platform
