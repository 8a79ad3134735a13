// A web view's page takes the person's keys and clicks in the order they
// were made.
//
// WebKitGTK queues a web view's key events apart from its mouse events and
// hands the page the next of each queue only once the page has taken the one
// before. When the page is busy, a click made after some keys so reaches it
// before them: the press moves the focus, and the keys still queued land
// where it put it (on the button pressed, which a space presses again, or in
// the next field). So the program hands each web view one such event at a
// time: a key, a button, a motion or a crossing of the pointer goes on to
// the view once the page has answered a round trip sent behind the event
// before it, which it answers only after taking that event; what comes
// meanwhile waits in order, and pointer motions waiting side by side become
// the last of them. A page at rest answers within a millisecond or so; a busy
// one takes the events no later than it would have anyway. Other events (the
// wheel, focus, drops) go on at once.
#pragma once

#include <functional>

typedef struct _WebKitWebView WebKitWebView;

namespace brackmoor::shell {

/// Takes the display's events through the ordering; once, after the
/// toolkit is initialised, on the user-interface thread.
void order_page_input();

/// Orders the input of `view` from now until the view goes; on the
/// user-interface thread.
void keep_input_order(WebKitWebView* view);

/// Calls `then` once the page of `view` has taken every event made before
/// now (at once when none waits), so that what comes after the person's
/// last keys sees them; on the user-interface thread. A view that goes
/// first drops it uncalled.
void after_input(WebKitWebView* view, std::function<void()> then);

}  // namespace brackmoor::shell
