// Reading the values of the settings operations: the roles of Multi-Model
// Mode, JSON flags and integers, the run-state checks of the settings
// groups and the entry of an attached file in a model's context.
#pragma once

#include "app-core/mutate_base/shared_checks.h"
#include "app-core/records/multi_model.h"
#include "app-core/records/selection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackmoor::core {


/// A number written without fraction or exponent that fits a signed 64-bit integer.
std::optional<std::int64_t> json_integer(const bj::value& value);
/// `json_integer` of the value when it lies within [low, high].
std::optional<std::int64_t> json_integer_between(const bj::value& value, std::int64_t low, std::int64_t high);


/// The text under which one attached file is placed in a model's context.
std::string attached_file_entry(const bj::value& attachment);

}  // namespace brackmoor::core
