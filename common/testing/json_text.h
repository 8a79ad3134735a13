// JSON texts that tests write.
#pragma once

#include "common/json/json.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace brackmoor::common::testing {

/// A JSON text the test wrote, parsed by the engine's strict parser; a text
/// that does not parse is a fault of the test and throws.
inline boost::json::value parse(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) throw std::runtime_error("test JSON does not parse: " + std::string(text));
  return std::move(*parsed);
}

}  // namespace brackmoor::common::testing
