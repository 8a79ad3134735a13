/*
 * Searches offered tool definitions by name, skipping entries that are no object or lack a string
 * name; the pointer returned refers into the caller's array.
 */
#include "app-core/core/turn_view.h"

namespace brackmoor::core {

const boost::json::value* offered_definition(const boost::json::array& tools, std::string_view name) {
  for (const boost::json::value& tool : tools) {
    const boost::json::object* object = tool.if_object();
    if (!object) continue;
    const boost::json::value* tool_name = object->if_contains("name");
    if (tool_name && tool_name->is_string() && tool_name->get_string() == name) return &tool;
  }
  return nullptr;
}

}  // namespace brackmoor::core
