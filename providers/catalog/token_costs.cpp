/*
 * Turns an entry of the OpenRouter model list into a pricing snapshot, and later turns the token
 * usage of one request into a dollar amount. openrouter_model_pricing builds the snapshot;
 * price_token_usage looks for one under "pricing" in the model's record and checks its members
 * again before using its rates. A cost reported in the usage wins over an estimate. Both functions
 * give up when a price or count they need is unclear, so no result means unknown, not free. Rates
 * are dollars per single token.
 */
#include "providers/catalog/token_costs.h"

#include "common/text/text.h"
#include "common/text/time.h"
#include "common/url/openrouter_base.h"
#include "providers/api/json_fields.h"

#include <boost/json/array.hpp>

#include <charconv>
#include <cmath>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace token_costs_local {

// Up to this value a double holds every whole number exactly; beyond it neighbouring counts can
// collapse into one.
constexpr double kLargestSafeInteger = 9'007'199'254'740'991.0;
constexpr std::string_view kReportedNote =
    "Provider-reported request cost; account credits, tax, and other charges may differ.";
constexpr std::string_view kEstimateNote =
    "Estimate at the discovered default provider rates; routing, conditional pricing, credits, taxes, and account "
    "charges may differ. Not an invoice.";

/// Official for pricing: kind "openrouter", not local, the base in use.
bool official_for_pricing(const Provider& provider) {
  if (provider.kind != "openrouter" || provider.mode == "local") return false;
  // Only the local view is shortened, so a base written with one or more trailing slashes still
  // matches and provider.url stays as it was.
  std::string_view url = provider.url;
  while (url.ends_with('/')) url.remove_suffix(1);
  return url == common::url::openrouter_api_base();
}

std::string api_address(std::string_view path) {
  std::string address(common::url::openrouter_api_base());
  address += path;
  return address;
}

/// A price: a number, or a trimmed text that reads whole as a decimal
/// floating-point number; finite and not negative (negative zero is zero).
std::optional<double> price_value(const bj::value* value) {
  // A missing member arrives here as a null pointer, which lets callers pass the result of
  // find_member straight in.
  if (value == nullptr) return std::nullopt;
  double number = 0;
  if (value->is_number()) {
    number = value->to_number<double>();
  } else if (value->is_string()) {
    // For example " +0.5 " is trimmed, loses its plus and gives 0.5, while "0.5 USD" is refused
    // because parsing stops before the end of the text.
    const std::string_view text = common::text::trim(value->get_string());
    std::string_view digits = text;
    // from_chars takes no leading "+".
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // An out-of-range text such as "1e999" is refused here through the error code, not turned into
    // infinity.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Words such as "inf" and "nan" are not decimal numbers.
    for (char c : digits) {
      if ((c >= 'a' && c <= 'z' && c != 'e') || (c >= 'A' && c <= 'Z' && c != 'E')) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return number == 0 ? 0.0 : number;
}

// Accepts JSON numbers only, not text, unlike price_value. 12.0 counts as 12, while 12.5, -1 and
// values above the exact range give nothing.
std::optional<double> token_count(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->to_number<double>();
  if (!std::isfinite(number) || number < 0 || number > kLargestSafeInteger || std::floor(number) != number) {
    return std::nullopt;
  }
  return number;
}

// The returned pointer points into value, so value must outlive it. A missing outer member gives
// null, which first_count passes over.
const bj::value* nested(const bj::value& value, std::string_view outer, std::string_view inner) {
  const bj::value* first = find_member(value, outer);
  return first != nullptr ? find_member(*first, inner) : nullptr;
}

// Takes the first usable count, not the first member present: with a null prompt_tokens and an
// input_tokens of 40 the result is 40. The order of the candidates is therefore their priority.
std::optional<double> first_count(std::initializer_list<const bj::value*> candidates) {
  for (const bj::value* candidate : candidates) {
    if (auto count = token_count(candidate)) return count;
  }
  return std::nullopt;
}

// An absent charge is free, and so are 0 and "0.00". A JSON null, another type or unreadable text
// is not, because the charge is then unknown.
bool charge_free(const bj::value* value) {
  if (value == nullptr) return true;
  if (!value->is_number() && !value->is_string()) return false;
  const auto price = price_value(value);
  return price && *price == 0;
}

// Gathers the parts of one amount so that both ways of pricing build the same JSON shape. The two
// views must refer to text that lives until monetary_object has copied it; the literals and
// constants used here do.
struct Monetary {
  double amount;
  bool estimated;
  std::string_view kind;
  bj::value source;
  bj::value as_of;
  bj::value snapshot;
  std::string_view note;
};

bj::object monetary_object(Monetary parts) {
  bj::object out;
  out.reserve(8);
  out.emplace("amountUsd", parts.amount);
  out.emplace("currency", "USD");
  out.emplace("estimated", parts.estimated);
  out.emplace("kind", parts.kind);
  out.emplace("source", std::move(parts.source));
  out.emplace("asOf", std::move(parts.as_of));
  out.emplace("pricingSnapshot", std::move(parts.snapshot));
  out.emplace("notes", bj::array{bj::value(parts.note)});
  return out;
}

}  // namespace token_costs_local

std::optional<bj::object> openrouter_model_pricing(const bj::value& entry, const Provider& provider) {
  using namespace token_costs_local;
  // Prices are recorded only for the official service, because another base or a local connection
  // may charge differently for the same model id.
  if (!official_for_pricing(provider)) return std::nullopt;
  const bj::value* id = find_member(entry, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const bj::value* prices = find_member(entry, "pricing");
  if (prices == nullptr) return std::nullopt;
  const auto input = price_value(find_member(*prices, "prompt"));
  const auto output = price_value(find_member(*prices, "completion"));
  // Both main rates are required. A price of 0 passes, since the test is whether the optional
  // holds a value and not whether the rate is nonzero.
  if (!input || !output) return std::nullopt;
  // Overrides make the price depend on conditions that a single rate per token cannot express, so
  // a non-empty list rules the model out.
  if (const bj::value* overrides = find_member(*prices, "overrides");
      overrides != nullptr && overrides->is_array() && !overrides->get_array().empty()) {
    return std::nullopt;
  }
  // The estimate multiplies token counts only and would silently leave these charges out. A
  // request price of "0" passes; "0.01" drops the whole snapshot.
  for (std::string_view charge : {"request", "image", "web_search", "internal_reasoning"}) {
    if (!charge_free(find_member(*prices, charge))) return std::nullopt;
  }
  // Null records that the list gave no cache price. A cache price that is present but unreadable
  // drops the snapshot instead, so null is not used to hide a bad value.
  bj::value cache_read = nullptr;
  bj::value cache_write = nullptr;
  if (const bj::value* read = find_member(*prices, "input_cache_read")) {
    const auto rate = price_value(read);
    if (!rate) return std::nullopt;
    cache_read = *rate;
  }
  if (const bj::value* write = find_member(*prices, "input_cache_write")) {
    const auto rate = price_value(write);
    if (!rate) return std::nullopt;
    cache_write = *rate;
  }
  bj::object rates;
  rates.reserve(4);
  rates.emplace("input", *input);
  rates.emplace("output", *output);
  rates.emplace("cacheRead", cache_read);
  rates.emplace("cacheWrite", cache_write);
  bj::object snapshot;
  snapshot.reserve(10);
  snapshot.emplace("schema", 1);
  snapshot.emplace("providerKind", "openrouter");
  snapshot.emplace("modelId", id->get_string());
  snapshot.emplace("currency", "USD");
  snapshot.emplace("unit", "token");
  snapshot.emplace("source", api_address("/models"));
  snapshot.emplace("documentation", kOpenRouterModelsDocumentation);
  // price_token_usage requires this to parse as a time and hands it on as the asOf of an estimate.
  snapshot.emplace("retrievedAt", common::text::now_rfc3339());
  snapshot.emplace("rates", std::move(rates));
  snapshot.emplace("basis", "default-model-rate");
  return snapshot;
}

bj::value price_token_usage(const Provider& provider, const ModelInfo& model, const bj::value& usage, bool estimated) {
  using namespace token_costs_local;
  // The estimated argument says that the usage itself is a guess; an amount built on it would be a
  // guess on a guess, so nothing is given.
  if (!official_for_pricing(provider) || provider.protocol == "codex" || estimated) return nullptr;
  // A reported cost of 0 is a valid amount and ends here. A negative cost, or one given as text,
  // is ignored and the estimate is tried instead.
  if (const bj::value* cost = find_member(usage, "cost"); cost != nullptr && cost->is_number()) {
    const double amount = cost->to_number<double>();
    if (std::isfinite(amount) && amount >= 0) {
      return monetary_object({.amount = amount,
                              .estimated = false,
                              .kind = "provider-reported",
                              .source = bj::value(api_address("/chat/completions")),
                              .as_of = bj::value(common::text::now_rfc3339()),
                              .snapshot = nullptr,
                              .note = kReportedNote});
    }
  }
  const bj::value* snapshot_value = model.record.if_contains("pricing");
  if (snapshot_value == nullptr || !snapshot_value->is_object()) return nullptr;
  const bj::object& snapshot = snapshot_value->get_object();
  const bj::value* schema = snapshot.if_contains("schema");
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tested. A schema
  // of 1.0 is a double and does not match.
  const bool schema_one = schema != nullptr && ((schema->is_int64() && schema->get_int64() == 1) ||
                                                (schema->is_uint64() && schema->get_uint64() == 1));
  auto text_is = [&](std::string_view key, std::string_view expected) {
    const bj::value* found = snapshot.if_contains(key);
    return found != nullptr && found->is_string() && found->get_string() == expected;
  };
  const bj::value* retrieved = snapshot.if_contains("retrievedAt");
  // The snapshot is used only if it was made for this model id and in the currency, unit and
  // source that the formula below assumes.
  if (!schema_one || !text_is("providerKind", "openrouter") || !text_is("modelId", model.id) ||
      !text_is("currency", "USD") || !text_is("unit", "token") || !text_is("source", api_address("/models")) ||
      retrieved == nullptr || !retrieved->is_string() || !common::text::parse_rfc3339_ms(retrieved->get_string())) {
    return nullptr;
  }
  const auto prompt = first_count({find_member(usage, "prompt_tokens"), find_member(usage, "input_tokens")});
  const auto completion = first_count({find_member(usage, "completion_tokens"), find_member(usage, "output_tokens")});
  if (!prompt || !completion) return nullptr;
  const auto cache_read = first_count({nested(usage, "prompt_tokens_details", "cached_tokens"),
                                       nested(usage, "input_tokens_details", "cached_tokens"),
                                       find_member(usage, "cache_read_input_tokens")});
  const auto cache_write = first_count(
      {nested(usage, "prompt_tokens_details", "cache_write_tokens"), find_member(usage, "cache_creation_input_tokens")});
  const bj::value* rates = snapshot.if_contains("rates");
  if (rates == nullptr) return nullptr;
  const auto input_rate = price_value(find_member(*rates, "input"));
  const auto output_rate = price_value(find_member(*rates, "output"));
  if (!input_rate || !output_rate) return nullptr;
  const bj::value* read_rate_value = find_member(*rates, "cacheRead");
  const bj::value* write_rate_value = find_member(*rates, "cacheWrite");
  // With a cache rate known but no cache count, the split of the prompt is unknown, and charging
  // it all at the input rate could be wrong. A reported count of 0 is enough to go on.
  if (read_rate_value != nullptr && !read_rate_value->is_null() && !cache_read) return nullptr;
  if (write_rate_value != nullptr && !write_rate_value->is_null() && !cache_write) return nullptr;
  const double read_tokens = cache_read.value_or(0);
  const double write_tokens = cache_write.value_or(0);
  // Cache tokens are counted as part of the prompt. A prompt of 100 with 80 read and 30 written
  // would leave -10 tokens at the input rate, so it is refused.
  if (read_tokens + write_tokens > *prompt) return nullptr;
  const auto read_rate = price_value(read_rate_value);
  const auto write_rate = price_value(write_rate_value);
  // The opposite gap: tokens were cached but no rate is known for them. After this test a missing
  // rate can only meet a count of 0, so value_or(0) below adds nothing.
  if ((read_tokens > 0 && !read_rate) || (write_tokens > 0 && !write_rate)) return nullptr;
  // Example: 1000 prompt tokens with 200 read and 100 written leave 700. At 0.000002 that is
  // 0.0014; 50 completion tokens at 0.00001 bring 0.0019, reads at 0.0000002 bring 0.00194, and
  // writes at 0.0000025 bring 0.00219.
  const double a = ((*prompt - read_tokens) - write_tokens) * *input_rate;
  double b = *completion * *output_rate + a;
  b = b + read_tokens * read_rate.value_or(0);
  const double amount = b + write_tokens * write_rate.value_or(0);
  // Each rate is finite on its own, but a product or the sum can still overflow to infinity.
  if (!std::isfinite(amount)) return nullptr;
  // The source and time come from the snapshot, not from now, because the amount is only as
  // current as its rates. The snapshot goes along whole so the sum can be worked out again.
  return monetary_object({.amount = amount,
                          .estimated = true,
                          .kind = "token-rate-estimate",
                          .source = snapshot.at("source"),
                          .as_of = *retrieved,
                          .snapshot = snapshot,
                          .note = kEstimateNote});
}

}  // namespace brackmoor::providers
