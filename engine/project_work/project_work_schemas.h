// The definitions of the eleven project work tools, parsed once from the
// schema document the engine carries.
#pragma once

#include <boost/json/fwd.hpp>

namespace brackmoor::engine::project_work_unit {

/// The definitions in the document's order: "project_work_create_report",
/// "project_work_list", "project_work_get", "project_work_update", … .
const boost::json::array& project_work_tool_schemas();

}  // namespace brackmoor::engine::project_work_unit
