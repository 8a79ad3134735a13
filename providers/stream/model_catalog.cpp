/*
 * Forwards both questions to the catalogue when one is given, and otherwise answers with a
 * fallback: the model's own record, or no price.
 */
#include "providers/stream/model_catalog.h"

namespace brackmoor::providers {

namespace {
namespace bj = boost::json;
}  // namespace

bj::object resolve_model_details(const ModelCatalog* catalog, const Provider& provider, const ModelInfo& model) {
  if (catalog != nullptr) return catalog->resolve_model_details(provider, model);
  return model.record;
}

bj::value price_usage(const ModelCatalog* catalog, const Provider& provider, const ProviderTurnRequest& request,
                      const bj::value& usage, bool estimated) {
  if (catalog != nullptr) return catalog->price_usage(provider, request, usage, estimated);
  // The nullptr converts to a JSON null value, which callers receive as unpriced usage.
  return nullptr;
}

}  // namespace brackmoor::providers
