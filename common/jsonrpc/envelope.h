// The shape of one peer's messages on the wire: the envelopes of requests,
// notifications and replies, written with their members in a fixed order,
// and the reading that tells a call from a reply. JSON-RPC 2.0 writes
// "jsonrpc" first; some peers leave it out, and some write a request's id
// last.
#pragma once

#include "common/jsonrpc/id.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

namespace brackmoor::common::jsonrpc {

/// What marks a message as a call (a request or a notification) rather
/// than a reply.
enum class CallMark : std::uint8_t {
  /// A "method" that is a text; a "method" of any other value counts as none.
  TextMethod,
  /// Any "method" member.
  MethodMember,
};

/// What a message is, as an envelope reads it.
enum class MessageKind : std::uint8_t {
  Reply,         ///< an object without the call mark: the answer to a call
  Request,       ///< a text method and an id that is not null: to be answered
  Notification,  ///< a text method without an id, or with a null one
  Other,         ///< not an object, or marked as a call by a method that is not a text
};

/// One peer's envelope.
struct Envelope {
  /// Whether every message starts with "jsonrpc": "2.0".
  bool version_member = true;
  /// Whether a request's "id" follows its "method" and "params" instead of leading them.
  bool id_last = false;
  /// What tells a call from a reply.
  CallMark call_mark = CallMark::TextMethod;

  /// {"id", "method", "params"}, the id last when `id_last`.
  boost::json::object request(const Id& id, std::string_view method, boost::json::value params) const;
  /// {"method", "params"}.
  boost::json::object notification(std::string_view method, boost::json::value params) const;
  /// {"id", "result"}: the answer to the other side's request `id`.
  boost::json::object result(const boost::json::value& id, boost::json::value result) const;
  /// {"id", "error": {"code", "message"}}: the refusal of the other side's request `id`.
  boost::json::object error(const boost::json::value& id, std::int64_t code, std::string_view message) const;
  /// What `message` is.
  MessageKind kind_of(const boost::json::value& message) const;
};

}  // namespace brackmoor::common::jsonrpc
