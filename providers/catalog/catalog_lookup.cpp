/*
 * Finds the catalogue entry for a provider's model by trying a fixed series of look-ups and
 * returning the first hit. lookup_catalog_entry starts with the directory key, then tries the
 * vendor with the id as given, and for local providers goes on to two ollama vendors and a scan of
 * the open-weights entries. An empty pointer means that nothing fitted. The order matters, because
 * a later step can find a different entry for the same id.
 */
#include "providers/catalog/catalog_lookup.h"

#include "common/text/text.h"

#include <optional>

namespace brackmoor::providers {

namespace bj = boost::json;

namespace catalog_lookup_local {

// "openrouter" keeps the id untouched, so a/b gives openrouter/a/b. For "devin" the id itself
// names the vendor: x-ai/m gives xai/ plus the normalized m, and an id without a slash falls
// through to the general rule with devin as the vendor.
std::string directory_key(const Provider& provider, std::string_view model_id) {
  if (provider.kind == "openrouter") return "openrouter/" + std::string(model_id);
  if (provider.kind == "devin") {
    if (const std::size_t slash = model_id.find('/'); slash != std::string_view::npos) {
      std::string vendor(model_id.substr(0, slash));
      if (vendor == "x-ai") vendor = "xai";
      return vendor + "/" + normalize_model_key(model_id.substr(slash + 1));
    }
  }
  return catalog_vendor_key(provider.kind) + "/" + normalize_model_key(strip_long_context_suffix(model_id));
}

std::string_view text_or_empty(const bj::value* value) {
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Matches the whole id or the part after its last slash, ignoring case, so a local M:latest finds
// v/m. The loop goes on after a hit because a second match with a different "context" makes the
// answer ambiguous, and then nothing is returned. A missing context compares as null.
SharedEntry open_weights_scan(const InstalledModelCatalog& catalog, std::string_view model_id) {
  std::string_view base = model_id;
  if (base.ends_with(":latest")) base.remove_suffix(7);
  // Lower-cased once the first open-weights entry is met: most catalogues
  // leave most local models without one.
  std::optional<std::string> lowered;
  SharedEntry remembered;
  for (const SharedEntry& entry : catalog.entries()) {
    const bj::object* object = entry->if_object();
    if (object == nullptr) continue;
    const bj::value* open = object->if_contains("openWeights");
    if (open == nullptr || !open->is_bool() || !open->get_bool()) continue;
    if (!lowered) lowered = common::text::to_lower(base);
    const std::string& wanted = *lowered;
    const std::string_view id = text_or_empty(object->if_contains("id"));
    const std::size_t slash = id.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? id : id.substr(slash + 1);
    if (common::text::to_lower(id) != wanted && common::text::to_lower(last) != wanted) continue;
    if (remembered) {
      const bj::value* before = remembered->get_object().if_contains("context");
      const bj::value* now = object->if_contains("context");
      const bj::value null_value;
      if ((before != nullptr ? *before : null_value) != (now != nullptr ? *now : null_value)) return nullptr;
    }
    remembered = entry;
  }
  if (!remembered) return nullptr;
  return std::make_shared<const bj::value>(*remembered);
}

}  // namespace catalog_lookup_local

std::string catalog_vendor_key(std::string_view kind) {
  if (kind == "claude-code") return "anthropic";
  if (kind == "codex") return "openai";
  if (kind == "grok") return "xai";
  return std::string(kind);
}

std::string strip_long_context_suffix(std::string_view id) {
  // The size check comes first because the subtraction would wrap around on a shorter id and make
  // substr throw. Case is ignored, so m[1M] gives m.
  if (id.size() >= 4 && common::text::ascii_iequals(id.substr(id.size() - 4), "[1m]")) id.remove_suffix(4);
  return std::string(id);
}

SharedEntry lookup_catalog_entry(const InstalledModelCatalog& catalog, const Provider& provider,
                                 std::string_view model_id) {
  using namespace catalog_lookup_local;
  // An empty directory finds nothing.
  if (SharedEntry found = catalog.directory_entry(directory_key(provider, model_id))) return found;
  // One key text, its vendor part replaced for each look-up.
  std::string key;
  // The id goes in as given, neither normalized nor stripped, so one that ends in [1m] keeps that
  // ending in the key.
  const auto keyed = [&](std::string_view vendor) {
    key.assign(vendor);
    key += '/';
    key += model_id;
    return catalog.keyed_entry(key);
  };
  if (SharedEntry found = keyed(catalog_vendor_key(provider.kind))) return found;
  // The remaining look-ups ignore the provider's kind, so they are kept to local providers; for
  // other modes the search ends here.
  if (provider.mode != "local") return nullptr;
  if (SharedEntry found = keyed("ollama")) return found;
  if (SharedEntry found = keyed("ollama-cloud")) return found;
  return open_weights_scan(catalog, model_id);
}

}  // namespace brackmoor::providers
