#include "shell/app/input_order.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <utility>

namespace brackmoor::shell {

namespace input_order_detail {

constexpr const char* kOrderKey = "brackmoor-input-order";
// A page that has not answered for this long is taken as hung: what waits
// for it goes on, in order, without waiting for answers, until it answers
// again (WebKit itself calls a page unresponsive after as long).
constexpr guint kAnswerBoundMs = 3000;

/// What waits for a view: an event, or what is to run once the events
/// before it are taken.
struct Waiting {
  GdkEvent* event = nullptr;
  std::function<void()> then;
};

/// One view's events: those waiting, and whether the last one handed on is
/// still to be answered.
struct ViewOrder {
  WebKitWebView* view = nullptr;
  std::deque<Waiting> waiting;
  bool answering = false;
  /// The last answer did not come within the bound.
  bool hung = false;
  /// Counts the round trips asked for, so that an answer outrun by the
  /// bound releases nothing.
  unsigned round = 0;
  guint bound = 0;
  /// The view was destroyed: nothing more goes to it.
  bool gone = false;

  /// Frees the events waiting, and drops what waited behind them.
  void drop_waiting() {
    for (Waiting& entry : waiting) {
      if (entry.event != nullptr) gdk_event_free(entry.event);
    }
    waiting.clear();
  }
  void stop_bound() {
    if (bound != 0) g_source_remove(bound);
    bound = 0;
  }
  ~ViewOrder() {
    stop_bound();
    drop_waiting();
  }

  bool waits_for(GdkEventType type) const {
    return !waiting.empty() && waiting.back().event != nullptr && waiting.back().event->type == type;
  }
};

bool ordered(GdkEventType type) {
  switch (type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE:
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
    case GDK_BUTTON_RELEASE:
    case GDK_MOTION_NOTIFY:
    case GDK_ENTER_NOTIFY:
    case GDK_LEAVE_NOTIFY:
      return true;
    default:
      return false;
  }
}

bool is_key(GdkEventType type) { return type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE; }

ViewOrder* order_data(gpointer view) { return static_cast<ViewOrder*>(g_object_get_data(G_OBJECT(view), kOrderKey)); }

// The view an event is for: the focused widget of its window for a key, the
// widget under the pointer (or holding it) for the rest.
ViewOrder* order_of(GdkEvent* event) {
  GtkWidget* widget = gtk_get_event_widget(event);
  if (widget != nullptr && is_key(event->type)) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    widget = GTK_IS_WINDOW(top) ? gtk_window_get_focus(GTK_WINDOW(top)) : nullptr;
  }
  if (widget == nullptr || !WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
  ViewOrder* order = order_data(widget);
  return order != nullptr && !order->gone ? order : nullptr;
}

void release_next(ViewOrder& order);

void answered(GObject* source, GAsyncResult* result, gpointer round) {
  (void)webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  ViewOrder* order = order_data(source);
  if (order == nullptr || order->round != GPOINTER_TO_UINT(round)) return;
  order->hung = false;
  release_next(*order);
}

gboolean bound_passed(gpointer data) {
  auto* order = static_cast<ViewOrder*>(data);
  order->bound = 0;
  order->hung = true;
  release_next(*order);
  return G_SOURCE_REMOVE;
}

// The round trip goes to the page behind the event just handed on: the web
// process answers the messages of a view in the order they were sent, and
// it was sent at once, since nothing of the view was unanswered before it.
void ask_for_answer(ViewOrder& order, unsigned round) {
  order.stop_bound();
  order.bound = g_timeout_add(kAnswerBoundMs, bound_passed, &order);
  webkit_web_view_can_execute_editing_command(order.view, WEBKIT_EDITING_COMMAND_COPY, nullptr, answered,
                                              GUINT_TO_POINTER(round));
}

void hand_on(ViewOrder& order, GdkEvent* event) {
  // A hung page's answer is still asked for, to see when it answers again.
  order.answering = !order.hung;
  const unsigned round = ++order.round;
  // The event's work may take the window down; the view stays until the
  // round trip is asked for.
  g_object_ref(order.view);
  gtk_main_do_event(event);
  if (!order.gone) ask_for_answer(order, round);
  g_object_unref(order.view);
}

bool multiple_press(GdkEventType type) { return type == GDK_2BUTTON_PRESS || type == GDK_3BUTTON_PRESS; }

void release_next(ViewOrder& order) {
  // What runs here may take the window down: the view, and with it `order`,
  // stays until the loop is done.
  WebKitWebView* view = order.view;
  g_object_ref(view);
  order.stop_bound();
  order.answering = false;
  while (!order.answering && !order.waiting.empty() && !order.gone) {
    Waiting next = std::move(order.waiting.front());
    order.waiting.pop_front();
    if (next.event == nullptr) {
      next.then();
      continue;
    }
    // The view drops a press that a double or triple press follows, as it
    // finds the second among the display's events; held here, it is not
    // among them any more.
    const bool superseded = next.event->type == GDK_BUTTON_PRESS && !order.waiting.empty() &&
                            order.waiting.front().event != nullptr &&
                            multiple_press(order.waiting.front().event->type);
    if (!superseded) hand_on(order, next.event);
    gdk_event_free(next.event);
  }
  g_object_unref(view);
}

void hold(ViewOrder& order, GdkEvent* event) {
  // Moves waiting side by side come to the last of them.
  if (event->type == GDK_MOTION_NOTIFY && order.waits_for(GDK_MOTION_NOTIFY)) {
    gdk_event_free(order.waiting.back().event);
    order.waiting.pop_back();
  }
  order.waiting.push_back({gdk_event_copy(event), {}});
}

void route(GdkEvent* event, gpointer) {
  ViewOrder* order = ordered(event->type) ? order_of(event) : nullptr;
  if (order == nullptr) {
    gtk_main_do_event(event);
  } else if (order->answering || !order->waiting.empty()) {
    hold(*order, event);
  } else {
    hand_on(*order, event);
  }
}

void view_destroyed(GtkWidget* view, gpointer) {
  if (ViewOrder* order = order_data(view)) {
    order->gone = true;
    order->stop_bound();
    order->drop_waiting();
  }
}

}  // namespace input_order_detail

void after_input(WebKitWebView* view, std::function<void()> then) {
  using namespace input_order_detail;
  ViewOrder* order = order_data(view);
  if (order == nullptr || order->gone || (!order->answering && order->waiting.empty())) {
    then();
    return;
  }
  order->waiting.push_back({nullptr, std::move(then)});
}

void order_page_input() { gdk_event_handler_set(input_order_detail::route, nullptr, nullptr); }

void keep_input_order(WebKitWebView* view) {
  using namespace input_order_detail;
  if (order_data(view) != nullptr) return;
  auto* order = new ViewOrder;
  order->view = view;
  g_object_set_data_full(G_OBJECT(view), kOrderKey, order,
                         [](gpointer data) { delete static_cast<ViewOrder*>(data); });
  g_signal_connect(view, "destroy", G_CALLBACK(view_destroyed), nullptr);
}

}  // namespace brackmoor::shell
