// One model of a provider described with its catalogue entry: reference
// prices, catalogue limits, vision, and one decided context window with the
// texts that say where each value came from.
#pragma once

#include "providers/catalog/model_catalog_store.h"

#include <boost/json/object.hpp>

#include <expected>
#include <string>

namespace brackmoor::providers {

/// The official OpenRouter connection: kind "openrouter", mode "cloud" and
/// the API base in use as its address (trailing slashes aside).
bool is_official_openrouter(const Provider& provider);

/// The model's details over the catalogue (never fails).
boost::json::object resolve_catalog_details(const InstalledModelCatalog& catalog, const Provider& provider,
                                            const ModelInfo& model);
/// The same, made from the model's own record in place.
boost::json::object resolve_catalog_details(const InstalledModelCatalog& catalog, const Provider& provider,
                                            ModelInfo&& model);

/// The details read back as a model record (model_info_from_json).
std::expected<boost::json::object, std::string> describe_model_info(const InstalledModelCatalog& catalog,
                                                                    const Provider& provider, const ModelInfo& model);

}  // namespace brackmoor::providers
