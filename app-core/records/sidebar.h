// The front end's sidebar state.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

struct Sidebar {
  bool skills_expanded = true;                  ///< "skillsExpanded": the skills section is open
  bool projects_expanded = true;                ///< "projectsExpanded": the projects section is open
  std::vector<std::string> collapsed_projects;  ///< "collapsedProjects": ids of projects shown collapsed
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const Sidebar&, const Sidebar&) = default;
};

/// {"skillsExpanded", "projectsExpanded", "collapsedProjects", then the extra members}.
bj::object sidebar_to_value(const Sidebar& sidebar);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_sidebar_fields(Fields& out, const Sidebar& sidebar);
/// Reads a sidebar; every member has a default.
common::json::RecordResult<Sidebar> sidebar_from_value(const bj::value& value,
                                                       const common::json::RecordPath& path = {});
common::json::RecordResult<Sidebar> sidebar_from_value(bj::value&& value, const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
