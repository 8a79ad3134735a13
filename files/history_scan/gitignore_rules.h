// The patterns of one .gitignore file, matched as git 2.39 matches them:
// globs with "*", "?", bracket expressions and "**", negation with "!",
// directory-only patterns with a trailing "/" and anchoring with a "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::files {

/// True when `text` matches the glob `pattern` with git's wildmatch rules
/// under WM_PATHNAME: "*", "?" and bracket expressions never match "/",
/// while "**" between slashes (or at either end) matches across folders.
bool wildmatch(std::string_view pattern, std::string_view text);

/// The patterns of one .gitignore file, rooted at the folder that holds it.
class GitignoreRules {
 public:
  /// Reads the file's text: one pattern a line, a carriage return before the
  /// line feed dropped, comments and blank lines skipped, trailing spaces
  /// trimmed unless escaped. None when a line cannot be a pattern: an
  /// unclosed "[" or a trailing unescaped "\".
  static std::optional<GitignoreRules> parse(std::string_view text);

  /// What the last matching line says of `path` (relative to the rules'
  /// folder, "/"-separated): true ignores it, false re-includes it, none
  /// when no line matches.
  std::optional<bool> decide(std::string_view path, bool is_directory) const;

 private:
  struct Pattern {
    std::string glob;          // without "!", the trailing "/" and a leading "/"
    bool negated = false;      // "!" re-includes
    bool directory_only = false;  // a trailing "/"
    bool basename_only = false;   // no "/" inside: matched against the last component
  };
  std::vector<Pattern> patterns_;
};

}  // namespace brackmoor::files
