// The lenient readers of the board's tool and host arguments: a member that
// is missing or of another kind takes the reading's default, and the
// store's refusals become Storage errors.
#pragma once

#include "common/errors/core_error.h"
#include "records/project_work/work_inputs.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::project_work_unit::project_work_arguments {

/// The member's text; "" when missing or not a string.
std::string text(const boost::json::object& args, std::string_view key);
/// A non-negative JSON integer (up to 2^64 - 1); else `fallback`.
std::uint64_t count(const boost::json::object& args, std::string_view key, std::uint64_t fallback);
/// A JSON integer that fits 64 bits signed, negative ones included; none for
/// a fraction, an exponent, a larger number or another kind.
std::optional<std::int64_t> revision(const boost::json::object& args, std::string_view key);
/// A store answer as a call's: its refusal as a Storage error with its text.
common::Result<boost::json::value> from_store(records::WorkResult<boost::json::object> answer);

}  // namespace brackmoor::engine::project_work_unit::project_work_arguments
