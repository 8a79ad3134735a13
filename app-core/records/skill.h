// A skill kept in the workspace: instructions the assistant can follow.
#pragma once

#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace brackmoor::core {

namespace bj = boost::json;

struct Skill {
  std::string id;           ///< "id"
  std::string name;         ///< "name"
  std::string description;  ///< "description"
  std::string content;      ///< "content": the skill's Markdown text
  bool builtin = false;     ///< "builtin": shipped with the application
  bool enabled = true;      ///< "enabled"
  /// Members the record does not name, in stored order.
  bj::object extra;
  friend bool operator==(const Skill&, const Skill&) = default;
};

/// Every field always, then the extra members.
bj::object skill_to_value(const Skill& skill);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_skill_fields(Fields& out, const Skill& skill);
/// Reads a skill; "id" is required.
common::json::RecordResult<Skill> skill_from_value(const bj::value& value, const common::json::RecordPath& path = {});
common::json::RecordResult<Skill> skill_from_value(bj::value&& value, const common::json::RecordPath& path = {});

}  // namespace brackmoor::core
