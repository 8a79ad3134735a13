/*
 * Builds one usage record from what a finished Claude Code request left behind. Token numbers come
 * from the first usable source: the result's per-model counters, the result's own usage, usage
 * gathered while streaming, or else an estimate from text sizes. Cost and outcome are worked out
 * separately, so a record with estimated tokens can still carry a reported cost. The helpers keep
 * no state and turn unusable numbers into zero or nothing.
 */
#include "providers/claude/claude_usage.h"

#include "common/json/json.h"
#include "providers/api/json_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <limits>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace {

constexpr std::string_view kClaudeUsageNote =
    "Native-reported query pipeline counters exclude some internal helper calls. Fallback byte-based counts "
    "estimate text only, omit unknown image/schema costs, and are separately labeled estimates.";
constexpr std::string_view kClaudeCostNote =
    "Claude Code's native query cost estimate, not an invoice or subscription charge.";
constexpr std::string_view kClaudeProviderName = "Claude Code";
constexpr std::uint64_t kLargestCountedTokens = (std::uint64_t{1} << 53) - 1;

// A count only when it is a non-negative integer below 2^53.
std::uint64_t model_token_count(const bj::value* value) {
  // A count above the limit becomes 0 instead of being capped; 2^53 - 1 itself still counts.
  const auto count = common::json::as_u64_id(value);
  return count && *count <= kLargestCountedTokens ? *count : 0;
}

// Many models' counts are added without wrapping round.
std::uint64_t add_tokens_saturating(std::uint64_t total, std::uint64_t count) {
  // The room left is compared before adding, because the sum itself would already have wrapped:
  // with a total 5 below the maximum, a count of 6 gives the maximum.
  return count > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                   : total + count;
}

// Adds each counter over the models and writes all four keys even when no model reports one. Two
// models with inputTokens 100 and 50 give input_tokens 150.
bj::object per_model_usage_sum(const bj::object& model_usage) {
  constexpr std::pair<std::string_view, std::string_view> kSums[] = {
      {"input_tokens", "inputTokens"},
      {"output_tokens", "outputTokens"},
      {"cache_read_input_tokens", "cacheReadInputTokens"},
      {"cache_creation_input_tokens", "cacheCreationInputTokens"},
  };
  bj::object usage;
  for (const auto& [written, reported] : kSums) {
    std::uint64_t total = 0;
    for (const auto& entry : model_usage) total = add_tokens_saturating(total, model_token_count(find_member(entry.value(), reported)));
    usage[written] = total;
  }
  return usage;
}

// Three bytes count as one token, rounded up: 10 bytes give 3 + 1 = 4, and 0 bytes give 0. Adding
// 2 before dividing could overflow near the 64-bit limit.
std::uint64_t estimated_tokens_of_bytes(std::uint64_t bytes) { return bytes / 3 + (bytes % 3 != 0 ? 1 : 0); }

std::optional<bj::value> claude_cost_of(const bj::value& result) {
  const bj::value* cost = find_member(result, "total_cost_usd");
  if (cost == nullptr || !cost->is_number()) return std::nullopt;
  const double amount = cost->to_number<double>();
  // An unusable amount gives no cost at all, which keeps an unknown cost distinct from a cost of
  // 0.
  if (!std::isfinite(amount) || amount < 0) return std::nullopt;
  bj::object monetary;
  // Adding zero turns a reported -0 into 0.
  monetary["amountUsd"] = amount + 0.0;
  monetary["currency"] = "USD";
  monetary["estimated"] = true;
  monetary["kind"] = "native-rate-estimate";
  monetary["source"] = kClaudeCostSource;
  monetary["notes"] = bj::array{bj::string(kClaudeCostNote)};
  return monetary;
}

}  // namespace

std::optional<NativeUsageRecord> build_claude_usage_record(const ClaudeTurnRequest& request,
                                                           const ClaudeStreamState& state,
                                                           const std::string& request_id, bool input_written,
                                                           const ProviderError* failure) {
  const bj::value* result = state.result ? &*state.result : nullptr;
  if (result == nullptr && !input_written && !state.usage) return std::nullopt;

  NativeUsageRecord record;
  record.request_id = request_id;
  record.provider_id = request.runtime.provider_id;
  record.provider_name =
      request.runtime.provider_name.empty() ? std::string(kClaudeProviderName) : request.runtime.provider_name;
  record.protocol = "claude-native";
  record.model_id = state.last_reported_model ? *state.last_reported_model : request.model_options.model_id;
  record.purpose = request.runtime.purpose;
  record.usage_kind = "request";
  record.notes = {std::string(kClaudeUsageNote)};

  const bj::value* model_usage = result != nullptr ? find_member(*result, "modelUsage") : nullptr;
  const bj::value* result_usage = result != nullptr ? find_member(*result, "usage") : nullptr;
  // An empty object would sum to four zeros and hide the sources below, so it falls through to
  // them.
  if (model_usage != nullptr && model_usage->is_object() && !model_usage->get_object().empty()) {
    record.usage = per_model_usage_sum(model_usage->get_object());
    record.partial = false;
  } else if (result_usage != nullptr && !result_usage->is_null()) {
    record.usage = *result_usage;
    record.partial = true;
  } else if (state.usage) {
    record.usage = *state.usage;
    record.partial = true;
  } else {
    std::uint64_t input_bytes = request.instructions.size();
    bool images = false;
    for (std::size_t i = 0; i < request.messages.size(); ++i) {
      // One byte is added between neighbouring messages. Instructions of 4 bytes and messages of 2
      // and 3 bytes make 4 + 2 + 3 + 1 = 10, estimated as 4 tokens.
      input_bytes += request.messages[i].content.size() + (i > 0 ? 1 : 0);
      images = images || !request.messages[i].images.empty();
    }
    bj::object estimate;
    estimate["input_tokens"] = estimated_tokens_of_bytes(input_bytes);
    estimate["output_tokens"] = estimated_tokens_of_bytes(state.answer_text.size());
    record.usage = std::move(estimate);
    record.estimated = true;
    record.partial = images;
  }

  if (result != nullptr) record.monetary = claude_cost_of(*result);

  // Cancellation is tested first, so a turn cancelled after its success result arrived still
  // counts as cancelled. A missing result can never be Completed.
  if (request.cancel.is_cancelled()) {
    record.outcome = UsageOutcome::Cancelled;
  } else if (failure == nullptr && result != nullptr && member_text(*result, "subtype") == "success") {
    record.outcome = UsageOutcome::Completed;
  } else {
    record.outcome = UsageOutcome::Failed;
  }
  return record;
}

}  // namespace brackmoor::providers
