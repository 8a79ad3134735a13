/*
 * Builds a failure from a kind and a message, leaving the other members at their defaults.
 */
#include "providers/native/provider_error.h"

#include <utility>

namespace brackmoor::providers {

ProviderError new_provider_error(std::uint8_t kind, std::string message) {
  ProviderError error;
  error.kind = kind;
  error.message = std::move(message);
  return error;
}

}  // namespace brackmoor::providers
