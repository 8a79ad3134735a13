// The catalogue as the model client reaches it.
#include "providers/catalog/model_catalog_store.h"
#include "providers/catalog/model_details.h"
#include "providers/catalog/token_costs.h"

namespace brackmoor::providers {

// Passes this catalogue along, so that the resolver can look up its entries for the model.
boost::json::object InstalledModelCatalog::resolve_model_details(const Provider& provider,
                                                                 const ModelInfo& model) const {
  return resolve_catalog_details(*this, provider, model);
}

// Of the request only the model is used. The usage and the estimated flag go through unchanged,
// and the catalogue itself takes no part in the price.
boost::json::value InstalledModelCatalog::price_usage(const Provider& provider, const ProviderTurnRequest& request,
                                                      const boost::json::value& usage, bool estimated) const {
  return price_token_usage(provider, request.model, usage, estimated);
}

}  // namespace brackmoor::providers
