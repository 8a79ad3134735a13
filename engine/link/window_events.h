// Events for the windows. Emitting never waits: an event is queued at once,
// dropped (best effort), replaced by a refresh notice (must deliver, too
// large) or refused.
#pragma once

#include "app-core/core/window_event_sink.h"
#include "engine/link/desktop_link.h"

#include <functional>
#include <string_view>

namespace brackmoor::engine {

inline constexpr std::size_t kBestEffortSlotFloor = 8'192;
/// The main window's channel for the page events of core::kPageEvents.
inline constexpr std::string_view kPageEventChannel = "brackmoor:event";
inline constexpr const char* kEventQueueFullText = "Desktop event queue is full.";

/// True when the event itself was queued; false when it was dropped or
/// replaced by a notice.
Result<bool> emit_window_event(DesktopLink& link, std::string_view window, std::string_view channel,
                               bj::value value, bool best_effort);
/// The same for an event that carries the state view, written already: a
/// line too large for the link, or an event whose view the core found too
/// large to write (it carries none), is replaced by the event's notice. It never
/// waits and is never refused for budget: while events of the window wait
/// unsent, its newer view replaces the view each of them carries.
Result<bool> emit_written_window_event(DesktopLink& link, std::string_view window, std::string_view channel,
                                       core::WrittenEvent event);
/// Room for a state view, kept by the link from earlier large lines; it goes
/// back to the link once the last event carrying the view is written.
std::shared_ptr<std::string> view_room(const DesktopLinkPtr& link);

/// What the emitters ask of the services built around them.
struct EventHooks {
  /// True while the app lock is engaged.
  std::function<bool()> is_app_locked;
  /// Shows questions waiting for the user in the pet window.
  std::function<void(const bj::value&)> forward_questions_to_pets;
};

/// The core's emitter for window "main" on "brackmoor:event": must-deliver;
/// a refused event closes the link (a view that missed one cannot be trusted).
class WindowEventEmitter {
 public:
  WindowEventEmitter(DesktopLinkPtr link, EventHooks hooks)
      : link_(std::move(link)), hooks_(std::move(hooks)) {}
  void emit(bj::value value) const;
  /// The same for an event already written (one that carries the state view).
  void emit_written(core::WrittenEvent event) const;
  /// Where the core writes a view for these events.
  std::shared_ptr<std::string> view_room() const;

 private:
  DesktopLinkPtr link_;
  EventHooks hooks_;
};

/// Live previews and refreshes: dropped first when the shell falls behind.
class BestEffortEventSender {
 public:
  BestEffortEventSender(DesktopLinkPtr link, EventHooks hooks)
      : link_(std::move(link)), hooks_(std::move(hooks)) {}
  void send(bj::value value) const;

 private:
  DesktopLinkPtr link_;
  EventHooks hooks_;
};

}  // namespace brackmoor::engine
