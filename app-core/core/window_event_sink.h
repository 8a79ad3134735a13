// The main window as the core sends events to it.
#pragma once

#include <boost/json/value.hpp>

#include <string>

namespace brackmoor::core {

/// An event already written as JSON text: one that carries the whole state
/// view, written straight from the records rather than through a tree. The
/// type and chat id stand beside the text for a window that must replace an
/// event too large to send by a short notice.
struct WrittenEvent {
  std::string type;
  /// Empty when the event names no chat.
  std::string chat_id;
  /// The whole event object.
  std::string text;
};

/// Delivers an event to the main window.
class WindowEventSink {
 public:
  virtual ~WindowEventSink() = default;
  /// Sends one event to the window.
  virtual void deliver(boost::json::value event) = 0;
  /// Sends one event already written; unless the window takes written text,
  /// it gets the event's tree.
  virtual void deliver_written(WrittenEvent event);
};

}  // namespace brackmoor::core
