// A review report with its current Action Items as a Markdown document for
// people, as the desktop's report export saves it.
#pragma once

#include "records/project_work/work_inputs.h"

#include <boost/json/object.hpp>

#include <string>
#include <string_view>

namespace brackmoor::records {

class ProjectWorkStore;

/// The document of a report with its items ({"report", "items"}); never
/// fails: a missing or odd value reads as empty.
std::string render_work_report_markdown(const boost::json::object& report_with_items);

/// Reads the report through get_work_report and renders it.
WorkResult<std::string> export_work_report_markdown(ProjectWorkStore& store, std::string_view project_id,
                                                    std::string_view reference);

}  // namespace brackmoor::records
