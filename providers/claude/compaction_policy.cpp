/*
 * Decides how one run of the program compacts its context and writes that decision as JSON. The
 * percentage is validated and applied to the model's window first, so the requested numbers are
 * reported whichever mode follows. Then the disabled case returns early, a known window with a
 * suitable version gets a configured window, and everything else keeps the native behaviour with a
 * note saying so. The version text is searched for a dotted number, and an unreadable one counts
 * as unsuitable, not as an error.
 */
#include "providers/claude/compaction_policy.h"

#include "common/text/text.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

constexpr double kDefaultCompactionPercent = 70;
constexpr double kLowestCompactionPercent = 30;
constexpr double kHighestCompactionPercent = 90;
constexpr std::uint64_t kSmallestConfiguredWindow = 100'000;
constexpr std::uint64_t kLargestConfiguredWindow = 1'000'000;

// The program reads all four; a run never inherits the user's own values.
constexpr std::string_view kCompactionVariables[] = {
    "CLAUDE_AUTOCOMPACT_PCT_OVERRIDE",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW",
    "DISABLE_COMPACT",
    "DISABLE_AUTO_COMPACT",
};

constexpr std::string_view kDisabledNote =
    "Automatic compaction is disabled for this CLI invocation; manual compaction remains separate.";
// The trailing space matters: this text is placed directly in front of the configured note.
constexpr std::string_view kBoundedNote = "The requested value was bounded to the CLI's 100K\u20131M window range. ";
constexpr std::string_view kConfiguredNote =
    "This configures the native window; Claude compacts before it fills using its own headroom. It is not an "
    "exact percentage trigger or a limit on every internal context layer.";
constexpr std::string_view kRetainedNote =
    "Model capacity or supported CLI version is unknown; the native automatic window is retained.";

// A plain range test works for bytes of non-ASCII text too, where char may be negative and
// std::isdigit would be undefined.
bool is_version_digit(char c) { return c >= '0' && c <= '9'; }

// floor(window × percent ÷ 100) in floating point, clamped into 64 bits.
std::uint64_t requested_window(std::uint64_t window, double percent) {
  // A window of 200,000 at 70 percent gives 140,000; a window of 1 at 70 percent gives 0.7 and is
  // floored to 0.
  const double tokens = std::floor(static_cast<double>(window) * percent / 100.0);
  // Written as a negation so that NaN is caught as well. Converting NaN, or a value outside the
  // 64-bit range, to an integer would be undefined behaviour.
  if (!(tokens > 0)) return 0;
  // 2^64 is exact as a double; anything at or above it does not fit.
  if (tokens >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(tokens);
}

bool takes_configured_window(const std::optional<std::string>& version_text) {
  if (!version_text) return false;
  const auto version = parse_cli_version(*version_text);
  return version && supports_auto_compact_window(version->major, version->minor, version->patch);
}

}  // namespace

std::string leading_digits(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && is_version_digit(text[end])) ++end;
  return std::string(text.substr(0, end));
}

std::optional<CliVersion> parse_cli_version(std::string_view text) {
  std::size_t at = 0;
  // Each pass tries one run of digits as the start of a version. In "10.x 2.1.300" the start at 10
  // fails because its second piece has no leading digit, and the search goes on to find 2.1.300.
  while (true) {
    while (at < text.size() && !is_version_digit(text[at])) ++at;
    if (at == text.size()) return std::nullopt;
    // The first three dot-separated pieces from here, each by its digits.
    std::string_view rest = text.substr(at);
    std::string runs[3];
    std::size_t pieces = 0;
    while (pieces < 3) {
      const std::size_t dot = rest.find('.');
      // Cutting each piece to its digits drops a suffix: the last piece of "2.1.300 (Claude Code)"
      // is "300 (Claude Code)" and yields 300.
      runs[pieces++] = leading_digits(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (pieces == 3 && !runs[0].empty() && !runs[1].empty() && !runs[2].empty()) {
      const auto major = common::text::parse_u64(runs[0]);
      const auto minor = common::text::parse_u64(runs[1]);
      const auto patch = common::text::parse_u64(runs[2]);
      // A number too large for 64 bits ends the search; later text is not tried.
      if (!major || !minor || !patch) return std::nullopt;
      return CliVersion{*major, *minor, *patch};
    }
    while (at < text.size() && is_version_digit(text[at])) ++at;
  }
}

bool supports_auto_compact_window(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  if (major > 2) return true;
  if (major < 2) return false;
  // Within 2.1, patch 220 is refused and 221 accepted; other minors of major 2 pass whatever their
  // patch.
  return !(minor == 1 && patch < 221);
}

CompactionPolicy compute_compaction_policy(std::optional<std::uint64_t> context_window,
                                           const CompactionPreferences& preferences,
                                           const std::optional<std::string>& version_text) {
  double percent = preferences.percent.value_or(kDefaultCompactionPercent);
  // A percentage outside 30 to 90 falls back to 70 and is not clamped to the nearer bound, so 95
  // becomes 70 and not 90.
  if (!std::isfinite(percent) || percent < kLowestCompactionPercent || percent > kHighestCompactionPercent) {
    percent = kDefaultCompactionPercent;
  }
  const bool window_known = context_window && *context_window != 0;
  const bool enabled = preferences.automatic_compaction.value_or(true);

  CompactionPolicy policy;
  policy.requested_percent = percent;
  if (window_known) policy.requested_tokens = requested_window(*context_window, percent);
  policy.mode = "native-auto";
  // The list also names the variables that env may set below, so a value set there survives only
  // when the removals are applied before it.
  for (std::string_view name : kCompactionVariables) policy.unset_env.emplace_back(name);
  bj::object settings;
  settings["autoCompactEnabled"] = enabled;
  policy.settings = std::move(settings);
  policy.source = std::string(kCompactionPolicySource);

  if (!enabled) {
    policy.mode = "disabled";
    policy.env["DISABLE_AUTO_COMPACT"] = "1";
    policy.note = std::string(kDisabledNote);
    return policy;
  }
  // The known window is tested first because requested_tokens is empty without it. A request
  // floored to 0 also keeps the native window.
  if (window_known && *policy.requested_tokens != 0 && takes_configured_window(version_text)) {
    const std::uint64_t requested = *policy.requested_tokens;
    // A 100,000 window at 70 percent requests 70,000 and is raised to 100,000, with the bounded
    // note. A request of 140,000 passes unchanged.
    const std::uint64_t effective = std::clamp(requested, kSmallestConfiguredWindow, kLargestConfiguredWindow);
    const std::string decimal = std::to_string(effective);
    policy.effective_tokens = effective;
    policy.mode = "configured-window";
    policy.args = {"--autocompact", decimal};
    policy.env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"] = decimal;
    policy.note = effective != requested ? std::string(kBoundedNote) + std::string(kConfiguredNote)
                                         : std::string(kConfiguredNote);
    return policy;
  }
  policy.note = std::string(kRetainedNote);
  return policy;
}

bj::object write_compaction_policy(const CompactionPolicy& policy) {
  const auto optional_tokens = [](const std::optional<std::uint64_t>& tokens) -> bj::value {
    return tokens ? bj::value(*tokens) : bj::value(nullptr);
  };
  const auto texts = [](const std::vector<std::string>& list) {
    bj::array out;
    out.reserve(list.size());
    for (const auto& text : list) out.emplace_back(text);
    return out;
  };
  bj::object out;
  // JSON has no form for NaN or infinity, so such a percentage in a policy built elsewhere becomes
  // null; a computed policy holds 30 to 90.
  out["requestedPercent"] =
      std::isfinite(policy.requested_percent) ? bj::value(policy.requested_percent) : bj::value(nullptr);
  out["requestedTokens"] = optional_tokens(policy.requested_tokens);
  out["effectiveTokens"] = optional_tokens(policy.effective_tokens);
  out["mode"] = policy.mode;
  out["args"] = texts(policy.args);
  out["env"] = policy.env;
  out["unsetEnv"] = texts(policy.unset_env);
  out["settings"] = policy.settings;
  out["source"] = policy.source;
  out["note"] = policy.note;
  return out;
}

}  // namespace brackmoor::providers
