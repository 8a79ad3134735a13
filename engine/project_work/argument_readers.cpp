/*
 * Turns loosely typed JSON arguments into plain values with defaults, and store answers into call
 * results.
 */
#include "engine/project_work/argument_readers.h"

#include "common/json/json.h"

namespace brackmoor::engine::project_work_unit::project_work_arguments {

namespace bj = boost::json;

std::string text(const bj::object& args, std::string_view key) {
  return std::string(common::json::text_member(args, key));
}

std::uint64_t count(const bj::object& args, std::string_view key, std::uint64_t fallback) {
  const bj::value* value = args.if_contains(key);
  if (!value) return fallback;
  // Boost.JSON parses integers as int64 and uses uint64 just above that range, so both kinds are
  // read. With a fallback of 20, 5 gives 5, while -5 and 5.0 give 20.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return fallback;
}

std::optional<std::int64_t> revision(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  // An integer of 2^63 or more is held as uint64 and gives none.
  if (value && value->is_int64()) return value->get_int64();
  return std::nullopt;
}

common::Result<bj::value> from_store(records::WorkResult<bj::object> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return bj::value(std::move(*answer));
}

}  // namespace brackmoor::engine::project_work_unit::project_work_arguments
