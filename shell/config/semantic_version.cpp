/*
 * Splits a version text into major, minor, patch, pre-release and build, and reports the first
 * broken rule as a message. The parser cuts the text into views without copying, hands the three
 * numbers to number_part and the two optional tails to check_identifiers, and fills the result
 * only once every part has passed. Errors therefore come in a fixed order: numbers first, then
 * pre-release, then build.
 */
#include "shell/config/semantic_version.h"

namespace brackmoor::shell {

namespace semantic_version_detail {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True for empty text as well, so callers rule that out first.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

/// One numeric part: digits, no leading zero, at most 64 bits.
std::expected<std::uint64_t, std::string> number_part(std::string_view text, std::string_view what) {
  if (text.empty()) return std::unexpected("empty " + std::string(what) + " version number");
  if (!all_digits(text)) return std::unexpected("invalid character in " + std::string(what) + " version number");
  if (text.size() > 1 && text[0] == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. With
    // 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX and passes, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected("value of " + std::string(what) + " version number exceeds 64 bits");
    }
    value = value * 10 + digit;
  }
  return value;
}

/// Dot-separated identifiers; numeric ones of a pre-release have no leading zero.
std::expected<void, std::string> check_identifiers(std::string_view text, bool pre_release) {
  const std::string what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return std::unexpected("empty identifier segment in " + what);
    for (char c : part) {
      if (!is_identifier_char(c)) return std::unexpected("unexpected character in " + what);
    }
    // "0" alone and mixed identifiers such as "0a" stay valid; "01" is refused here but accepted
    // in build metadata.
    if (pre_release && part.size() > 1 && part[0] == '0' && all_digits(part)) {
      return std::unexpected("invalid leading zero in pre-release identifier");
    }
    if (dot == std::string_view::npos) return {};
    // After a trailing dot this equals the text's length, so the next part is empty and is
    // refused.
    start = dot + 1;
  }
}

}  // namespace semantic_version_detail

std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
  using namespace semantic_version_detail;
  if (text.empty()) return std::unexpected("empty string, expected a semver version");
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The plus must be cut off before the dash is sought, as build metadata may contain dashes:
  // "1.0.0+a-b" has build "a-b" and no pre-release. A second plus stays in the build part and
  // fails its character check.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    // Remembers the dash itself, so that "1.2.3-" is refused for its empty identifier instead of
    // passing as "1.2.3".
    has_pre = true;
  }
  const std::size_t first = core.find('.');
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) {
    return std::unexpected("expected major.minor.patch");
  }
  SemanticVersion version;
  auto major = number_part(core.substr(0, first), "major");
  if (!major) return std::unexpected(std::move(major.error()));
  auto minor = number_part(core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return std::unexpected(std::move(minor.error()));
  auto patch = number_part(core.substr(second + 1), "patch");
  if (!patch) return std::unexpected(std::move(patch.error()));
  if (has_pre) {
    if (auto checked = check_identifiers(pre, true); !checked) return std::unexpected(std::move(checked.error()));
  }
  if (has_build) {
    if (auto checked = check_identifiers(build, false); !checked) return std::unexpected(std::move(checked.error()));
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  version.pre_release = std::string(pre);
  version.build = std::string(build);
  return version;
}

}  // namespace brackmoor::shell
