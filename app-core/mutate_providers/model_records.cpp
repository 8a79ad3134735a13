/*
 * Turns the JSON model entries of a provider submission into `ModelInfo` records. An entry fails
 * only on its id; a wrong type elsewhere ends as a default, a null, a missing key or a plain copy.
 * The id, name, efforts, window and tools go to fields of their own, and the remaining facts go
 * into `extra` under the keys they arrived with. The provider's kind and protocol decide which
 * optional keys are written, so both must be set before its models are read.
 */
#include "app-core/mutate_providers/model_records.h"

#include "app-core/mutate_base/helpers.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <array>

namespace brackmoor::core {

namespace {

constexpr std::array<std::string_view, 8> kKnownEfforts{"none", "low",   "minimal", "medium",
                                                        "high", "xhigh", "max",     "ultra"};
/// A pricing object is kept only while its written form is shorter than this.
constexpr std::size_t kPricingTextLimit = 4000;
constexpr std::size_t kDescriptionLimit = 1500;

// Boost.JSON keeps signed, unsigned and floating-point numbers apart, so all three are tried. A
// numeric text such as "8192" is not converted and gives none.
std::optional<double> positive_number(const bj::value& value) {
  double number = 0;
  if (value.is_int64()) {
    number = static_cast<double>(value.get_int64());
  } else if (value.is_uint64()) {
    number = static_cast<double>(value.get_uint64());
  } else if (value.is_double()) {
    number = value.get_double();
  } else {
    return std::nullopt;
  }
  // Written as a negated comparison so that NaN is refused too: `number <= 0` would be false for
  // it.
  if (!(number > 0)) return std::nullopt;
  return number;
}

bj::value string_or_empty(const bj::value& value) {
  return value.is_string() ? value : bj::value(bj::string());
}

// A floating-point 1.0 does not match; the schema number has to be stored as an integer.
bool is_schema_one(const bj::value& value) {
  return (value.is_int64() && value.get_int64() == 1) || (value.is_uint64() && value.get_uint64() == 1);
}

/// The pricing object when it is of the known schema and small enough.
std::optional<bj::value> accepted_pricing(const bj::value& pricing) {
  if (!pricing.is_object()) return std::nullopt;
  const bj::value* schema = pricing.get_object().if_contains("schema");
  if (!schema || !is_schema_one(*schema)) return std::nullopt;
  // The limit itself is excluded, so the bound handed to `measure` is 3999.
  if (!common::json::measure(pricing, kPricingTextLimit - 1)) return std::nullopt;
  return pricing;
}

// Unlike `positive_number`, this refuses 4096.0 stored as a double and leaves the value in its
// integer form for the caller to copy.
bool is_positive_integer(const bj::value& value) {
  return (value.is_int64() && value.get_int64() > 0) || (value.is_uint64() && value.get_uint64() > 0);
}

}  // namespace

bool is_known_effort(std::string_view effort) {
  for (const auto known : kKnownEfforts) {
    if (known == effort) return true;
  }
  return false;
}

common::Result<ModelInfo> model_from_json(const Provider& provider, const bj::value& entry) {
  // `if_object` gives null for an entry that is not an object, so a bare text or number fails in
  // the same way as an object without an id.
  const bj::object* fields = entry.if_object();
  auto id = required_text(fields ? fields->if_contains("id") : nullptr, "Model ID", 200);
  if (!id) return std::unexpected(id.error());

  ModelInfo model;
  model.id = std::move(*id);
  const bj::value& name = member_of(entry, "name");
  // Only a name that is not a string falls back to the id; an empty string stays as the name.
  model.name = name.is_string() ? std::string(name.get_string()) : model.id;
  if (const bj::array* efforts = member_of(entry, "efforts").if_array()) {
    for (const auto& effort : *efforts) {
      // Unknown names and non-strings are dropped without an error, and order is kept: ["high",
      // "turbo", 3, "low"] becomes high, low.
      if (effort.is_string() && is_known_effort(effort.get_string())) model.efforts.emplace_back(effort.get_string());
    }
  }
  model.context_window = positive_number(member_of(entry, "contextWindow"));
  const bj::value& tools = member_of(entry, "tools");
  // Tools count as supported unless the entry holds an explicit false or true.
  model.tools = tools.is_bool() ? tools.get_bool() : true;

  bj::object& settings = model.extra;
  const auto window = positive_number(member_of(entry, "modelContextWindow"));
  // The key is written even without a usable number. A whole number such as 200000 is stored as a
  // double here, because `positive_number` returns one.
  settings["modelContextWindow"] = window ? bj::value(*window) : bj::value(nullptr);
  settings["modelCapacitySource"] = string_or_empty(member_of(entry, "modelCapacitySource"));
  const bj::value& override_value = member_of(entry, "contextOverride");
  // False is turned into null, the same value `model_capacity` stores to clear an override. Other
  // values are copied unchanged.
  settings["contextOverride"] = override_value.is_bool() && !override_value.get_bool() ? bj::value(nullptr)
                                                                                       : override_value;
  if (auto pricing = accepted_pricing(member_of(entry, "pricing"))) settings["pricing"] = std::move(*pricing);
  settings["capacitySource"] = string_or_empty(member_of(entry, "capacitySource"));
  settings["effortSource"] = string_or_empty(member_of(entry, "effortSource"));
  settings["defaultEffort"] = string_or_empty(member_of(entry, "defaultEffort"));
  if (provider.known_kind() == ProviderKind::Zeredazad) {
    const bj::value& structured = member_of(entry, "structuredOutputs");
    settings["structuredOutputs"] = structured.is_bool() && structured.get_bool();
  }
  const bj::value& max_output = member_of(entry, "maxOutputTokens");
  settings["maxOutputTokens"] = is_positive_integer(max_output) ? max_output : bj::value(nullptr);
  const bj::value& description = member_of(entry, "description");
  settings["description"] =
      description.is_string() ? std::string(common::text::truncate_scalars(description.get_string(), kDescriptionLimit))
                              : std::string();
  if (provider.known_protocol() == ProviderProtocol::ClaudeNative) {
    const bj::value& resolved = member_of(entry, "resolvedModel");
    const bj::value& native_resolved = member_of(entry, "nativeResolvedModel");
    // The first string wins: the resolved name, then the native one, then the model's own id.
    settings["resolvedModel"] = resolved.is_string()          ? resolved
                                : native_resolved.is_string() ? native_resolved
                                                              : bj::value(model.id);
    const bj::value& wire_id = member_of(entry, "wireId");
    settings["wireId"] = wire_id.is_string() ? wire_id : bj::value(model.id);
    settings["cliVersion"] = string_or_empty(member_of(entry, "cliVersion"));
    settings["nativeCapabilities"] = member_of(entry, "nativeCapabilities");
  }
  // The key is left out for null, but an explicit false is stored.
  if (const bj::value& vision = member_of(entry, "vision"); !vision.is_null()) settings["vision"] = vision;
  return model;
}

// One bad entry discards the whole list, so a caller never gets part of it. Order matters, since
// the first model serves as the fallback in `repair_selection`.
common::Result<std::vector<ModelInfo>> models_from_json(const Provider& provider, const bj::array& entries) {
  std::vector<ModelInfo> models;
  models.reserve(entries.size());
  for (const auto& entry : entries) {
    auto model = model_from_json(provider, entry);
    if (!model) return std::unexpected(model.error());
    models.push_back(std::move(*model));
  }
  return models;
}

}  // namespace brackmoor::core
