// The settings added to a built body in the keys of its wire style: the
// structured-output format and the output-token limit.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>

namespace brackmoor::providers {

struct ProviderEndpoint;
struct RequestModelSettings;

/// Adds the structured-output format (when `response_schema` is present and
/// truthy and the style and provider kind take one), then the output-token
/// limit (0 for none; a zeredazad provider's own ceiling caps it or stands in
/// for it). Does nothing to a body that is not an object.
void apply_output_settings(const ProviderEndpoint& endpoint, const RequestModelSettings& settings,
                           boost::json::value& body, std::uint64_t output_limit,
                           const boost::json::value* response_schema);

}  // namespace brackmoor::providers
