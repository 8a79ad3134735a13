// Why a call brought no result: the other side's error reply, or one of the
// peer's own failures (refused, unsent, ended, timed out).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::jsonrpc {

/// The failure of one call.
struct CallError {
  enum class Kind : std::uint8_t {
    Remote,    ///< the other side answered with an error (`error`)
    Refused,   ///< the most calls allowed were already waiting; nothing was sent
    Unsent,    ///< the request could not be written
    Ended,     ///< the stream ended before the reply came (`reason`)
    TimedOut,  ///< no reply within the time limit
  };
  Kind kind = Kind::Ended;
  /// Remote: the reply's "error" as received.
  boost::json::value error;
  /// Ended: the reason the end of the stream was given.
  std::string reason;

  /// Remote: the error's "code" when it is an integer that fits 64 signed bits.
  std::optional<std::int64_t> code() const;
  /// Remote: the error's "message" when it is a text; it lives as long as this error.
  std::optional<std::string_view> message() const;
};

/// A call's "result" (null when the reply has none), or its failure.
using CallResult = std::expected<boost::json::value, CallError>;

/// A call's whole reply message, or why none came: for callers that read a
/// reply by rules of their own.
using Reply = std::expected<boost::json::object, CallError>;

/// The outcome of a reply: its "error" when that is present and not null,
/// else its "result", null when it has none.
CallResult read_outcome(boost::json::object reply);

}  // namespace brackmoor::common::jsonrpc
