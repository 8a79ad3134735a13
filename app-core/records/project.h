// A project: a folder the workspace works in, with its access level.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace brackmoor::core {

namespace bj = boost::json;

struct Project {
  std::string id;      ///< "id": referred to by a chat's projectId
  std::string name;    ///< "name": display name
  std::string path;    ///< "path": the project folder
  std::string access;  ///< "access": "ask", "workspace" or "full"; anything else counts as "read"
  /// Members the record does not name (such as "gitProviderId"), in stored order.
  bj::object extra;
  friend bool operator==(const Project&, const Project&) = default;
};

/// {"id", "name", "path", "access", then the extra members}.
bj::object project_to_value(const Project& project);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_project_fields(Fields& out, const Project& project);
/// Reads a project; "id" is required.
common::json::RecordResult<Project> project_from_value(const bj::value& value,
                                                       const common::json::RecordPath& path = {});
common::json::RecordResult<Project> project_from_value(bj::value&& value, const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
