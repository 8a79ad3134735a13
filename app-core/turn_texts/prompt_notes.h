// The fixed notes of a turn's instructions: how this system works (Git,
// memory, reports), the host the project tools run on, who the assistant
// and the user are, and the Multi-Model supervisor's note. Pure functions
// of the values turn preparation hands in; the texts are models' prompts
// and are used word for word.
#pragma once

#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

/// The base instruction text of a turn: the Git, host, assistant, memory and
/// reports notes, then the project, its working folder and the access with
/// the general working rules.
std::string build_base_instructions(const boost::json::value& host_environment, std::string_view assistant_name,
                                    std::string_view user_name, std::string_view project_name,
                                    std::string_view working_folder, std::string_view access);

/// The note on the host the project tools run on, from the host's
/// "os", "version", "architecture", "shell" and "tools".
std::string format_host_environment(const boost::json::value& host_environment);

/// Who the assistant is, the user's chosen name (unless empty or "You") and
/// the care note.
std::string format_assistant_note(std::string_view assistant_name, std::string_view user_name);

/// The Multi-Model note for the primary model: the secondary selection's
/// "model", "provider" and "effort", then the worker line.
std::string format_multi_model_note(const boost::json::value& secondary_selection, std::string_view worker_line);

/// The line on the chat's latest Multi-Model assignment among the job values.
std::string format_worker_line(const boost::json::array& jobs);

/// A copy of the value's member "path", or nothing when it has none.
std::optional<boost::json::value> json_path_field(const boost::json::value& value);

}  // namespace brackmoor::core
