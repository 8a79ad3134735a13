// The calls of the windows' pages: the shell's own commands to the engine
// and the toolkit operations granted to pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <thread>

#include "common/json/json.h"
#include "shell/app/desktop_windows.h"
#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"
#include "shell/link/call_engine.h"
#include "shell/link/native_frames.h"
#include "shell/pages/page_access.h"
#include "shell/pages/page_bridge.h"
#include "shell/pages/page_origin.h"
#include "shell/pages/window_requests.h"
#include "shell/startup/start_backend.h"

namespace brackmoor::shell {

namespace page_commands_detail {

namespace bj = boost::json;

// These three commands are handled by methods of their own in `page_call`; other names go through
// the access decision for page operations.
constexpr std::string_view kInvokeCommand = "desktop_invoke";
constexpr std::string_view kEvalResultCommand = "desktop_eval_result";
constexpr std::string_view kRestartCommand = "desktop_restart_service";

// A missing view or a view without an address gives the empty string, so the access checks always
// get a real string to judge.
std::string page_uri(WebKitWebView* view) {
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr ? uri : "";
}

// Null both when `args` is not an object and when the key is absent, so callers need no type check
// first. The pointer leads into `args` and is good only as long as that value lives unchanged.
const bj::value* member(const bj::value& args, std::string_view key) {
  const bj::object* object = args.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// The view returned borrows the characters from `args`: it may be used during the call, but
// anything kept for later needs a copy. A member of another type counts as missing.
std::optional<std::string_view> text_member(const bj::value& args, std::string_view key) {
  const bj::value* found = member(args, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

// The JSON parser keeps a number in one of three kinds, so all are accepted: 5 arrives as a signed
// integer, 5.5 as a double, and a whole number beyond the signed range as an unsigned one. A
// number written as a string is not converted.
std::optional<double> number_member(const bj::value& args, std::string_view key) {
  const bj::value* found = member(args, key);
  if (found == nullptr) return std::nullopt;
  if (found->is_double()) return found->get_double();
  if (found->is_int64()) return static_cast<double>(found->get_int64());
  if (found->is_uint64()) return static_cast<double>(found->get_uint64());
  return std::nullopt;
}

// Pages may leave an optional argument out or send null for it; the two are treated alike wherever
// this is used.
bool absent_or_null(const bj::value* value) { return value == nullptr || value->is_null(); }

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bj::object point(double x, double y) { return {{"x", x}, {"y", y}}; }
bj::object extent(double width, double height) { return {{"width", width}, {"height", height}}; }

// Monitors as the toolkit's reads give them: physical pixels and the scale.
bj::value monitor_value(GdkMonitor* monitor) {
  // No monitor is a valid answer, given to the page as null rather than as an error.
  if (monitor == nullptr) return nullptr;
  // GDK reports monitor rectangles in logical pixels, so each place and length is multiplied by
  // the monitor's whole-number scale. At scale 2, a monitor at (1920, 0) of 1920 by 1080 is
  // reported at (3840, 0) with 3840 by 2160.
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return bj::object{
      {"name", model != nullptr ? bj::value(model) : bj::value(nullptr)},
      {"position", point(area.x * scale, area.y * scale)},
      {"size", extent(area.width * scale, area.height * scale)},
      {"scaleFactor", scale},
      {"workArea", bj::object{{"position", point(work.x * scale, work.y * scale)},
                              {"size", extent(work.width * scale, work.height * scale)}}}};
}

bool has_state(GtkWidget* window, GdkWindowState state) {
  // A window that is not realized has no GdkWindow yet and so counts as having none of the states.
  GdkWindow* surface = gtk_widget_get_window(window);
  return surface != nullptr && (gdk_window_get_state(surface) & state) != 0;
}

// A page call's reply to a large value, written as the engine's line
// arrives; the line's storage goes with the reply, on the window's thread.
class PageReplyText final : public LongValueText {
 public:
  // Room for the longest value from the start (address space only), so the
  // reply is never moved as it grows.
  PageReplyText(DesktopWindows& windows, std::shared_ptr<std::function<void(std::string)>> answer)
      : windows_(windows), answer_(std::move(answer)), reply_(kAppLineLimit) {}
  void append(std::string_view piece) override { reply_.append(piece); }
  // Moves the answer and the collected text out of this object, so it may be called once and
  // nothing may be appended after it. Only the settling of the page's call is posted to the
  // window's thread; the text is completed here.
  void finish(std::string line) override {
    (void)windows_.post_to_ui([answer = std::move(answer_), text = std::move(reply_).finish(),
                               line = std::move(line)]() mutable { (*answer)(std::move(text)); });
  }

 private:
  // Held by reference: the windows object must outlive a reply still being written.
  DesktopWindows& windows_;
  std::shared_ptr<std::function<void(std::string)>> answer_;
  PageRawReply reply_;
};

}  // namespace page_commands_detail

// Turns one script message into a page call: it takes the references the answer will need, reads
// the name and arguments from the message's JSON, and passes both on with a closure that settles
// the page's promise. The closure releases those references, so every path behind `page_call` has
// to call it exactly once.
void DesktopWindows::page_message(AppWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  namespace bj = boost::json;
  using namespace page_commands_detail;
  // The answer may come long after this handler has returned, for instance once the engine has
  // replied, so the reply object needs a reference of its own.
  webkit_script_message_reply_ref(reply);
  // The reply's value is made in the context the message came in, held
  // until the answer. A context of the shell's own would be a second virtual
  // machine on this thread, its string table beside the web view's: after
  // replies of several megabytes, the web view's context, dropped once idle
  // for a while, crashed as it was torn down.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // Settled once, on this thread; the page's promise gets the reply's JSON
  // text, made a string from its bytes (for a whole workspace's view, tens
  // of MB, the C-string form took longer on this thread). The references go
  // with the answer, never on another thread.
  auto answer = [context, reply](std::string text) {
    // The text moves to the heap so that GBytes can point at its bytes without another copy. The
    // free function deletes the string when the last reference to the bytes goes, which may be
    // later than the unref below.
    auto* held = new std::string(std::move(text));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, held);
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    g_object_unref(context);
    webkit_script_message_reply_unref(reply);
  };
  // The message reaches the parser as JSON text. A value that has no JSON form gives a null
  // pointer here, which is read as "null" and so leads to an empty name.
  gchar* json = jsc_value_to_json(message, 0);
  auto parsed = common::json::parse(json != nullptr ? json : "null");
  g_free(json);
  // The name is a view into `parsed`, which stays in place until `page_call` returns. A message
  // that does not parse, or has no text name, goes on with an empty name, so the page still gets
  // an answer.
  const std::string_view name = parsed ? text_member(*parsed, "name").value_or(std::string_view()) : std::string_view();
  const bj::value* given = parsed ? member(*parsed, "args") : nullptr;
  const bj::value args = given != nullptr ? *given : bj::value(nullptr);
  page_call(window, name, args, std::move(answer));
}

// Chooses who answers a page's call. The three shell commands come first, since their methods each
// make their own access check; any other name must be judged as Served before its operation runs.
// `name` and `args` are borrowed for this call only, while `answer` may be kept and called later.
void DesktopWindows::page_call(AppWindow& window, std::string_view name, const boost::json::value& args,
                               PageAnswer answer) {
  using namespace page_commands_detail;
  if (name == kInvokeCommand) return page_invoke(window, args, std::move(answer));
  if (name == kEvalResultCommand) return answer(page_reply_text(page_eval_result(window, args)));
  if (name == kRestartCommand) return page_restart(window, std::move(answer));
  const PageCallDecision decision = judge_page_call(window.label, page_uri(window.view), name);
  // Refused before `page_operation` is reached, so the operations there do not check the page's
  // address again.
  if (decision.access != PageCallAccess::Served) return answer(page_reply_text(std::unexpected(decision.error)));
  answer(page_reply_text(page_operation(window, name, args)));
}

// Forwards a page's call to the engine and settles it when the reply comes. Arguments are checked
// first, then the page's right to the channel, then the connection, and each failure answers at
// once without anything being sent.
void DesktopWindows::page_invoke(AppWindow& window, const boost::json::value& args, PageAnswer answer) {
  namespace bj = boost::json;
  using namespace page_commands_detail;
  // Both are views into `args`; the message built below holds its own copies, so the call can
  // outlast the arguments.
  const auto channel = text_member(args, "channel");
  const auto method = text_member(args, "method");
  if (!channel || !method) return answer(page_reply_text(std::unexpected(invalid_arguments_text(kInvokeCommand))));
  if (auto refused = refuse_invoke(window.label, *channel, page_uri(window.view)))
    return answer(page_reply_text(fail(*refused)));
  auto bridge = this->bridge();
  if (!bridge) return answer(page_reply_text(fail(kNotConnectedText)));
  const bj::value* call_args = member(args, "args");
  // The window's label is taken from the window itself and not from the page's arguments. Missing
  // or null "args" are sent as an empty object, while other values, such as an array or false, go
  // through as they are.
  bj::object message{{"type", "invoke"},
                     {"window", window.label},
                     {"channel", *channel},
                     {"method", *method},
                     {"args", absent_or_null(call_args) ? bj::value(bj::object()) : *call_args}};
  // The reply arrives on the reader's thread and settles the page's call
  // here. A large value (a whole workspace's view) comes as the engine's
  // text and its reply is written around it there, off this thread, as the
  // engine's line arrives.
  auto shared = std::make_shared<PageAnswer>(std::move(answer));
  // Both callbacks share the one answer: an ordinary reply is posted to the window's thread and
  // turned into text there, while a large value goes through the object made by the second
  // callback. They capture `this`, so the windows object has to outlive the call.
  call_engine(
      *bridge, std::move(message),
      [this, shared](CallReply reply) {
        (void)post_to_ui([shared, reply = std::move(reply)] { (*shared)(page_reply_text(reply)); });
      },
      LongValueStart([this, shared]() -> std::unique_ptr<LongValueText> {
        return std::make_unique<page_commands_detail::PageReplyText>(*this, shared);
      }));
}

// Passes on to the engine what a script run in the page gave back, paired by its id. The page
// hears only whether the line could be sent: null on success, otherwise the error's text.
DesktopWindows::PageOutcome DesktopWindows::page_eval_result(AppWindow& window, const boost::json::value& args) {
  namespace bj = boost::json;
  using namespace page_commands_detail;
  const auto id = common::json::as_u64_id(member(args, "id"));
  const bj::value* error = member(args, "error");
  // The id is required, and an error must be absent, null or text. So an error given as an object
  // is refused as invalid before the access check and the connection are looked at.
  if (!id || !(absent_or_null(error) || error->is_string()))
    return std::unexpected(invalid_arguments_text(kEvalResultCommand));
  if (auto refused = refuse_eval_result(window.label, page_uri(window.view))) return fail(*refused);
  auto bridge = this->bridge();
  if (!bridge) return fail(kNotConnectedText);
  const bj::value* value = member(args, "value");
  // The line carries all its members each time: a missing value or error is written as null, so
  // {"id": 7} is sent with "value" null and "error" null.
  bj::object message{{"type", "eval-result"},
                     {"window", window.label},
                     {"id", *id},
                     {"value", value != nullptr ? *value : bj::value(nullptr)},
                     {"error", absent_or_null(error) ? bj::value(nullptr) : *error}};
  if (auto sent = send_app_message(*bridge, message); !sent) return std::unexpected(std::move(sent.error()));
  return bj::value(nullptr);
}

// Restarts the engine for a page that is allowed to ask for it. Refusals are answered at once;
// otherwise the answer waits until `restart_backend` has returned on its own thread.
void DesktopWindows::page_restart(AppWindow& window, PageAnswer answer) {
  using namespace page_commands_detail;
  if (auto refused = refuse_restart_service(window.label, page_uri(window.view)))
    return answer(page_reply_text(fail(*refused)));
  auto bridge = this->bridge();
  if (!bridge) return answer(page_reply_text(fail(kNotConnectedText)));
  // The start-up stages wait for this thread: they run on one of their own.
  auto shared = std::make_shared<PageAnswer>(std::move(answer));
  // Creating the thread can itself throw when the system has no room for one. The answer is in
  // shared storage so that it is still here to be given in that case.
  try {
    // The thread is detached, so it takes its own shares of the bridge and the answer, which keep
    // both alive until it is done. The answer is posted back because it releases toolkit objects
    // that belong to the window's thread.
    std::thread([this, bridge, shared] {
      auto started = restart_backend(bridge);
      PageOutcome outcome = started ? PageOutcome(boost::json::value(nullptr))
                                    : PageOutcome(std::unexpected(std::move(started.error())));
      (void)post_to_ui([shared, outcome = std::move(outcome)] { (*shared)(page_reply_text(outcome)); });
    }).detach();
  } catch (const std::system_error& error) {
    (*shared)(page_reply_text(std::unexpected(std::string(error.what()))));
  }
}

// Answers the operations that concern the application or the desktop as a whole, and hands other
// names to `window_read`. Access has been decided by the caller; arguments are checked by the rows
// that use them.
DesktopWindows::PageOutcome DesktopWindows::page_operation(AppWindow& window, std::string_view name,
                                                           const boost::json::value& args) {
  namespace bj = boost::json;
  using namespace page_commands_detail;
  // One operation the page asks of the desktop, and its answer; defined
  // here, the rows reach the windows' own members.
  struct Row {
    std::string_view name;
    PageOutcome (*answer)(DesktopWindows& self, AppWindow& window, std::string_view name, const bj::value& args);
  };
  // Serves both event rows and tells them apart by the name it is given. The event's name is
  // required in both cases, and a missing payload is delivered as null.
  static constexpr auto emit = [](DesktopWindows& self, AppWindow&, std::string_view name,
                                  const bj::value& args) -> PageOutcome {
    const auto event = text_member(args, "event");
    if (!event) return std::unexpected(invalid_arguments_text(name));
    const bj::value* given = member(args, "payload");
    const bj::value payload = given != nullptr ? *given : bj::value(nullptr);
    if (name == "event:emit") {
      for (auto& [label, target] : self.windows_) self.emit_to(*target, *event, payload);
      return bj::value(nullptr);
    }
    // The target is either a label itself or an object holding one: "main" and {"label": "main"}
    // name the same window. Other forms are invalid arguments.
    const bj::value* target = member(args, "target");
    if (target != nullptr && target->is_object()) target = member(*target, "label");
    if (target == nullptr || !target->is_string()) return std::unexpected(invalid_arguments_text(name));
    // A label with no open window is not an error: the event goes nowhere and the page gets null,
    // as after a delivery.
    if (auto found = self.windows_.find(std::string_view(target->get_string())); found != self.windows_.end())
      self.emit_to(*found->second, *event, payload);
    return bj::value(nullptr);
  };
  // The size must match the number of rows. A row too few would leave an entry with an empty name
  // and a null function, which a call with an empty name would then find.
  static constexpr std::array<Row, 10> kPageOperations{{
      {"app:name",
       [](DesktopWindows& self, AppWindow&, std::string_view, const bj::value&) -> PageOutcome {
         return bj::value(self.product_name_);
       }},
      {"app:version",
       [](DesktopWindows& self, AppWindow&, std::string_view, const bj::value&) -> PageOutcome {
         return bj::value(self.version_);
       }},
      {"event:emit", emit},
      {"event:emit_to", emit},
      {"webview:get_all_webviews",
       [](DesktopWindows& self, AppWindow&, std::string_view, const bj::value&) -> PageOutcome {
         // A view has no label apart from its window's, so both members carry the same text.
         bj::array views;
         for (auto& [label, target] : self.windows_)
           views.push_back(bj::object{{"label", label}, {"windowLabel", label}});
         return views;
       }},
      {"window:get_all_windows",
       [](DesktopWindows& self, AppWindow&, std::string_view, const bj::value&) -> PageOutcome {
         bj::array labels;
         for (auto& [label, target] : self.windows_) labels.push_back(bj::value(label));
         return labels;
       }},
      {"window:available_monitors",
       [](DesktopWindows&, AppWindow&, std::string_view, const bj::value&) -> PageOutcome {
         GdkDisplay* display = gdk_display_get_default();
         bj::array monitors;
         // Without a display the count is zero and the page gets an empty list, not an error.
         const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
         for (int index = 0; index < count; ++index)
           monitors.push_back(monitor_value(gdk_display_get_monitor(display, index)));
         return monitors;
       }},
      {"window:primary_monitor",
       [](DesktopWindows&, AppWindow&, std::string_view, const bj::value&) -> PageOutcome {
         GdkDisplay* display = gdk_display_get_default();
         GdkMonitor* primary = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
         // A display need not have a monitor marked as primary; the first one then stands in, and
         // null remains only when there is none at all.
         if (primary == nullptr && display != nullptr) primary = gdk_display_get_monitor(display, 0);
         return monitor_value(primary);
       }},
      {"window:monitor_from_point",
       [](DesktopWindows&, AppWindow&, std::string_view name, const bj::value& args) -> PageOutcome {
         GdkDisplay* display = gdk_display_get_default();
         const auto x = number_member(args, "x");
         const auto y = number_member(args, "y");
         if (!x || !y) return std::unexpected(invalid_arguments_text(name));
         return monitor_value(display != nullptr ? gdk_display_get_monitor_at_point(
                                                       display, static_cast<int>(*x), static_cast<int>(*y))
                                                 : nullptr);
       }},
      {"window:cursor_position",
       [](DesktopWindows&, AppWindow& window, std::string_view, const bj::value&) -> PageOutcome {
         GdkDisplay* display = gdk_display_get_default();
         GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
         GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
         // A seat may have no pointer. This is an error and not a made-up position, so a page
         // cannot mistake it for the corner (0, 0).
         if (pointer == nullptr) return std::unexpected(std::string("No pointer"));
         int x = 0;
         int y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         // GDK gives the position in logical pixels; the calling window's scale turns it into
         // physical ones, so (100, 50) at scale 2 becomes (200, 100).
         const int scale = gtk_widget_get_scale_factor(window.window);
         return bj::value(point(x * scale, y * scale));
       }},
  }};
  for (const Row& row : kPageOperations) {
    if (row.name == name) return row.answer(*this, window, name, args);
  }
  // A name without a row above may still be a window operation; `window_read` reports those that
  // are neither.
  return window_read(window, name, args);
}

// The reads and the two actions on one window: the caller's own, or the one
// its "label" names. Sizes and places in physical pixels, as the toolkit's
// reads give them.
DesktopWindows::PageOutcome DesktopWindows::window_read(AppWindow& caller, std::string_view name,
                                                        const boost::json::value& args) {
  namespace bj = boost::json;
  using namespace page_commands_detail;
  using Outcome = DesktopWindows::PageOutcome;
  // One row an operation: its whole name as the access table grants it,
  // and its answer for the target window.
  struct Row {
    std::string_view name;
    // Rows get only the target window, already looked up, so they can neither read the page's
    // arguments nor fail on a bad label.
    Outcome (*answer)(AppWindow& target);
  };
  static constexpr auto scale_of = [](AppWindow& target) { return gtk_widget_get_scale_factor(target.window); };
  static constexpr auto window_of = [](AppWindow& target) { return GTK_WINDOW(target.window); };
  // The inner place is the origin of the window's own surface, the outer one the place GTK gives
  // for the whole window. An unrealized window has no surface, so the inner place then falls back
  // to the outer reading.
  static constexpr auto position = [](AppWindow& target, bool inner) -> Outcome {
    int x = 0;
    int y = 0;
    GdkWindow* surface = gtk_widget_get_window(target.window);
    if (inner && surface != nullptr)
      gdk_window_get_origin(surface, &x, &y);
    else
      gtk_window_get_position(window_of(target), &x, &y);
    const int scale = scale_of(target);
    return bj::value(point(x * scale, y * scale));
  };
  // The outer size includes the frame the window manager draws, which only a realized window can
  // tell; without a surface the plain window size is given. A frame of 800 by 630 at scale 2 gives
  // 1600 by 1260.
  static constexpr auto size = [](AppWindow& target, bool outer) -> Outcome {
    int width = 0;
    int height = 0;
    GdkWindow* surface = gtk_widget_get_window(target.window);
    if (outer && surface != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(surface, &frame);
      width = frame.width;
      height = frame.height;
    } else {
      gtk_window_get_size(window_of(target), &width, &height);
    }
    const int scale = scale_of(target);
    return bj::value(extent(width * scale, height * scale));
  };
  // Makes each yes-or-no row return the common outcome type; the rows compare GTK's integer
  // booleans with FALSE to get a real bool.
  static constexpr auto flag = [](bool value) -> Outcome { return bj::value(value); };
  // The names here must match the access table's exactly, and the size must match the number of
  // rows, since an unfilled entry would have an empty name and a null function.
  static constexpr std::array<Row, 24> kWindowReads{{
      {"window:scale_factor", [](AppWindow& t) -> Outcome { return bj::value(scale_of(t)); }},
      {"window:inner_position", [](AppWindow& t) { return position(t, true); }},
      {"window:outer_position", [](AppWindow& t) { return position(t, false); }},
      {"window:inner_size", [](AppWindow& t) { return size(t, false); }},
      {"window:outer_size", [](AppWindow& t) { return size(t, true); }},
      {"window:current_monitor",
       [](AppWindow& t) {
         GdkWindow* surface = gtk_widget_get_window(t.window);
         GdkDisplay* display = gtk_widget_get_display(t.window);
         // An unrealized window is on no monitor yet and so gives null.
         return Outcome(
             monitor_value(surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr));
       }},
      {"window:title",
       [](AppWindow& t) -> Outcome {
         const char* title = gtk_window_get_title(window_of(t));
         // GTK returns null for a window without a title; the page gets an empty string, so the
         // answer is text in both cases.
         return bj::value(title != nullptr ? title : "");
       }},
      {"window:theme", [](AppWindow&) -> Outcome { return bj::value("dark"); }},
      {"webview:webview_position", [](AppWindow&) -> Outcome { return bj::value(point(0, 0)); }},
      {"webview:webview_size",
       [](AppWindow& t) -> Outcome {
         GtkAllocation area{};
         // The allocation is the room GTK gave the view inside the window, in logical pixels, so
         // it is scaled like the window's sizes.
         gtk_widget_get_allocation(GTK_WIDGET(t.view), &area);
         const int scale = scale_of(t);
         return bj::value(extent(area.width * scale, area.height * scale));
       }},
      {"window:is_always_on_top", [](AppWindow& t) { return flag(t.pet); }},
      {"window:is_closable", [](AppWindow& t) { return flag(gtk_window_get_deletable(window_of(t)) != FALSE); }},
      {"window:is_decorated", [](AppWindow& t) { return flag(gtk_window_get_decorated(window_of(t)) != FALSE); }},
      {"window:is_enabled", [](AppWindow& t) { return flag(gtk_widget_is_sensitive(t.window) != FALSE); }},
      {"window:is_focused", [](AppWindow& t) { return flag(gtk_window_is_active(window_of(t)) != FALSE); }},
      {"window:is_fullscreen", [](AppWindow& t) { return flag(has_state(t.window, GDK_WINDOW_STATE_FULLSCREEN)); }},
      {"window:is_maximizable", [](AppWindow& t) { return flag(gtk_window_get_resizable(window_of(t)) != FALSE); }},
      {"window:is_resizable", [](AppWindow& t) { return flag(gtk_window_get_resizable(window_of(t)) != FALSE); }},
      {"window:is_maximized", [](AppWindow& t) { return flag(gtk_window_is_maximized(window_of(t)) != FALSE); }},
      {"window:is_minimizable", [](AppWindow&) { return flag(true); }},
      {"window:is_minimized", [](AppWindow& t) { return flag(has_state(t.window, GDK_WINDOW_STATE_ICONIFIED)); }},
      {"window:is_visible", [](AppWindow& t) { return flag(gtk_widget_get_visible(t.window) != FALSE); }},
      {"window:internal_toggle_maximize",
       [](AppWindow& t) -> Outcome {
         GtkWindow* window = window_of(t);
         // A window of fixed size is left as it is, and the page gets null just as after a change.
         if (gtk_window_get_resizable(window)) {
           if (gtk_window_is_maximized(window))
             gtk_window_unmaximize(window);
           else
             gtk_window_maximize(window);
         }
         return bj::value(nullptr);
       }},
      {"window:start_dragging",
       [](AppWindow& t) -> Outcome {
         (void)begin_window_drag(window_of(t));
         // Null says only that the request was taken; whether a drag began is not reported.
         return bj::value(nullptr);
       }},
  }};
  // The operation is looked up before the window, so an unknown name is reported as not available
  // even when the label is wrong too.
  const auto row = std::ranges::find(kWindowReads, name, &Row::name);
  if (row == kWindowReads.end()) return std::unexpected(not_available_text(name));
  // A missing label, or one that is not text, means the caller's own window.
  const std::string label(text_member(args, "label").value_or(caller.label));
  auto found = windows_.find(label);
  // The target is looked up afresh on each call, so a window that has closed since the page
  // learned its label gives an error instead of a stale reference.
  if (found == windows_.end()) return fail(kWindowClosedText);
  return row->answer(*found->second);
}

}  // namespace brackmoor::shell
