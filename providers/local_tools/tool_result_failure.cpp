/*
 * Finds the failure in a "tool" message by parsing its content as JSON and testing the cases in
 * order: an "error" string, a failed status or nonzero code, then the outer value's "error". The
 * result may be the parsed value itself or an object nested under its "output". Earlier cases win,
 * so an "error" string hides an exit code.
 */
#include "providers/local_tools/tool_result_failure.h"

#include "common/json/json.h"
#include "common/text/text.h"
#include "providers/local_tools/message_fields.h"

#include <boost/json/value.hpp>

#include <string_view>

namespace brackmoor::providers {
namespace tool_result_failure {

// "Command failed (exit {0}). {1}"
constexpr std::string_view kCommandFailedStart = "Command failed (exit ";
constexpr std::string_view kCommandFailedMiddle = "). ";
constexpr std::string_view kUnknownExitCode = "unknown";
constexpr std::size_t kQuotedOutputScalars = 1600;

// Boost.JSON stores a number in one of three kinds, so each is tried; a missing or non-numeric
// code counts as no failure.
bool nonzero_number(const boost::json::value* value) {
  if (value == nullptr) return false;
  if (const std::int64_t* i = value->if_int64()) return *i != 0;
  if (const std::uint64_t* u = value->if_uint64()) return *u != 0;
  if (const double* d = value->if_double()) return *d != 0.0;
  return false;
}

}  // namespace tool_result_failure

std::string tool_result_failure_text(const boost::json::value& message) {
  namespace trf = tool_result_failure;
  if (!has_role(message, "tool")) return {};
  auto parsed = common::json::parse(member_text(message, "content"));
  if (!parsed) return {};

  const boost::json::value* output = find_member(*parsed, "output");
  // A string "output" is the command's own text, so {"output": "boom", "code": 2} is its own
  // target and gives "Command failed (exit 2). boom".
  const boost::json::value& target = output != nullptr && output->is_object() ? *output : *parsed;
  if (member_or_null(target, "error").is_string()) return std::string(member_text(target, "error"));

  const boost::json::value* code = find_member(target, "code");
  if (member_text(target, "status") == "failed" || trf::nonzero_number(code)) {
    std::string out(trf::kCommandFailedStart);
    if (code != nullptr) {
      common::json::write(out, *code);
    } else {
      out += trf::kUnknownExitCode;
    }
    out += trf::kCommandFailedMiddle;
    out += common::text::truncate_scalars(member_text(target, "output"), trf::kQuotedOutputScalars);
    return out;
  }
  // Matters when the target was the nested object: an "error" beside "output" is still reported.
  return std::string(member_text(*parsed, "error"));
}

}  // namespace brackmoor::providers
