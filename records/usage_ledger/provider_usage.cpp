/*
 * Turns the usage object of one provider response into the ledger's counters. parse_provider_usage
 * lets usage_source pick the object to read, then looks up the counters through ordered field
 * tables, with token_count deciding whether a value found is usable. A missing count stays an
 * empty optional until the result is built, where it is stored as 0 and, for some counters, marked
 * by a reported flag of 0. No state is kept between calls.
 */
#include "records/usage_ledger/provider_usage.h"

#include "records/usage_ledger/usage_tally.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cmath>
#include <initializer_list>

namespace brackmoor::records {
namespace provider_usage_detail {

namespace bj = boost::json;

// One place a counter may be found: a member of the source object, or a
// member of an object member (the detail objects of OpenAI-style usage).
struct UsageField {
  std::string_view name;
  std::string_view nested = {};
};

// Table order is the order of preference here and in the tables below: the first field with a
// usable count wins, and counts found under two names are not added up.
constexpr std::array<UsageField, 4> kInputFields = {
    {{"input_tokens"}, {"prompt_tokens"}, {"prompt_eval_count"}, {"inputTokens"}}};
constexpr std::array<UsageField, 4> kOutputFields = {
    {{"output_tokens"}, {"completion_tokens"}, {"eval_count"}, {"outputTokens"}}};
constexpr std::array<UsageField, 2> kTotalFields = {{{"total_tokens"}, {"totalTokens"}}};
constexpr std::array<UsageField, 5> kCacheReadFields = {{{"cache_read_input_tokens"},
                                                         {"input_tokens_details", "cached_tokens"},
                                                         {"prompt_tokens_details", "cached_tokens"},
                                                         {"cachedInputTokens"},
                                                         {"cacheReadTokens"}}};
constexpr std::array<UsageField, 2> kCacheWriteFields = {{{"cache_creation_input_tokens"}, {"cacheWriteTokens"}}};
constexpr std::array<UsageField, 4> kReasoningFields = {{{"output_tokens_details", "reasoning_tokens"},
                                                         {"completion_tokens_details", "reasoning_tokens"},
                                                         {"reasoningOutputTokens"},
                                                         {"reasoningTokens"}}};

const bj::value* usage_field_value(const bj::object& source, const UsageField& field) {
  const bj::value* value = source.if_contains(field.name);
  // With no nested name the member itself is the answer. Otherwise the member must be an object,
  // and a number or text in its place reads as missing.
  if (value == nullptr || field.nested.empty()) return value;
  const bj::object* inner = value->if_object();
  return inner == nullptr ? nullptr : inner->if_contains(field.nested);
}

// The first field, in the order given, whose value is a token count.
template <std::size_t N>
std::optional<std::int64_t> first_token_count(const bj::object& source, const std::array<UsageField, N>& fields) {
  for (const UsageField& field : fields) {
    if (const bj::value* value = usage_field_value(source, field)) {
      // An unusable value does not end the search: {"input_tokens":-1,"inputTokens":4} gives 4.
      if (auto count = token_count(*value)) return count;
    }
  }
  return std::nullopt;
}

// Anthropic's cache_creation object splits cache writes by lifetime.
std::optional<std::int64_t> cache_creation_count(const bj::object& source) {
  const bj::value* creation = source.if_contains("cache_creation");
  const bj::object* parts = creation == nullptr ? nullptr : creation->if_object();
  if (parts == nullptr) return std::nullopt;
  // Stays empty until one part holds a usable count, so parts without one read as not reported
  // instead of as zero: 3 and 4 give 7, while -3 alone gives nothing.
  std::optional<std::int64_t> sum;
  for (std::string_view key : {"ephemeral_5m_input_tokens", "ephemeral_1h_input_tokens"}) {
    const bj::value* value = parts->if_contains(key);
    if (value == nullptr) continue;
    if (auto count = token_count(*value)) sum = saturating_add(sum.value_or(0), *count);
  }
  return sum;
}

// The object the counters are read from: a total wrapped in tokenUsage or
// in total, else the usage itself. A tokenUsage total that is no object
// has no fields.
const bj::object* usage_source(const bj::object& usage) {
  if (const bj::value* wrapper = usage.if_contains("tokenUsage")) {
    if (const bj::object* inner = wrapper->if_object()) {
      // A total that is present but no object returns null here, so parse_provider_usage gives
      // nothing and the outer counters are not tried.
      if (const bj::value* total = inner->if_contains("total")) return total->if_object();
    }
  }
  if (const bj::value* total = usage.if_contains("total")) {
    // Unlike the wrapped form, a total of another type, such as 7, falls through to the usage
    // itself.
    if (const bj::object* inner = total->if_object()) return inner;
  }
  return &usage;
}

}  // namespace provider_usage_detail

std::optional<std::int64_t> token_count(const boost::json::value& value) {
  if (const std::int64_t* i = value.if_int64()) {
    if (*i >= 0 && *i <= kMaxTokenCount) return *i;
    return std::nullopt;
  }
  if (const std::uint64_t* u = value.if_uint64()) {
    // The limit is cast rather than the value, because a value beyond the int64 range would turn
    // negative and pass an upper bound.
    if (*u <= static_cast<std::uint64_t>(kMaxTokenCount)) return static_cast<std::int64_t>(*u);
    return std::nullopt;
  }
  if (const double* d = value.if_double()) {
    // Every double from 0 to 2^53 - 1 without fraction is exact; -0.0 is 0.
    if (std::isfinite(*d) && *d >= 0.0 && *d <= static_cast<double>(kMaxTokenCount) && std::trunc(*d) == *d) {
      // The range check comes before this cast, which is undefined for a double that int64 cannot
      // hold, such as 1e300.
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<boost::json::object> parse_provider_usage(const boost::json::value& usage, std::string_view protocol) {
  namespace d = provider_usage_detail;
  const boost::json::object* usage_object = usage.if_object();
  if (usage_object == nullptr) return std::nullopt;
  const boost::json::object* source = d::usage_source(*usage_object);
  if (source == nullptr) return std::nullopt;

  const auto input = d::first_token_count(*source, d::kInputFields);
  const auto output = d::first_token_count(*source, d::kOutputFields);
  const auto total = d::first_token_count(*source, d::kTotalFields);
  const auto cache_read = d::first_token_count(*source, d::kCacheReadFields);
  auto cache_write = d::first_token_count(*source, d::kCacheWriteFields);
  // The split object is read only when no flat field gave a count, so writes reported in both
  // forms are not counted twice.
  if (!cache_write) cache_write = d::cache_creation_count(*source);
  const auto reasoning = d::first_token_count(*source, d::kReasoningFields);
  if (!total && !input && !output) return std::nullopt;

  std::int64_t stored_input = input.value_or(0);
  if (protocol == kAnthropicProtocol || protocol == kClaudeNativeProtocol) {
    // Input 10, cache read 100 and cache write 5 are stored as input 115. The cache counts also
    // keep their own counters.
    stored_input = saturating_add(saturating_add(stored_input, cache_read.value_or(0)), cache_write.value_or(0));
  }
  // A reported total is stored as it stands, even when it differs from the sum. The sum uses the
  // input after the cache counts were added: 115 + 7 = 122.
  const std::int64_t stored_total = total ? *total : saturating_add(stored_input, output.value_or(0));

  // Values meet their keys by position, so this order must follow kUsageTallyKeys from its second
  // entry on. The flags look at what was reported, not at what is stored: a cache read of 5
  // without an input count under the Anthropic protocol stores input 5 with input flag 0.
  const std::array<std::int64_t, 11> values = {
      stored_input,
      output.value_or(0),
      stored_total,
      cache_read.value_or(0),
      cache_write.value_or(0),
      reasoning.value_or(0),
      input ? 1 : 0,
      output ? 1 : 0,
      cache_read ? 1 : 0,
      cache_write ? 1 : 0,
      0,
  };
  boost::json::object counters;
  counters.reserve(values.size());
  // The shift by one passes over the first key, so kUsageTallyKeys needs at least twelve entries
  // for these eleven values.
  for (std::size_t i = 0; i < values.size(); ++i) counters.emplace(kUsageTallyKeys[i + 1], values[i]);
  return counters;
}

}  // namespace brackmoor::records
