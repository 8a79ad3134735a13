// Tool lists and message builders the protocol's tests share.
#pragma once

#include "common/testing/json_text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string_view>

namespace brackmoor::providers::testing {

/// list_files (path optional), read_file (path required, nothing else),
/// run_command (command required) and git_status (no parameters).
inline boost::json::array offered_tools() {
  return common::testing::parse(R"([
    {"name": "list_files", "description": "List files", "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}},
    {"name": "read_file", "description": "Read a file", "parameters": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"], "additionalProperties": false}},
    {"name": "run_command", "description": "Run a command", "parameters": {"type": "object", "properties": {"command": {"type": "string"}}, "required": ["command"]}},
    {"name": "git_status", "description": "Git status", "parameters": {"type": "object", "properties": {}}}
  ])").as_array();
}

/// The offered tools without list_files.
inline boost::json::array tools_without_list_files() {
  boost::json::array tools = offered_tools();
  tools.erase(tools.begin());
  return tools;
}

/// A JSON array text the test wrote.
inline boost::json::array json_array(std::string_view text) { return common::testing::parse(text).as_array(); }

}  // namespace brackmoor::providers::testing
