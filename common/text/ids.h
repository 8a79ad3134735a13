// New identifiers.
#pragma once

#include <string>

namespace brackmoor::common::text {

/// A random version-4 UUID in lower-case text, from the system's secure random source.
std::string new_uuid_v4();

}  // namespace brackmoor::common::text
