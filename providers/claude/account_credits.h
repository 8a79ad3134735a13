// The paid extra usage or credit balance an account reply reports, read
// member by member: anything of the wrong type or range leaves its field
// empty, and a reply without the members that must be there gives nothing.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::providers {

/// Claude Code's extra usage ("rate_limits"."extra_usage").
struct ClaudeExtraUsage {
  bool enabled = false;
  std::optional<double> monthly_limit;
  /// Enabled, with a monthly limit given as null.
  bool uncapped = false;
  std::optional<double> used;
  std::optional<double> utilization;
  /// Three ASCII letters, as given.
  std::optional<std::string> currency;
  std::optional<std::string> disabled_reason;
};

/// Codex's credits of the chosen rate-limit object.
struct CodexCredits {
  bool has_credits = false;
  bool unlimited = false;
  /// Decimal text, sign included.
  std::optional<std::string> balance;
  std::optional<std::string> limit_reached;
};

using AccountCredits = std::variant<ClaudeExtraUsage, CodexCredits>;

/// The credits in `reply` for provider kind "claude-native" or "codex";
/// nothing for any other kind or when the required members are missing.
std::optional<AccountCredits> parse_account_credits(std::string_view provider_kind, const boost::json::value& reply);

/// The tagged JSON form: "kind" ("claude-extra-usage" or "codex-credits"),
/// then the fields in their order, an empty one as null.
boost::json::object account_credits_json(const AccountCredits& credits);

}  // namespace brackmoor::providers
