/*
 * Merges a catalogue entry into a model's own record and decides which context window the model is
 * shown with. The record goes through resolved_details: its capacity members are set aside, the
 * entry is looked up and merged, a winning window is chosen by precedence, and the window is then
 * written with texts naming its source. Ollama takes a separate last step, in which the provider's
 * runtime settings can change the result. The order matters, because later steps read members that
 * earlier ones have overwritten in the same object. The catalogue is only read.
 */
#include "providers/catalog/model_details.h"

#include "common/text/provider_protocol.h"
#include "common/text/text.h"
#include "common/url/openrouter_base.h"
#include "providers/catalog/catalog_lookup.h"
#include "providers/catalog/model_readers.h"

#include <cmath>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace model_details_local {

// Serves twice: as the Ollama window when no limit or setting is known, and as the value a
// configured number must differ from to count as a manual choice.
constexpr double kOllamaDefaultContext = 32768;

// Takes a pointer so that if_contains can be passed straight in. A missing member, a text such as
// "8192", zero, a negative and a non-finite number all count as no limit.
bool positive(const bj::value* value) {
  if (value == nullptr || !value->is_number()) return false;
  const double number = value->to_number<double>();
  return std::isfinite(number) && number > 0;
}

// Call only after positive() has accepted the value, since to_number throws on anything that is
// not a number.
double number_of(const bj::value& value) { return value.to_number<double>(); }

const bj::value* member(const bj::object& object, std::string_view key) { return object.if_contains(key); }

// A missing member and an explicit null come out alike, so the target member exists either way.
bj::value copy_or_null(const bj::object& object, std::string_view key) {
  const bj::value* found = object.if_contains(key);
  return found != nullptr ? *found : bj::value(nullptr);
}

// The view points into the value, so it must not outlive it. An empty result does not tell a
// missing member from a non-text or an empty text.
std::string_view text_of(const bj::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

bool lower_equals_catalog(const bj::value* value) {
  return value != nullptr && value->is_string() && common::text::to_lower(value->get_string()) == "catalog";
}

// For claude-code the record may name the model that was really resolved, and the catalogue is
// searched for that one: resolvedModel first, then nativeResolvedModel. Only the type is checked,
// so an empty text is taken as well.
std::string lookup_id(const Provider& provider, std::string_view model_id, const bj::object& record) {
  if (provider.kind == "claude-code") {
    if (const bj::value* resolved = member(record, "resolvedModel"); resolved != nullptr && resolved->is_string()) {
      return std::string(resolved->get_string());
    }
    if (const bj::value* native = member(record, "nativeResolvedModel"); native != nullptr && native->is_string()) {
      return std::string(native->get_string());
    }
  }
  return std::string(model_id);
}

// Prices, catalogue limits and the capacity reference overwrite what the record had, while
// maxOutputTokens and vision only fill gaps. contextWindow is left alone here because the caller
// decides it by precedence.
void apply_entry(bj::object& result, const bj::object& entry, const InstalledModelCatalog& catalog,
                 const Provider& provider) {
  if (const bj::value* pricing = entry.if_contains("referencePricing")) {
    bj::value copy = *pricing;
    // Null prices become an object so that the ID and kind below have a place to go. Any other
    // non-object is passed on as it stands, without them.
    if (copy.is_null()) copy = bj::object();
    if (copy.is_object()) {
      // Provider "x-ai" with id "grok-4" gives "x-ai/grok-4".
      std::string model_id(text_of(entry.if_contains("provider")));
      model_id += '/';
      model_id += text_of(entry.if_contains("id"));
      copy.get_object().insert_or_assign("catalogModelId", std::move(model_id));
      const bool program = common::text::runs_provider_program(provider.protocol);
      copy.get_object().insert_or_assign("kind", program ? "reference-api" : "catalog-api");
    }
    result.insert_or_assign("referencePricing", std::move(copy));
  }
  result.insert_or_assign("catalogContext", copy_or_null(entry, "context"));
  result.insert_or_assign("catalogInput", copy_or_null(entry, "input"));
  result.insert_or_assign("catalogOutput", copy_or_null(entry, "output"));
  // An entry that names its own source, as directory entries do, keeps it; the others get the
  // source of the catalogue file.
  if (const bj::value* source = entry.if_contains("source")) {
    result.insert_or_assign("capacityReference", *source);
  } else {
    result.insert_or_assign("capacityReference", copy_or_null(catalog.status(), "source"));
  }
  // A zero or a text in the record counts as absent here and is replaced, with null if the entry
  // has no output limit either.
  if (!positive(result.if_contains("maxOutputTokens"))) result.insert_or_assign("maxOutputTokens", copy_or_null(entry, "output"));
  // An explicit false from the record stays; only a missing or null value is filled.
  const bj::value* vision = result.if_contains("vision");
  if (vision == nullptr || vision->is_null()) result.insert_or_assign("vision", copy_or_null(entry, "vision"));
}

}  // namespace model_details_local

bool is_official_openrouter(const Provider& provider) {
  if (provider.kind != "openrouter" || provider.mode != "cloud") return false;
  // Trimmed as a view, so the provider's own address is unchanged.
  std::string_view url = provider.url;
  while (url.ends_with('/')) url.remove_suffix(1);
  return url == common::url::openrouter_api_base();
}

namespace model_details_local {

/// The details made from `result`, the model's own record.
bj::object resolved_details(const InstalledModelCatalog& catalog, const Provider& provider, std::string_view model_id,
                            bj::object result) {
  // The record's own capacity members as they were before any is set below:
  // the rules read them so.
  bj::object original;
  for (std::string_view key : {"capacitySource", "modelCapacitySource", "modelContextWindow"}) {
    if (const bj::value* own = result.if_contains(key)) original.emplace(key, *own);
  }
  // Keeps the entry alive: the raw pointer taken from it is read until the end of the function.
  // The long-context suffix is stripped first, so "claude-x[1M]" is searched as "claude-x".
  const SharedEntry found =
      lookup_catalog_entry(catalog, provider, strip_long_context_suffix(lookup_id(provider, model_id, result)));
  const bj::object* entry = found ? found->if_object() : nullptr;
  if (entry != nullptr) apply_entry(result, *entry, catalog, provider);

  // This text is the one written below for Ollama, so it marks a contextWindow that came from a
  // runtime setting and not from the model. The dereference is reached only after the text
  // matched, which a missing member cannot do.
  const bool ollama_configured = text_of(original.if_contains("capacitySource")) == "Configured Ollama runtime" &&
                                 original.if_contains("capacitySource")->is_string();
  const bool ollama_or_claude = provider.protocol == "ollama" || provider.kind == "ollama" || provider.kind == "claude-code";
  // When this holds, the record's own windows do not go ahead of the entry's context. The label
  // "catalog" in either source member is enough, in any letter case.
  const bool trusted = is_official_openrouter(provider) || lower_equals_catalog(original.if_contains("capacitySource")) ||
                       lower_equals_catalog(original.if_contains("modelCapacitySource"));

  const bj::value* override_value = result.if_contains("contextOverride");
  const bool overridden = positive(override_value);
  const bj::value* winner = nullptr;
  // Precedence by example: an override of 64000 beats everything. Without one, an own
  // modelContextWindow of 200000 beats an entry's 128000, unless the record is labelled "catalog",
  // when 128000 wins. An Ollama contextWindow of 4096 loses to the entry's limit and is used only
  // when there is none and it was not a runtime setting.
  if (overridden) {
    winner = override_value;
  } else if (!trusted && positive(result.if_contains("modelContextWindow"))) {
    winner = result.if_contains("modelContextWindow");
  } else if (!trusted && !ollama_or_claude && positive(result.if_contains("contextWindow"))) {
    winner = result.if_contains("contextWindow");
  } else if (entry != nullptr && positive(entry->if_contains("context"))) {
    winner = entry->if_contains("context");
  } else if (!ollama_configured && positive(result.if_contains("contextWindow"))) {
    winner = result.if_contains("contextWindow");
  }
  // Copied before the next insert, because the winner may point into result, whose storage the
  // insert can move or overwrite.
  const bj::value winner_value = winner != nullptr ? *winner : bj::value(nullptr);
  result.insert_or_assign("modelContextWindow", winner_value);

  // Must read the copy set aside at the top: result already holds the winner under this key.
  const bool own_window = !trusted && positive(original.if_contains("modelContextWindow"));
  bj::value model_source;
  if (overridden) {
    model_source = "Manual override";
  } else if (!winner_value.is_null()) {
    if (own_window) {
      const std::string_view own = text_of(original.if_contains("modelCapacitySource"));
      model_source = own.empty() ? bj::value("Reported model maximum") : bj::value(own);
    } else {
      model_source = entry != nullptr ? "Model information catalog" : "Reported by provider";
    }
  } else {
    model_source = entry != nullptr ? "Model information catalog" : "Unknown model maximum";
  }
  result.insert_or_assign("modelCapacitySource", model_source);

  if (provider.kind == "ollama" || provider.protocol == "ollama") {
    const bj::value* runtime = provider.extra.if_contains("runtimeContext");
    // A plain flag beside the value: g++ 12 misreads an optional<double> here.
    const bool has_rc = positive(runtime);
    const double rc = has_rc ? number_of(*runtime) : kOllamaDefaultContext;
    std::string mode(text_of(provider.extra.if_contains("runtimeContextMode")));
    // With no mode given, a configured 8192 means "manual", while 32768 or no number means
    // "model".
    if (mode.empty()) mode = has_rc && rc != kOllamaDefaultContext ? "manual" : "model";
    std::optional<double> base;
    // The first positive one becomes the model's limit. catalogContext is reached only when no
    // window was decided above.
    for (std::string_view key : {"contextOverride", "modelContextWindow", "catalogContext"}) {
      if (positive(result.if_contains(key))) {
        base = number_of(result.at(key));
        break;
      }
    }
    double window = 0;
    // A manual 131072 over a limit of 8192 is cut to 8192, while a manual 4096 stays. In any other
    // mode the configured number is ignored and the limit itself is used.
    if (mode == "manual") {
      window = rc;
      if (base && *base < window) window = *base;
    } else {
      window = base.value_or(kOllamaDefaultContext);
    }
    result.insert_or_assign("runtimeContextMode", mode);
    result.insert_or_assign("runtimeContextWindow", window);
    result.insert_or_assign("contextWindow", window);
    result.insert_or_assign("capacitySource", "Configured Ollama runtime");
  } else {
    result.insert_or_assign("contextWindow", winner_value);
    bj::value capacity_source;
    if (overridden) {
      capacity_source = "Manual override";
    } else if (own_window) {
      capacity_source = model_source;
    } else if (entry != nullptr) {
      capacity_source = provider.kind == "claude-code" ? "Catalog for CLI-resolved model; runtime may differ"
                                                       : "Bundled catalog";
    } else if (const bj::value* own = original.if_contains("capacitySource")) {
      capacity_source = *own;
    } else {
      capacity_source = "Reported by provider";
    }
    result.insert_or_assign("capacitySource", std::move(capacity_source));
  }
  // Read after both branches have set the window. On the Ollama path it comes out true, since the
  // window there falls back to a positive default.
  result.insert_or_assign("capacityKnown", positive(result.if_contains("contextWindow")));
  return result;
}

}  // namespace model_details_local

bj::object resolve_catalog_details(const InstalledModelCatalog& catalog, const Provider& provider,
                                   const ModelInfo& model) {
  return model_details_local::resolved_details(catalog, provider, model.id, model.record);
}

// Only the record is moved from, so the view of model.id passed beside it stays valid.
bj::object resolve_catalog_details(const InstalledModelCatalog& catalog, const Provider& provider, ModelInfo&& model) {
  return model_details_local::resolved_details(catalog, provider, model.id, std::move(model.record));
}

// Fails where the merged details hold a member of the wrong type, such as a numeric name.
std::expected<bj::object, std::string> describe_model_info(const InstalledModelCatalog& catalog,
                                                           const Provider& provider, const ModelInfo& model) {
  return model_info_from_json(resolve_catalog_details(catalog, provider, model));
}

}  // namespace brackmoor::providers
