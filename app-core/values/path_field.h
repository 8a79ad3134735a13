// Copying the "path" member out of a JSON value.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>

namespace brackmoor::core {

/// A copy of the "path" member of `value`, whatever its type (null
/// included); nothing when `value` is not an object or has no such member.
std::optional<boost::json::value> clone_path_field(const boost::json::value& value);

}  // namespace brackmoor::core
