// Which directory or catalogue entry describes one model of one provider:
// provider kinds map to vendor keys, names are normalised, and local
// runtimes fall back to the catalogue's open-weights models.
#pragma once

#include "providers/catalog/model_catalog_store.h"

#include <string>
#include <string_view>

namespace brackmoor::providers {

/// "anthropic" for "claude-code", "openai" for "codex", "xai" for "grok",
/// else the kind itself.
std::string catalog_vendor_key(std::string_view kind);

/// `id` without a final "[1m]" (ASCII case ignored).
std::string strip_long_context_suffix(std::string_view id);

/// The entry for `model_id`: the directory first, then the catalogue, then
/// for local providers the Ollama keys and the open-weights scan. Null when
/// none describes it.
SharedEntry lookup_catalog_entry(const InstalledModelCatalog& catalog, const Provider& provider,
                                 std::string_view model_id);

}  // namespace brackmoor::providers
