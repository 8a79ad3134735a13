// A message's streamed text on the link: each delta event ("delta" or
// "thinking", its text in "delta") is a frame of its own, and while the
// writer waits for the shell a newer delta of the same message joins the
// one still waiting, as a newer state view replaces a waiting one. Joined,
// the window reads the same bytes; a flood holds one frame per message.
#pragma once

#include "engine/link/desktop_link.h"

#include <string_view>

namespace brackmoor::engine {

/// What queue_delta_event did with an event.
enum class DeltaQueued {
  /// Not a delta the link joins (or its line is too large): queue it as any other event.
  Elsewhere,
  /// Queued, in a frame of its own or joined to the waiting one.
  Queued,
  /// Neither budget has room for it.
  NoBudget,
  /// No free queue slot, or the writer is gone.
  NoSlot,
};

/// Queues a must-deliver delta event of one message ("chatId" and
/// "messageId"). It joins the waiting delta frame of its message when the
/// writer waits for the shell, that frame is not yet taken, nothing but other
/// messages' deltas was queued after it, and the line around the text is the
/// same (window, channel, kind and every other member). Never waits.
DeltaQueued queue_delta_event(DesktopLink& link, std::string_view window, std::string_view channel,
                              const bj::value& value);

}  // namespace brackmoor::engine
