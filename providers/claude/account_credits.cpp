/*
 * Reads the credit part of an account reply into one of two structs and writes either one back as
 * tagged JSON. parse_account_credits picks the reader by provider kind; each reader first walks to
 * the object that holds the credits and gives nothing if a required member is missing. Optional
 * members go through small checking helpers, so a bad one empties its own field and leaves the
 * others alone. account_credits_json then shows each empty field as null, which keeps the set of
 * members fixed for each kind.
 */
#include "providers/claude/account_credits.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cmath>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

// Counted in bytes after trimming. A longer balance is dropped whole, since a cut number would be
// a different number.
constexpr std::size_t kBalanceTextLimit = 128;

std::optional<double> finite_number(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->to_number<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

std::optional<double> finite_non_negative(const bj::value* value) {
  auto number = finite_number(value);
  if (!number || *number < 0) return std::nullopt;
  return number;
}

std::optional<std::string> non_empty_text(const bj::value* value) {
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(value->get_string());
}

bool is_currency_code(std::string_view text) {
  if (text.size() != 3) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Empty text is not digits. balance_text relies on this to refuse ".5" and "5.", where one side of
// the dot is empty.
bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps the balance as text so its digits are not rounded. " -12.50 " becomes "-12.50": the sign
// is set aside, "12" and "50" pass as digits, and the trimmed text is returned with its sign.
// "+3", "1e5" and "1.2.3" give nothing, the last because "2.3" after the first dot is not all
// digits.
std::optional<std::string> balance_text(const bj::value* value) {
  if (value == nullptr) return std::nullopt;
  std::string text;
  if (value->is_number()) {
    // A JSON number is serialised and then passes the same test, so one written with an exponent
    // gives nothing.
    text = common::json::to_string(*value);
  } else if (value->is_string()) {
    text = std::string(common::text::trim(value->get_string()));
  } else {
    return std::nullopt;
  }
  if (text.size() > kBalanceTextLimit) return std::nullopt;
  std::string_view rest = text;
  if (rest.starts_with('-')) rest.remove_prefix(1);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos) {
    if (!is_digits(rest)) return std::nullopt;
  } else if (!is_digits(rest.substr(0, dot)) || !is_digits(rest.substr(dot + 1))) {
    return std::nullopt;
  }
  return text;
}

std::optional<AccountCredits> claude_credits(const bj::value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const bj::object& top = reply.get_object();
  // Only an explicit false stops the reading; an absent member or one of another type does not.
  if (const bj::value* available = top.if_contains("rate_limits_available");
      available != nullptr && available->is_bool() && !available->get_bool()) {
    return std::nullopt;
  }
  const bj::value* limits = top.if_contains("rate_limits");
  if (limits == nullptr || !limits->is_object()) return std::nullopt;
  const bj::value* extra_value = limits->get_object().if_contains("extra_usage");
  if (extra_value == nullptr || !extra_value->is_object()) return std::nullopt;
  const bj::object& extra = extra_value->get_object();
  const bj::value* enabled = extra.if_contains("is_enabled");
  // Whether extra usage is on has no usable default, so this is the one member of extra_usage that
  // must be there.
  if (enabled == nullptr || !enabled->is_bool()) return std::nullopt;

  ClaudeExtraUsage out;
  out.enabled = enabled->get_bool();
  const bj::value* monthly = extra.if_contains("monthly_limit");
  out.monthly_limit = finite_non_negative(monthly);
  // A null limit and an invalid one both leave monthly_limit empty, and this flag tells them
  // apart. Enabled with null is uncapped; enabled with -5, or with no such member, is not.
  out.uncapped = out.enabled && monthly != nullptr && monthly->is_null();
  out.used = finite_non_negative(extra.if_contains("used_credits"));
  // Only finiteness is checked, so a reader of this field must expect negative values and values
  // above 100.
  out.utilization = finite_number(extra.if_contains("utilization"));
  if (const bj::value* currency = extra.if_contains("currency");
      currency != nullptr && currency->is_string() && is_currency_code(currency->get_string())) {
    out.currency = std::string(currency->get_string());
  }
  out.disabled_reason = non_empty_text(extra.if_contains("disabled_reason"));
  return out;
}

bool has_credits_object(const bj::value* limits) {
  if (limits == nullptr || !limits->is_object()) return false;
  const bj::value* credits = limits->get_object().if_contains("credits");
  return credits != nullptr && credits->is_object();
}

// Prefers rateLimits, then the "codex" entry of the map, then the first entry with a credits
// object in the order of the reply. The pointer points into top, and a non-null result is sure to
// hold a credits object.
const bj::object* chosen_codex_limits(const bj::object& top) {
  if (const bj::value* limits = top.if_contains("rateLimits"); has_credits_object(limits)) {
    return &limits->get_object();
  }
  const bj::value* by_id = top.if_contains("rateLimitsByLimitId");
  if (by_id == nullptr || !by_id->is_object()) return nullptr;
  const bj::object& members = by_id->get_object();
  if (const bj::value* codex = members.if_contains("codex"); has_credits_object(codex)) {
    return &codex->get_object();
  }
  for (const auto& member : members) {
    if (has_credits_object(&member.value())) return &member.value().get_object();
  }
  return nullptr;
}

std::optional<AccountCredits> codex_credits(const bj::value& reply) {
  if (!reply.is_object()) return std::nullopt;
  const bj::object* limits = chosen_codex_limits(reply.get_object());
  if (limits == nullptr) return std::nullopt;
  // This at() cannot throw, because chosen_codex_limits returns only objects whose credits member
  // is an object.
  const bj::object& credits = limits->at("credits").get_object();
  const bj::value* has = credits.if_contains("hasCredits");
  const bj::value* unlimited = credits.if_contains("unlimited");
  if (has == nullptr || !has->is_bool() || unlimited == nullptr || !unlimited->is_bool()) return std::nullopt;
  CodexCredits out;
  out.has_credits = has->get_bool();
  out.unlimited = unlimited->get_bool();
  out.balance = balance_text(credits.if_contains("balance"));
  // The reached limit is read from the rate-limit object that encloses the credits, not from the
  // credits themselves.
  out.limit_reached = non_empty_text(limits->if_contains("rateLimitReachedType"));
  return out;
}

template <typename T>
bj::value or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return bj::value(*value);
}

}  // namespace

std::optional<AccountCredits> parse_account_credits(std::string_view provider_kind, const bj::value& reply) {
  if (provider_kind == "claude-native") return claude_credits(reply);
  if (provider_kind == "codex") return codex_credits(reply);
  return std::nullopt;
}

// Members are inserted in the order of these assignments, so moving a line changes the order of
// the output.
bj::object account_credits_json(const AccountCredits& credits) {
  bj::object out;
  if (const auto* claude = std::get_if<ClaudeExtraUsage>(&credits)) {
    out["kind"] = "claude-extra-usage";
    out["enabled"] = claude->enabled;
    out["monthlyLimit"] = or_null(claude->monthly_limit);
    out["uncapped"] = claude->uncapped;
    out["used"] = or_null(claude->used);
    out["utilization"] = or_null(claude->utilization);
    out["currency"] = or_null(claude->currency);
    out["disabledReason"] = or_null(claude->disabled_reason);
    return out;
  }
  // The variant has two alternatives, so what is not Claude's must be Codex's. A third one would
  // need its own branch before this get, which would otherwise throw.
  const auto& codex = std::get<CodexCredits>(credits);
  out["kind"] = "codex-credits";
  out["hasCredits"] = codex.has_credits;
  out["unlimited"] = codex.unlimited;
  out["balance"] = or_null(codex.balance);
  out["limitReached"] = or_null(codex.limit_reached);
  return out;
}

}  // namespace brackmoor::providers
