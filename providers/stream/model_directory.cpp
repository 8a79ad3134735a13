/*
 * Builds endpoint descriptions through new_provider_endpoint; the public directory goes the same
 * way with all but its base address fixed.
 */
#include "providers/stream/model_directory.h"

#include <utility>

namespace brackmoor::providers {

ProviderEndpoint directory_endpoint(std::string id, std::string name, std::string kind, bool cloud,
                                    WireStyle wire_style, std::string base_address) {
  return new_provider_endpoint(std::move(id), std::move(name), std::move(kind), cloud, wire_style,
                               std::move(base_address));
}

ProviderEndpoint public_model_directory_endpoint(std::string base_address) {
  // The constants are string views, so each is copied into a string that can be moved onward.
  return directory_endpoint(std::string(kModelDirectoryId), std::string(kModelDirectoryName),
                            std::string(kModelDirectoryKind), true, WireStyle::Chat, std::move(base_address));
}

}  // namespace brackmoor::providers
