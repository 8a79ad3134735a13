// The main window as the core sends events to it.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>

namespace brackmoor::core {

/// An event that carries the whole state view, written as JSON text: the
/// view is written straight from the records rather than through a tree,
/// once, and shared by every event of one step that carries it. The type and
/// chat id stand beside the text for a window that must replace an event too
/// large to send by a short notice.
struct WrittenEvent {
  std::string type;
  /// Empty when the event names no chat.
  std::string chat_id;
  /// The event object's text up to its view: `{"type":…,"state":`.
  std::string head;
  /// The state view's text; none when it was too large for the window.
  std::shared_ptr<const std::string> view;
  /// The event object's text after its view, closing brace included.
  std::string tail;

  /// The whole event object.
  std::string text() const;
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
  /// Where a state view for the window's events is written: an empty text
  /// unless the window keeps room from earlier large events for it.
  virtual std::shared_ptr<std::string> view_room() { return std::make_shared<std::string>(); }
  /// The longest view the window can be sent; a longer one is not written.
  virtual std::size_t view_limit() const { return std::string::npos; }
};

}  // namespace brackmoor::core
