// Whether a memory's source is still present in a chat's messages: an
// exact passage of a user or assistant message, or an operational receipt
// kept on a message.
#pragma once

#include "app-core/records/message.h"
#include "app-core/records/message_list.h"

#include <boost/json/fwd.hpp>

namespace brackmoor::core {

/// True when a user or assistant message with the source's "messageId"
/// contains its "quote" exactly (any status; an empty quote is in every
/// content).
bool quote_in_messages(const MessageList& messages, const boost::json::value& source);
/// The first message whose id is the source's "messageId", or none.
const Message* message_by_id(const MessageList& messages, const boost::json::value& source);
/// True when the message keeps an operational receipt whose "receiptId" and
/// "quote" equal the source's, as JSON values (missing reads as null).
bool receipt_in_message(const Message& message, const boost::json::value& source);

}  // namespace brackmoor::core
