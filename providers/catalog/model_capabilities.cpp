/*
 * Turns what a provider says about its models into uniform detail objects.
 * describe_discovered_model takes one listed entry, picks a usable id, looks up its catalogue
 * entry, settles efforts, limits, name and capabilities, and gathers them in one JSON object. That
 * object goes through model_info_from_json and then resolve_catalog_details, which yields the
 * result. Records of the Claude Code program need no such search: claude_model_json writes them
 * out and they join the same last two steps. The list functions stop at the first failure, so a
 * caller gets details for the full list or an error.
 */
#include "providers/catalog/model_capabilities.h"

#include "common/text/text.h"
#include "providers/api/json_fields.h"
#include "providers/catalog/catalog_lookup.h"
#include "providers/catalog/model_details.h"
#include "providers/catalog/model_readers.h"
#include "providers/catalog/token_costs.h"

// pcre2.h needs the code unit width before it is included; 8 selects the functions that read
// bytes, here UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <memory>

namespace brackmoor::providers {

namespace bj = boost::json;
using common::CoreError;

namespace model_capabilities_local {

// An id above this many bytes is refused, while a name above kNameLimit is cut.
constexpr std::size_t kIdByteLimit = 500;
constexpr std::size_t kNameLimit = 500;
constexpr std::uint32_t kMatchLimit = 100'000;

/// One compiled pattern; ids are outside input, so matching is bounded.
class Pattern {
 public:
  // A pattern that does not compile leaves code_ null, and found_in then answers false for any
  // text.
  explicit Pattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF, &error, &offset,
                          nullptr);
    context_ = pcre2_match_context_create(nullptr);
    // Without a context PCRE2 matches under its own default limit.
    if (context_ != nullptr) pcre2_set_match_limit(context_, kMatchLimit);
  }
  // Both free functions accept null, so a Pattern whose set-up failed halfway is released as well.
  ~Pattern() {
    pcre2_code_free(code_);
    pcre2_match_context_free(context_);
  }
  // A copy would free the same compiled code twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  bool found_in(std::string_view text) const {
    if (code_ == nullptr) return false;
    // The match data is made for each call, so a const Pattern holds no state that changes between
    // matches and threads can share it.
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (data == nullptr) return false;
    const int matched = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, context_);
    pcre2_match_data_free(data);
    // A negative result covers no match as well as errors such as malformed UTF-8 or the match
    // limit being reached, so a costly id counts as not found.
    return matched >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

// Matches "gpt-5", "gpt-5.1", "gpt-5-mini" and "o3-mini", but not "gpt-50" or "o2": the family
// name must end there or go on with a separator.
const Pattern& openai_family() {
  static const Pattern pattern("^(?:gpt-5(?:[.-]|$)|o[134](?:-|$))");
  return pattern;
}

// Not anchored, so text may stand before "claude-". "claude-opus-4-6" matches, "claude-opus-4-5"
// does not.
const Pattern& claude_adaptive() {
  static const Pattern pattern("claude-(opus|sonnet)-4-[6-9]");
  return pattern;
}

bool usable_id(const bj::value* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string_view text = value->get_string();
  // The length 3 is spelled out because the set begins with a NUL, at which a plain literal would
  // end.
  return !text.empty() && text.size() <= kIdByteLimit &&
         text.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

// A figure sent as text, such as "200000", does not count here, nor does zero.
bool usable_number(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return false;
  const double number = value->to_number<double>();
  return std::isfinite(number) && number > 0;
}

bool holds_text(const bj::value* array, std::string_view text) {
  if (array == nullptr || !array->is_array()) return false;
  for (const bj::value& element : array->get_array()) {
    if (element.is_string() && element.get_string() == text) return true;
  }
  return false;
}

void append_texts(bj::array& out, const bj::value* array) {
  if (array == nullptr || !array->is_array()) return;
  for (const bj::value& element : array->get_array()) {
    if (element.is_string()) out.push_back(element);
  }
}

const bj::value* entry_member(const SharedEntry& entry, std::string_view key) {
  return entry ? find_member(*entry, key) : nullptr;
}

bj::array family_list() { return bj::array{"low", "medium", "high"}; }

// Keeps the first of equal names and the order given: "high", "low", "high", "turbo" becomes
// "high", "low".
bj::array known_once(const bj::array& efforts) {
  bj::array out;
  for (const bj::value& effort : efforts) {
    if (!effort.is_string() || !is_known_effort(effort.get_string())) continue;
    bool seen = false;
    for (const bj::value& kept : out) seen = seen || kept == effort;
    if (!seen) out.push_back(effort);
  }
  return out;
}

}  // namespace model_capabilities_local

bool is_known_effort(std::string_view name) {
  for (std::string_view known : {"none", "low", "minimal", "medium", "high", "xhigh", "max", "ultra"}) {
    if (name == known) return true;
  }
  return false;
}

common::Result<bj::object> describe_discovered_model(const InstalledModelCatalog& catalog, const Provider& provider,
                                                     const bj::value& entry) {
  using namespace model_capabilities_local;
  const bj::value* id_value = nullptr;
  // The first usable value wins, so an entry whose "id" is empty or too long can still be known by
  // its "model" or "name".
  for (std::string_view key : {"id", "model", "name"}) {
    if (const bj::value* candidate = find_member(entry, key); usable_id(candidate)) {
      id_value = candidate;
      break;
    }
  }
  if (id_value == nullptr) return std::unexpected(CoreError::invalid(std::string(kInvalidModelIdText)));
  const std::string id(id_value->get_string());
  // May be null; entry_member then finds nothing and the provider's own figures stand alone.
  const SharedEntry known = lookup_catalog_entry(catalog, provider, id);

  bj::array efforts;
  // An array here settles the matter even when it yields no effort: "supported_efforts" is read
  // only if this member is absent or not an array.
  if (const bj::value* listed = find_member(entry, "supportedReasoningEfforts"); listed != nullptr && listed->is_array()) {
    for (const bj::value& element : listed->get_array()) {
      if (const bj::value* effort = find_member(element, "reasoningEffort"); effort != nullptr && effort->is_string()) {
        efforts.push_back(*effort);
      }
    }
  } else {
    append_texts(efforts, find_member(entry, "supported_efforts"));
  }
  std::string source;
  if (!efforts.empty()) {
    source = "Reported by provider";
  } else if (const bj::value* documented = entry_member(known, "efforts");
             (provider.protocol == "responses" || provider.protocol == "anthropic") && documented != nullptr &&
             documented->is_array()) {
    append_texts(efforts, documented);
    source = "Official model documentation";
  }
  const bj::value* reasoning = find_member(entry, "reasoning");
  const bj::value* reasoning_efforts = reasoning != nullptr ? find_member(*reasoning, "supported_efforts") : nullptr;
  // Adds to the efforts gathered so far instead of replacing them, and known_once drops the
  // repeats later. With "low" already reported and no list under "reasoning", the four defaults
  // give "low", "none", "medium", "high".
  if (provider.kind == "openrouter" && holds_text(find_member(entry, "supported_parameters"), "reasoning")) {
    bj::array offered;
    append_texts(offered, reasoning_efforts);
    if (offered.empty()) offered = bj::array{"none", "low", "medium", "high"};
    for (bj::value& effort : offered) efforts.push_back(std::move(effort));
    source = "OpenRouter reasoning capability";
  }
  // The id's family is the last resort, tried when neither the provider nor the documentation
  // named an effort.
  if (efforts.empty()) {
    if (provider.protocol == "responses" && openai_family().found_in(id)) {
      efforts = family_list();
      source = "OpenAI model family";
    } else if (provider.protocol == "anthropic" && claude_adaptive().found_in(id)) {
      efforts = family_list();
      source = "Claude adaptive thinking";
    }
  }
  // For this kind only reasoning.supported_efforts counts. Clearing drops whatever the steps above
  // found, the family list included, so this block must come after them.
  if (provider.kind == "zeredazad") {
    efforts.clear();
    append_texts(efforts, reasoning_efforts);
    source = efforts.empty() ? "" : "Reported by Zeredazad";
  }
  // Runs after the last source, so unknown names and repeats are dropped whichever branch supplied
  // them.
  efforts = known_once(efforts);

  bj::value context = nullptr;
  // The first positive number wins; with none, the context stays null.
  for (std::string_view key : {"context_length", "contextWindow", "max_input_tokens"}) {
    if (const bj::value* candidate = find_member(entry, key); usable_number(candidate)) {
      context = *candidate;
      break;
    }
  }
  // A view into id or entry, both of which outlive its use below. The id serves when no name is
  // given.
  std::string_view name = id;
  for (std::string_view key : {"displayName", "display_name", "name"}) {
    if (const bj::value* candidate = find_member(entry, key);
        candidate != nullptr && candidate->is_string() && !candidate->get_string().empty()) {
      name = candidate->get_string();
      break;
    }
  }
  bj::value default_effort = "";
  // In order of preference: the entry's reasoning block, its own default, then the catalogue's. An
  // empty text also ends the search.
  const bj::value* defaults[] = {reasoning != nullptr ? find_member(*reasoning, "default_effort") : nullptr,
                                 find_member(entry, "defaultReasoningEffort"), entry_member(known, "defaultEffort")};
  for (const bj::value* candidate : defaults) {
    if (candidate != nullptr && candidate->is_string()) {
      default_effort = *candidate;
      break;
    }
  }
  const bj::value* top = find_member(entry, "top_provider");
  const bj::value* output = top != nullptr ? find_member(*top, "max_completion_tokens") : nullptr;
  const bj::value* parameters = find_member(entry, "supported_parameters");
  // A provider that lists no parameters is taken to support tools; one that lists them must name
  // "tools".
  const bool tools = parameters != nullptr && parameters->is_array() ? holds_text(parameters, "tools") : true;

  bj::object facts;
  // Ten facts are written for every model and up to three more on conditions.
  facts.reserve(13);
  facts.emplace("id", id);
  facts.emplace("name", common::text::truncate_scalars(name, kNameLimit));
  facts.emplace("modelContextWindow", context);
  facts.emplace("modelCapacitySource", "Reported by provider");
  facts.emplace("contextWindow", context);
  facts.emplace("efforts", std::move(efforts));
  facts.emplace("effortSource", source);
  facts.emplace("defaultEffort", std::move(default_effort));
  // usable_number also refuses null, so output is dereferenced only when it is there.
  facts.emplace("maxOutputTokens", usable_number(output) ? *output : bj::value(nullptr));
  facts.emplace("tools", tools);
  if (provider.kind == "zeredazad") facts.emplace("structuredOutputs", holds_text(parameters, "response_format"));
  const bj::value* modalities = find_member(entry, "inputModalities");
  if (modalities == nullptr || !modalities->is_array()) {
    const bj::value* architecture = find_member(entry, "architecture");
    modalities = architecture != nullptr ? find_member(*architecture, "input_modalities") : nullptr;
  }
  // Without a list of modalities the fact is left out, which is not the same as a false.
  if (modalities != nullptr && modalities->is_array()) facts.emplace("vision", holds_text(modalities, "image"));
  if (auto pricing = openrouter_model_pricing(entry, provider)) facts.emplace("pricing", std::move(*pricing));

  // The facts pass through the reader of stored records, so a discovered model takes the same form
  // as a saved one. A refusal is reported as a storage error.
  auto record = model_info_from_json(bj::value(std::move(facts)));
  if (!record) return std::unexpected(CoreError::storage(std::move(record.error())));
  return resolve_catalog_details(catalog, provider, model_of_record(std::move(*record)));
}

common::Result<std::vector<bj::object>> describe_discovered_models(const bj::array& entries,
                                                                   const InstalledModelCatalog& catalog,
                                                                   const Provider& provider) {
  std::vector<bj::object> out;
  out.reserve(entries.size());
  for (const bj::value& entry : entries) {
    auto described = describe_discovered_model(catalog, provider, entry);
    // One bad entry fails the whole list; the details made so far are dropped.
    if (!described) return std::unexpected(std::move(described.error()));
    out.push_back(std::move(*described));
  }
  return out;
}

bj::object claude_model_json(const ClaudeModel& model) {
  bj::array efforts;
  for (const std::string& effort : model.efforts) efforts.emplace_back(effort);
  bj::object out;
  out.reserve(11);
  out.emplace("id", model.id);
  out.emplace("wireId", model.wire_id);
  out.emplace("resolvedModel", model.resolved_model);
  out.emplace("name", model.name);
  out.emplace("description", model.description);
  out.emplace("efforts", std::move(efforts));
  out.emplace("tools", model.tools);
  out.emplace("vision", model.vision);
  // An absent number or version is written as null, so the object has the same eleven keys for
  // every model.
  out.emplace("contextWindow", model.context_window ? bj::value(*model.context_window) : bj::value(nullptr));
  out.emplace("cliVersion", model.cli_version ? bj::value(*model.cli_version) : bj::value(nullptr));
  out.emplace("nativeCapabilities", model.native_capabilities);
  return out;
}

common::Result<std::vector<bj::object>> describe_claude_models(const std::vector<ClaudeModel>& records,
                                                               const InstalledModelCatalog& catalog,
                                                               const Provider& provider) {
  std::vector<bj::object> out;
  out.reserve(records.size());
  for (const ClaudeModel& model : records) {
    // The efforts go in as the program reported them, without the known_once filter used for
    // discovered models.
    auto record = model_info_from_json(claude_model_json(model));
    if (!record) return std::unexpected(CoreError::storage(std::move(record.error())));
    out.push_back(resolve_catalog_details(catalog, provider, model_of_record(std::move(*record))));
  }
  return out;
}

}  // namespace brackmoor::providers
