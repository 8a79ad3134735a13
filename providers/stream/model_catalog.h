// What the model client asks of the model catalogue: a model's details and
// the price of one request's usage. The catalogue is plugged in here; without
// one (a null catalogue) a model is described by its own record and usage is
// not priced.
#pragma once

#include "providers/api/provider_turn.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::providers {

/// The model catalogue as usage reports and model details use it.
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;

  /// The model's own JSON form with the catalogue's capacity and pricing
  /// members added or replaced ("referencePricing", "contextWindow", ...).
  /// Never fails.
  virtual boost::json::object resolve_model_details(const Provider& provider, const ModelInfo& model) const = 0;
  /// The monetary description of one request's usage (pricing source, rates
  /// and cost). Never fails.
  virtual boost::json::value price_usage(const Provider& provider, const ProviderTurnRequest& request,
                                         const boost::json::value& usage, bool estimated) const = 0;
};

/// The catalogue's details of the model, or the model's own record when
/// there is no catalogue.
boost::json::object resolve_model_details(const ModelCatalog* catalog, const Provider& provider,
                                          const ModelInfo& model);
/// The catalogue's price of the usage, or null when there is no catalogue.
boost::json::value price_usage(const ModelCatalog* catalog, const Provider& provider,
                               const ProviderTurnRequest& request, const boost::json::value& usage, bool estimated);

}  // namespace brackmoor::providers
