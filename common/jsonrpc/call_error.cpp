/*
 * Takes replies apart: `read_outcome` turns a whole reply object into a result or a Remote
 * failure, and the two accessors then pick fields out of that failure's JSON, giving nothing when
 * the shape is not the expected one.
 */
#include "common/jsonrpc/call_error.h"

#include <boost/json/string.hpp>

#include <limits>
#include <utility>

namespace brackmoor::common::jsonrpc {

namespace bj = boost::json;

std::optional<std::int64_t> CallError::code() const {
  const bj::object* fields = error.if_object();
  const bj::value* code = fields != nullptr ? fields->if_contains("code") : nullptr;
  if (code == nullptr) return std::nullopt;
  if (const std::int64_t* signed_code = code->if_int64()) return *signed_code;
  // An unsigned value is taken only while it fits: 5 held as uint64 gives 5, while 2^63 gives
  // nothing rather than a wrapped negative code.
  if (const std::uint64_t* unsigned_code = code->if_uint64();
      unsigned_code != nullptr &&
      *unsigned_code <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(*unsigned_code);
  }
  return std::nullopt;
}

std::optional<std::string_view> CallError::message() const {
  const bj::object* fields = error.if_object();
  const bj::value* message = fields != nullptr ? fields->if_contains("message") : nullptr;
  const bj::string* text = message != nullptr ? message->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

CallResult read_outcome(bj::object reply) {
  // A real error wins over a "result" in the same reply.
  if (bj::value* error = reply.if_contains("error"); error != nullptr && !error->is_null()) {
    return std::unexpected(CallError{CallError::Kind::Remote, std::move(*error), {}});
  }
  if (bj::value* result = reply.if_contains("result")) return std::move(*result);
  return bj::value(nullptr);
}

}  // namespace brackmoor::common::jsonrpc
