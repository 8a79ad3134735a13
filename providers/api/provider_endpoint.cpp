/*
 * Fills an endpoint from moved arguments. The runtime context and its mode stay unset, so a caller
 * that has them must assign them to the returned record.
 */
#include "providers/api/provider_endpoint.h"

#include <utility>

namespace brackmoor::providers {

ProviderEndpoint new_provider_endpoint(std::string id, std::string name, std::string kind, bool cloud,
                                       WireStyle wire_style, std::string base_url) {
  ProviderEndpoint endpoint;
  endpoint.id = std::move(id);
  endpoint.name = std::move(name);
  endpoint.kind = std::move(kind);
  endpoint.base_url = std::move(base_url);
  endpoint.cloud = cloud;
  endpoint.wire_style = wire_style;
  return endpoint;
}

}  // namespace brackmoor::providers
