// The order in which an assistant message's answer unfolded: text,
// thinking, status lines, activities, file changes and images, recorded as
// flow blocks so that the front end can replay the answer.
#pragma once

#include "app-core/records/message.h"

#include <boost/json/object.hpp>

namespace brackmoor::core {

/// Records one event, already applied to the message, in the message's
/// "flow". A message without a flow keeps none; other event types are
/// ignored. The caller holds the lock that guards the message.
void build_message_flow(Message& message, const boost::json::object& event);

}  // namespace brackmoor::core
