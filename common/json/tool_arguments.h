// Checking tool arguments and tool decisions against the small subset of JSON
// Schema that tool definitions use. A check stops at the first violation and
// names the offending place by a path built from the caller's label, member
// names and element indexes ("arguments.files[2]").
#pragma once

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::json {

/// The deepest nesting below the checked value that is still looked at.
inline constexpr std::size_t kMaxToolArgumentDepth = 64;

/// True when `value` is of the JSON Schema type `type_name` ("null",
/// "boolean", "integer", "number", "string", "array", "object"); "integer"
/// takes any number without a fractional part, 3.0 included. Any other name
/// matches nothing.
bool type_matches(const boost::json::value& value, std::string_view type_name);

/// Checks `value`, named `path` in messages and nested `depth` levels below
/// the checked value, against `schema` (keywords "type", "enum", "required",
/// "properties", "additionalProperties", "items", "minItems", "maxItems",
/// "minLength", "maxLength", "minimum" and "maximum"; others are ignored).
/// Nothing when the value conforms, else the one sentence that names the
/// first violation.
std::optional<std::string> validate_tool_arguments(const boost::json::value& value,
                                                   const boost::json::value& schema, std::string_view path,
                                                   std::size_t depth);

/// The check of a whole value: `validate_tool_arguments` at depth 0 with
/// `label` as the path. A missing schema is passed as null and refuses every
/// value.
std::optional<std::string> check_tool_arguments(const boost::json::value& value,
                                                const boost::json::value& schema, std::string_view label);

}  // namespace brackmoor::common::json
