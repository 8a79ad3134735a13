/*
 * Turns gitignore text into a list of patterns and decides from them whether a path is ignored.
 * GitignoreRules::parse strips each line of its marks, keeps them as flags and checks the
 * remaining glob; decide tries the patterns from last to first, and the first that fits gives the
 * answer. The matching itself is a recursive walk in dowild, whose kinds of failure tell an
 * enclosing star whether another try can help.
 */
#include "files/history_scan/gitignore_rules.h"

#include <array>
#include <cctype>
#include <cstring>

namespace brackmoor::files {

namespace {

// wildmatch's outcomes: a plain miss, a miss that no later "*" can mend
// (the text ran out) and one that only an enclosing "**" may retry.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// The "[:name:]" classes and their member tests.
struct CharClass {
  std::string_view name;
  bool (*has)(unsigned char c);
};

// The tests take an unsigned char because the <cctype> functions are undefined for the negative
// values a plain char may hold.
constexpr std::array<CharClass, 12> kCharClasses{{
    {"alnum", [](unsigned char c) { return std::isalnum(c) != 0; }},
    {"alpha", [](unsigned char c) { return std::isalpha(c) != 0; }},
    {"blank", [](unsigned char c) { return c == ' ' || c == '\t'; }},
    {"cntrl", [](unsigned char c) { return std::iscntrl(c) != 0; }},
    {"digit", [](unsigned char c) { return std::isdigit(c) != 0; }},
    {"graph", [](unsigned char c) { return std::isgraph(c) != 0; }},
    {"lower", [](unsigned char c) { return std::islower(c) != 0; }},
    {"print", [](unsigned char c) { return std::isprint(c) != 0; }},
    {"punct", [](unsigned char c) { return std::ispunct(c) != 0; }},
    {"space", [](unsigned char c) { return std::isspace(c) != 0; }},
    {"upper", [](unsigned char c) { return std::isupper(c) != 0; }},
    {"xdigit", [](unsigned char c) { return std::isxdigit(c) != 0; }},
}};

// A "[:name:]" class member test; none for an unknown name.
std::optional<bool> in_char_class(std::string_view name, unsigned char c) {
  for (const CharClass& named : kCharClasses) {
    if (named.name == name) return named.has(c);
  }
  return std::nullopt;
}

// Both texts end at their size; reading one past the end gives '\0', as
// the C strings of git's own matcher do.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  // A NUL byte inside the text reads like the end, so code that must tell them apart compares the
  // index with the size.
  unsigned char at(std::size_t k) const { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; }
};

// Matches the pattern from p against the text from t, both to their ends. Recursion passes whole
// texts with indexes, so a star can still look at what precedes it. For "a*c" and "abbc" the star
// skips to the "c" at index 3, and the inner call matches the rest.
Wild dowild(std::string_view pattern, std::size_t p, std::string_view text, std::size_t t) {
  const Cursor pc{pattern};
  const Cursor tc{text};
  for (; p < pattern.size(); ++t, ++p) {
    unsigned char p_ch = pc.at(p);
    unsigned char t_ch = tc.at(t);
    // The pattern still needs a byte. A longer star would leave even less text, so the whole
    // search ends; only a star may match nothing.
    if (t >= text.size() && p_ch != '*') return Wild::AbortAll;
    switch (p_ch) {
      case '\\':
        p_ch = pc.at(++p);
        [[fallthrough]];
      default:
        if (t_ch != p_ch) return Wild::NoMatch;
        continue;
      case '?':
        if (t_ch == '/') return Wild::NoMatch;
        continue;
      case '*': {
        bool match_slash = false;
        if (pc.at(++p) == '*') {
          // p is on the second star, so p - 2 is the byte before the first; p < 2 means that the
          // pattern begins with the stars.
          const bool after_slash = p < 2 || pc.at(p - 2) == '/';
          while (pc.at(++p) == '*') {
          }
          const unsigned char next = pc.at(p);
          // Stars cross slashes only when they fill a whole path component; in "a**b" they act
          // like a single one.
          if (after_slash && (next == 0 || next == '/' || (next == '\\' && pc.at(p + 1) == '/'))) {
            if (next == '/' && dowild(pattern, p + 1, text, t) == Wild::Match) return Wild::Match;
            match_slash = true;
          }
        }
        if (p >= pattern.size()) {
          if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::NoMatch;
          return Wild::Match;
        }
        if (!match_slash && pc.at(p) == '/') {
          // A single star before a slash can end only at the next slash, so it jumps there without
          // trying shorter lengths.
          const std::size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return Wild::NoMatch;
          t = slash;
          break;  // the loop's step takes the slash on both sides
        }
        for (;;) {
          if (t >= text.size()) break;
          // Before a literal, only the places where that byte occurs are worth a recursive call.
          if (!is_glob_special(static_cast<char>(pc.at(p)))) {
            const unsigned char literal = pc.at(p);
            while (t < text.size() && (match_slash || tc.at(t) != '/')) {
              if (tc.at(t) == literal) break;
              ++t;
            }
            if (tc.at(t) != literal || t >= text.size()) return Wild::NoMatch;
          }
          const Wild matched = dowild(pattern, p, text, t);
          // A plain miss lets the star take one more byte. Other outcomes go straight up, except
          // that "**" also tries again after AbortToStarStar.
          if (matched != Wild::NoMatch) {
            if (!match_slash || matched != Wild::AbortToStarStar) return matched;
          } else if (!match_slash && tc.at(t) == '/') {
            return Wild::AbortToStarStar;
          }
          ++t;
        }
        return Wild::AbortAll;
      }
      case '[': {
        p_ch = pc.at(++p);
        if (p_ch == '^') p_ch = '!';
        const bool negated = p_ch == '!';
        if (negated) p_ch = pc.at(++p);
        unsigned char prev_ch = 0;
        bool matched = false;
        // The body runs before the first test for "]", so a "]" in first place is a member: "[]a]"
        // matches "]" and "a".
        do {
          if (p >= pattern.size()) return Wild::AbortAll;
          if (p_ch == '\\') {
            p_ch = pc.at(++p);
            if (p >= pattern.size()) return Wild::AbortAll;
            if (t_ch == p_ch) matched = true;
          } else if (p_ch == '-' && prev_ch && p + 1 < pattern.size() && pc.at(p + 1) != ']') {
            p_ch = pc.at(++p);
            if (p_ch == '\\') {
              p_ch = pc.at(++p);
              if (p >= pattern.size()) return Wild::AbortAll;
            }
            if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
            // Cleared so that the end of a range cannot begin another: in "[a-c-e]" the second "-"
            // is an ordinary member.
            p_ch = 0;
          } else if (p_ch == '[' && pc.at(p + 1) == ':') {
            const std::size_t start = p + 2;
            p = start;
            while (p < pattern.size() && pc.at(p) != ']') ++p;
            if (p >= pattern.size()) return Wild::AbortAll;
            if (p == start || pc.at(p - 1) != ':') {
              // No ":]": the "[" is an ordinary member.
              p = start - 2;
              p_ch = '[';
              if (t_ch == p_ch) matched = true;
              prev_ch = p_ch;
              p_ch = pc.at(++p);
              if (p < pattern.size() && p_ch == ']') break;
              continue;
            }
            // p is on the "]" and the ":" sits just before it, so for "[:digit:]" the length p - 1
            // - start is 5.
            const auto member = in_char_class(pattern.substr(start, p - 1 - start), t_ch);
            if (!member) return Wild::AbortAll;
            if (*member) matched = true;
            p_ch = 0;
          } else if (t_ch == p_ch) {
            matched = true;
          }
          prev_ch = p_ch;
          p_ch = pc.at(++p);
        } while (!(p < pattern.size() && p_ch == ']'));
        // Equal flags mean either no member of a plain list or a member of a negated one. A slash
        // is never matched, not even by "[!a]".
        if (matched == negated || t_ch == '/') return Wild::NoMatch;
        continue;
      }
    }
    // Reached only by the "*" followed by "/" case above.
  }
  return t < text.size() ? Wild::NoMatch : Wild::Match;
}

// git's trailing-space rule: spaces at the end go unless the first of them is escaped.
std::string_view trim_trailing_spaces(std::string_view line) {
  // The start of the current run of spaces, or npos when the last byte read was not a bare space.
  std::size_t cut = std::string_view::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (cut == std::string_view::npos) cut = i;
    } else if (line[i] == '\\') {
      // Skips the escaped byte, so of two spaces after a backslash the first stays and the second
      // goes.
      ++i;
      if (i >= line.size()) return line;
      cut = std::string_view::npos;
    } else {
      cut = std::string_view::npos;
    }
  }
  return cut == std::string_view::npos ? line : line.substr(0, cut);
}

// An unclosed bracket expression or a trailing unescaped backslash matches
// nothing in git; such a line is refused here.
bool is_valid_glob(std::string_view glob) {
  for (std::size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      if (++i >= glob.size()) return false;
      continue;
    }
    if (glob[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
    // As in dowild, a "]" in first place is a member, so "[]" counts as unclosed.
    bool first = true;
    for (;; first = false) {
      if (j >= glob.size()) return false;
      if (glob[j] == ']' && !first) break;
      if (glob[j] == '\\') {
        if (++j >= glob.size()) return false;
      } else if (glob[j] == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
        const std::size_t close = glob.find(":]", j + 2);
        const std::size_t bracket = glob.find(']', j + 2);
        // Steps over the "]" that ends a class name, so "[[:digit:]]" closes at its last bracket.
        if (close != std::string_view::npos && bracket == close + 1) j = close + 1;
      }
      ++j;
    }
    i = j;
  }
  return true;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return dowild(pattern, 0, text, 0) == Wild::Match;
}

std::optional<GitignoreRules> GitignoreRules::parse(std::string_view text) {
  GitignoreRules rules;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Looks at the raw first byte, so "\#a" is a pattern, and its backslash is left for dowild.
    if (line.empty() || line.front() == '#') continue;
    // Has to precede the test for a final slash, or "build/ " would not be limited to directories.
    line = trim_trailing_spaces(line);
    Pattern pattern;
    if (line.starts_with('!')) {
      pattern.negated = true;
      line.remove_prefix(1);
    }
    if (line.ends_with('/')) {
      pattern.directory_only = true;
      line.remove_suffix(1);
    }
    // Lines such as "/" and "!" have nothing left by now.
    if (line.empty()) continue;
    // One malformed line fails the whole parse, and the rules gathered so far are dropped.
    if (!is_valid_glob(line)) return std::nullopt;
    // Decided between removing the final slash and the leading one: "a/" still fits at any depth,
    // while "/a" is compared with the whole path.
    pattern.basename_only = line.find('/') == std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    pattern.glob = std::string(line);
    rules.patterns_.push_back(std::move(pattern));
  }
  return rules;
}

std::optional<bool> GitignoreRules::decide(std::string_view path, bool is_directory) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view basename = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last fitting line wins. With "*.log" followed by "!keep.log", "keep.log" gives false and
  // "x.log" gives true.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    if (wildmatch(it->glob, it->basename_only ? basename : path)) return !it->negated;
  }
  // No pattern fits, which callers can tell from false, the answer of a negated pattern.
  return std::nullopt;
}

}  // namespace brackmoor::files
