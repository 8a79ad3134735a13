// Prices of official OpenRouter requests: the pricing snapshot of a listed
// model, and the monetary object of one request's usage (the cost the
// service reported, else an estimate from the snapshot). Nothing here fails;
// what cannot be priced gives nothing.
#pragma once

#include "providers/api/provider_turn.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kOpenRouterModelsDocumentation = "https://openrouter.ai/docs/guides/overview/models";

/// The pricing snapshot of one model of the OpenRouter model list, for an
/// official connection whose listed prices carry no conditions or extra
/// charges.
std::optional<boost::json::object> openrouter_model_pricing(const boost::json::value& entry, const Provider& provider);

/// The monetary object of a request's usage, or null.
boost::json::value price_token_usage(const Provider& provider, const ModelInfo& model, const boost::json::value& usage,
                                     bool estimated);

}  // namespace brackmoor::providers
