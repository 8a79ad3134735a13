// A Multi-Model worker assignment as the primary gives it: its checked
// arguments and the prompt the secondary worker receives.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::core {

/// The checked arguments of worker_assign.
struct WorkerAssignment {
  std::string title{};
  std::string instructions{};
  std::string context{};
  bool follow_up = false;
};

/// A text argument (null when missing), trimmed: "{label} is required." for
/// a required one that is missing or empty, "{label} must be text of at
/// most {max} characters." for one too long, blank when required, or not text.
Result<std::string> read_text_argument(const bj::value* value, std::string_view label, std::size_t max,
                                       bool required);

/// title (default "Implementation"), instructions, context and follow_up,
/// stopping at the first error.
Result<WorkerAssignment> read_assignment_arguments(const bj::object& args);

/// The worker's prompt: the fixed lines naming the primary (the record's
/// "model" via its "provider"), the assignment line and the instructions,
/// and the context when there is one.
std::string secondary_worker_prompt(const bj::value& primary, const WorkerAssignment& assignment,
                                    std::uint64_t number);

}  // namespace brackmoor::core
