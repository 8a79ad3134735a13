/*
 * Builds outgoing messages and sorts incoming ones by the settings of one envelope. The builders
 * get their message from `started` and add members one by one; a boost::json object keeps
 * insertion order, so the order of those statements is the order on the wire.
 */
#include "common/jsonrpc/envelope.h"

#include <utility>

namespace brackmoor::common::jsonrpc {

namespace bj = boost::json;

namespace {

bj::object started(bool version_member) {
  bj::object message;
  if (version_member) message["jsonrpc"] = "2.0";
  return message;
}

}  // namespace

bj::object Envelope::request(const Id& id, std::string_view method, bj::value params) const {
  bj::object message = started(version_member);
  if (!id_last) message["id"] = id_value(id);
  message["method"] = method;
  message["params"] = std::move(params);
  if (id_last) message["id"] = id_value(id);
  return message;
}

bj::object Envelope::notification(std::string_view method, bj::value params) const {
  bj::object message = started(version_member);
  message["method"] = method;
  message["params"] = std::move(params);
  return message;
}

bj::object Envelope::result(const bj::value& id, bj::value result) const {
  bj::object message = started(version_member);
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

bj::object Envelope::error(const bj::value& id, std::int64_t code, std::string_view text) const {
  bj::object error;
  error["code"] = code;
  error["message"] = text;
  bj::object message = started(version_member);
  message["id"] = id;
  message["error"] = std::move(error);
  return message;
}

MessageKind Envelope::kind_of(const bj::value& message) const {
  const bj::object* object = message.if_object();
  if (object == nullptr) return MessageKind::Other;
  const bj::value* method = object->if_contains("method");
  const bool text_method = method != nullptr && method->is_string();
  // The two marks differ only for a "method" that is not a text: {"method": 5, "id": 1} is a Reply
  // under TextMethod, but under MethodMember it counts as marked and the check after next makes it
  // Other.
  const bool marked = call_mark == CallMark::MethodMember ? method != nullptr : text_method;
  if (!marked) return MessageKind::Reply;
  if (!text_method) return MessageKind::Other;
  const bj::value* id = object->if_contains("id");
  return id == nullptr || id->is_null() ? MessageKind::Notification : MessageKind::Request;
}

}  // namespace brackmoor::common::jsonrpc
