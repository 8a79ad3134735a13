/*
 * Checks a memory's recorded source against the messages a chat holds now. A passage is matched by
 * message id and exact text, an operation by finding its message first and then its receipt there.
 * Nothing here locks or copies, so callers keep the message list unchanged meanwhile.
 */
#include "app-core/memory/memory_sources.h"

#include "common/json/json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace brackmoor::core {

namespace {

namespace cj = common::json;

// A member of the source, as JSON null when it is missing.
boost::json::value source_member(const boost::json::value& source, std::string_view key) {
  const boost::json::object* members = source.if_object();
  return members ? cj::member_or_null(*members, key) : boost::json::value(nullptr);
}

}  // namespace

bool quote_in_messages(const MessageList& messages, const boost::json::value& source) {
  const std::string_view message_id = cj::text_member(source, "messageId");
  const std::string_view quote = cj::text_member(source, "quote");
  for (const Message& message : messages) {
    // Other roles never vouch for a quote, and the search goes on past a message that fails.
    if (message.id != message_id || (message.role != "user" && message.role != "assistant")) continue;
    if (message.content.find(quote) != std::string::npos) return true;
  }
  return false;
}

// The pointer leads into `messages`, so it must not outlive the workspace read that supplied the
// list.
const Message* message_by_id(const MessageList& messages, const boost::json::value& source) {
  const std::string_view message_id = cj::text_member(source, "messageId");
  for (const Message& message : messages) {
    if (message.id == message_id) return &message;
  }
  return nullptr;
}

bool receipt_in_message(const Message& message, const boost::json::value& source) {
  const boost::json::value* receipts = message.extra.if_contains("operationalReceipts");
  if (receipts == nullptr || !receipts->is_array()) return false;
  const boost::json::value receipt_id = source_member(source, "receiptId");
  const boost::json::value quote = source_member(source, "quote");
  for (const boost::json::value& entry : receipts->get_array()) {
    // Both must match: the right receipt id with a different quote does not count.
    if (source_member(entry, "receiptId") == receipt_id && source_member(entry, "quote") == quote) return true;
  }
  return false;
}

}  // namespace brackmoor::core
