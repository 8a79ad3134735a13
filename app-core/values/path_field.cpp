/*
 * Looks up "path" by its exact name and returns a copy that stays valid after the source value is
 * gone.
 */
#include "app-core/values/path_field.h"

#include <boost/json/object.hpp>

namespace brackmoor::core {

std::optional<boost::json::value> clone_path_field(const boost::json::value& value) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  const boost::json::value* path = object->if_contains("path");
  if (path == nullptr) return std::nullopt;
  return *path;
}

}  // namespace brackmoor::core
