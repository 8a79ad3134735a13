// What the window side of the desktop program does for the engine link and
// the start: it owns the user-interface thread, the windows and the dialogs.
// The link and the start-up stages call it from their own threads; every
// member says on which thread its work must happen.
#pragma once

#include "shell/link/host_reply.h"
#include "shell/link/long_values.h"

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// The window side, implemented by the application around the toolkit.
class HostRequestHandler {
 public:
  virtual ~HostRequestHandler() = default;

  /// Queues `task` to run on the user-interface thread after every task
  /// queued before it; false when that thread takes no more tasks (the
  /// application is ending). Callable from any thread.
  virtual bool post_to_ui(std::function<void()> task) = 0;

  /// Carries out one host method other than "update-ready" and answers it
  /// through `reply` (once; an unanswered reply sends nothing). Called on
  /// the user-interface thread in the order the engine sent the requests,
  /// except "memory", "dialog-open", "dialog-save" and "error-dialog", which
  /// arrive each on a short-lived thread of their own.
  virtual void handle_host_request(std::string_view method, const boost::json::value& args,
                                   HostReply reply) = 0;

  /// Hands an "event" line to the window labelled `window` (dropped when
  /// there is none). Called on the link's engine thread; must not block.
  virtual void deliver_event(const std::string& window, const std::string& channel,
                             const boost::json::value& payload) = 0;

  /// As deliver_event, for an event line too long to read into a tree:
  /// `payload` is its value as the engine wrote it (JSON text), valid only
  /// during the call. By default it is read and handed to deliver_event
  /// (dropped when it does not read).
  virtual void deliver_event_text(const std::string& window, const std::string& channel, std::string_view payload);

  /// The text such an event's value is written into as the line arrives
  /// (long_values.h), its finish handing it to the window; called on the
  /// link's engine thread once the line's head is read. By default the
  /// value is collected and handed to deliver_event_text at the end; none
  /// reads the line whole and hands its tree to deliver_event.
  virtual std::unique_ptr<LongValueText> long_event_text(const std::string& window, const std::string& channel);

  /// Emits `channel` with `payload` to every window. Any thread.
  virtual void emit_to_all_windows(std::string_view channel, const boost::json::value& payload) = 0;

  /// Whether a window labelled "main" exists now. Any thread.
  virtual bool has_main_window() = 0;

  /// The display layout, a JSON array of {"id", "scaleFactor", "workArea"}.
  /// Called on the user-interface thread (through post_to_ui).
  virtual boost::json::value read_display_layout() = 0;

  /// Shows a stage's title and detail line in the start-up page without
  /// waiting. Any thread.
  virtual void show_startup_stage(std::string_view title, std::string_view detail) = 0;

  /// Shows the deferred-update notice without waiting. Any thread.
  virtual void show_deferred_update_notice(std::string_view text) = 0;

  /// Shows the start-up failure dialog with `text` and returns once the user
  /// dismissed it; blocks only the calling thread. Any thread but the
  /// user-interface thread.
  virtual void show_startup_failure(std::string_view text) = 0;

  /// Asks the application to exit with `code`. Any thread.
  virtual void request_exit(int code) = 0;
};

}  // namespace brackmoor::shell
