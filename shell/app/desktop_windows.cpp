/*
 * Runs the GTK main loop and the WebKit windows in it: a start-up window first, then application
 * windows kept by label in windows_. Work for the UI thread enters through post_to_ui, whose
 * locked queue is run one task per loop turn; the window state itself is used on that thread
 * without a lock. Requests by method name arrive in handle_host_request, which creates, operates
 * on or scripts a window, while pages call in through a script message handler. A close tells the
 * page first, for a bounded time, and then asks the engine whether the window goes. attach comes
 * before open_startup_window, which hands the bridge to the URL schemes, and run goes last.
 */
#include "shell/app/desktop_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <condition_variable>
#include <mutex>
#include <array>
#include <cmath>
#include <cstdlib>

#include "common/json/json.h"
#include "shell/app/file_drops.h"
#include "shell/app/host_methods.h"
#include "shell/app/input_order.h"
#include "shell/app/launch_context.h"
#include "shell/app/startup_page.h"
#include "shell/app/url_schemes.h"
#include "shell/app/web_context.h"
#include "shell/config/shell_config.h"
#include "shell/link/app_messages.h"
#include "shell/app/host_methods.h"
#include "shell/app/url_schemes.h"
#include "shell/link/bridge.h"
#include "shell/link/native_frames.h"
#include "shell/pages/boot_appearance.h"
#include "shell/pages/host_arguments.h"
#include "shell/pages/page_bridge.h"
#include "shell/pages/page_origin.h"
#include "shell/pages/window_requests.h"
#include "shell/pages/window_scripts.h"
#include "shell/startup/data_folder.h"

namespace brackmoor::shell {

namespace desktop_windows_detail {

namespace bj = boost::json;

constexpr std::string_view kFailureLead =
    "Wrenhollow could not finish starting. Your saved projects have not been removed.";
constexpr std::string_view kFailureHint =
    "If the error mentions WebKitGTK, install or repair the libwebkit2gtk-4.1 package. Otherwise reinstall the "
    "current full installer and share this message if it still fails.";
constexpr std::string_view kWindowTitle = "Wrenhollow";
// The start-up window takes its size from the view's size request, so these two are the page's
// size; the minimum pair below applies to application windows other than pets.
constexpr int kStartupWidth = 460;
constexpr int kStartupHeight = 360;
constexpr int kMinimumWidth = 920;
constexpr int kMinimumHeight = 680;
// GdkRGBA components run from 0 to 1, so the 8-bit value 12 becomes 12/255, about 0.047.
// set_window_background writes the same colour as CSS, so the two change together.
constexpr GdkRGBA kStartupBackground{12.0 / 255.0, 12.0 / 255.0, 14.0 / 255.0, 1.0};
// How long a close waits for the page to take the keys typed before it and
// to hear that its window closes, before it goes on without the page: a
// page that hangs does not hold the program (its keys go on unanswered
// after three seconds, input_order.h).
constexpr guint kPageCloseBoundMs = 4000;

/// The rest of a close, run once: when the page has taken the notice, or
/// when the bound has passed, whichever comes first.
struct PageFinish {
  // Empty once the close has gone on, which is what turns a second run() into a no-op.
  std::function<void()> then;
  // The GLib source id of the pending timeout, or 0 when there is none to remove.
  guint bound = 0;

  // Moves the callback out and clears the state before calling it, so whichever of the page's
  // answer and the timeout comes second finds nothing to do, even if next() turns the main loop
  // itself.
  void run() {
    if (!then) return;
    auto next = std::move(then);
    then = nullptr;
    if (bound != 0) g_source_remove(bound);
    bound = 0;
    next();
  }
};
using SharedFinish = std::shared_ptr<PageFinish>;

// Gives a quoted and escaped JSON string, which can be placed in a script as a JavaScript literal:
// the text a"b comes out as "a\"b".
std::string json_text(std::string_view text) { return common::json::to_sorted_string(bj::value(bj::string(text))); }

// Starts the script and returns at once. With no completion callback, neither its result nor a
// script error reaches the caller; let_page_finish makes the call itself because it needs the
// completion.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The start-up page's files; anything else is 404 with an empty body.
void serve_startup_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto found = read_startup_page_address(uri != nullptr ? uri : "");
  // g_bytes_new copies the body, so the response does not depend on the storage behind found after
  // this function returns.
  GBytes* bytes = found ? g_bytes_new(found->body.data(), found->body.size()) : g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  if (found) {
    // The setter takes a C string, so the type is copied to get a terminator.
    const std::string mime(found->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request and the response keep references of their own to what they still read; these calls
  // drop the ones created here.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A scheme is registered once on the shared web context, and the flag makes further calls do
// nothing. It is a plain static, so calls belong on the UI thread.
void register_startup_scheme() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  const std::string scheme(kStartupScheme);
  webkit_web_context_register_uri_scheme(shell_web_context(), scheme.c_str(), serve_startup_page,
                                         nullptr, nullptr);
}

void open_with_default_handler(const std::string& uri) {
  // Launch failures (no handler installed) leave nothing to report to.
  GAppLaunchContext* context = new_launch_context();
  g_app_info_launch_default_for_uri(uri.c_str(), context, nullptr);
  g_object_unref(context);
}

// Colours the GTK window behind the web view, so the window is already dark before the page has
// drawn. The length -1 means that the CSS text is zero-terminated.
void set_window_background(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(12,12,14); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace desktop_windows_detail

// Hands the window to the window manager to move, as if button 1 had been pressed at the pointer's
// present place. No GDK event is at hand to take a position or time from, so the position is read
// from the device and the time is GDK_CURRENT_TIME. Returns false when the display has no seat or
// pointer.
bool begin_window_drag(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  return true;
}

// The toolkit's signal handlers.
struct DesktopWindowsCallbacks {
  static gboolean startup_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopWindows*>(data);
    // Closing the start-up window ends the application at once; the final
    // exit stops any engine already started.
    if (auto bridge = self->bridge()) bridge->exiting.store(true);
    self->request_exit(0);
    // FALSE lets GTK go on to destroy the window, which leads to startup_destroyed. The quit is
    // only queued at this point.
    return FALSE;
  }

  // The view dies with its window, so both pointers are cleared together. startup_entry_ stays
  // allocated; code that wants the start-up page tests startup_view_, and window_gone tests
  // startup_window_.
  static void startup_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopWindows*>(data);
    self->startup_window_ = nullptr;
    self->startup_view_ = nullptr;
  }

  static void startup_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<DesktopWindows*>(data);
    // The signal also comes for the earlier stages of a load, when the page's elements may not be
    // there to write to.
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->startup_loaded_ = true;
    self->apply_startup_texts();
  }

  // The window stays until its page has heard that it closes; then the
  // close goes on (close_requested).
  static gboolean app_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    window->owner->close_requested(*window);
    return TRUE;
  }

  // A page's own close request (window.close(), or a driver closing its
  // window under automation) goes the way the window manager's does.
  static void page_close(WebKitWebView*, gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    window->owner->close_requested(*window);
  }

  static gboolean page_finish_bound(gpointer data) {
    const auto& finish = *static_cast<desktop_windows_detail::SharedFinish*>(data);
    // Returning G_SOURCE_REMOVE already removes this source. With the id left in place, run()
    // would call g_source_remove on it as well.
    finish->bound = 0;
    finish->run();
    return G_SOURCE_REMOVE;
  }

  static void page_finished(GObject* source, GAsyncResult* result, gpointer data) {
    using desktop_windows_detail::SharedFinish;
    // Takes back the pointer allocated in let_page_finish, so it is freed on return. The close
    // goes on whether the script gave a value or failed; a failing page does not have to wait for
    // the bound.
    const std::unique_ptr<SharedFinish> finish(static_cast<SharedFinish*>(data));
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
      g_object_unref(value);
    (*finish)->run();
  }

  static gboolean app_configured(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    window->owner->forward_bounds(*window);
    // FALSE leaves the event to GTK's own handling, which still has to lay out the window.
    return FALSE;
  }

  static void app_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    window->owner->window_gone(window->label);
  }

  // TRUE tells WebKit that the message is taken and that its answer comes through the reply
  // object, at once or later.
  static gboolean page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    window->owner->page_message(*window, message, reply);
    return TRUE;
  }

  // Frames stay on the shell's own pages. A link the user opens in a new
  // window, or with Ctrl or Shift (not with Alt or Super), goes to the
  // system's default handler when it is a web, mail or phone address.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
    // Other decisions, such as those about responses, are left to WebKit's default by returning
    // FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view uri = raw != nullptr ? raw : "";
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // Ctrl with a click counts, while Ctrl+Alt with a click does not and falls through to the
    // origin check below. Super is tested under two masks because it can be reported as Mod4.
    // Asking for a clicked link keeps script navigations and form submissions out of this branch.
    const bool outside_click = (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 &&
                               (modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_MOD4_MASK)) == 0 &&
                               webkit_navigation_action_get_navigation_type(action) ==
                                   WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || outside_click) {
      // When external_link_target gives no target, nothing is opened, but the navigation is still
      // refused.
      if (auto target = external_link_target(uri)) desktop_windows_detail::open_with_default_handler(*target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (is_app_origin(uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A null view refuses window.open and the like: WebKit gets no second view to load into.
  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  // Under the automation switch: a driver's session drives the main window
  // itself, with its page bridge, rather than a new bare view.
  static void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<DesktopWindows*>(data);
    // The driver learns the application's name from this info, which has to be set while the
    // session is starting. product_name_ comes from attach, so that must have run.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->product_name_.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), data);
  }

  static WebKitWebView* automation_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<DesktopWindows*>(data)->automation_main_view();
  }

  // A static function taking void* so that it fits the plain pointer in context_.parent_for;
  // context_.windows supplies the object. It gives null when no open window has the label.
  static GtkWindow* parent_for(void* windows, std::string_view label) {
    auto* found = static_cast<DesktopWindows*>(windows)->find_window(label);
    return found != nullptr ? GTK_WINDOW(found->window) : nullptr;
  }
};

// Joins three paragraphs with blank lines: what happened, the error as given, and what to try.
std::string startup_failure_text(std::string_view error) {
  using namespace desktop_windows_detail;
  std::string text(kFailureLead);
  text += "\n\n";
  text += error;
  text += "\n\n";
  text += kFailureHint;
  return text;
}

// The null context means GLib's default main context, the one GTK and the idle sources here also
// use. context_ receives this object's address twice, as windows and inside the exit lambda, so
// the object must stay in place while context_ is in use.
DesktopWindows::DesktopWindows() : loop_(g_main_loop_new(nullptr, FALSE)) {
  context_.parent_for = &DesktopWindowsCallbacks::parent_for;
  context_.windows = this;
  context_.request_exit = [this](int code) { request_exit(code); };
}

DesktopWindows::~DesktopWindows() {
  g_main_loop_unref(loop_);
}

void DesktopWindows::attach(const std::shared_ptr<Bridge>& bridge, std::string product_name, std::string version) {
  // The window code reads bridge_ and the desktop methods read context_.bridge; both are set here
  // so that they name the same bridge.
  bridge_ = bridge;
  context_.bridge = bridge;
  product_name_ = std::move(product_name);
  version_ = std::move(version);
}

int DesktopWindows::drain_tasks(void* self) {
  static_cast<DesktopWindows*>(self)->run_next_task();
  return G_SOURCE_REMOVE;
}

// One task per turn of the loop, so input and drawing go on between tasks;
// the next turn is queued before the task runs.
void DesktopWindows::run_next_task() {
  // The task is taken out under the lock but called after the lock is released, so it may itself
  // call post_to_ui or request_exit without deadlock.
  std::function<void()> task;
  {
    auto queue = queue_.lock();
    // run() can clear the queue while a drain is still pending, so a drain may find nothing to do.
    if (queue->tasks.empty()) {
      queue->drain_scheduled = false;
      return;
    }
    task = std::move(queue->tasks.front());
    queue->tasks.pop_front();
    // drain_scheduled is true exactly while one drain source is pending. With tasks A and B
    // queued, the first drain takes A, sees B left and adds a source; the second takes B and sets
    // the flag to false. Adding the source before the task runs also means that a task which turns
    // the loop itself does not hold up those behind it.
    if (queue->tasks.empty())
      queue->drain_scheduled = false;
    else
      g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, this, nullptr);
  }
  task();
}

// Queues work for the UI thread and may be called from other threads; tasks run in the order they
// were posted. After run() has closed the queue it returns false and the task is dropped without
// running, so a caller that waits for its task must check the result.
bool DesktopWindows::post_to_ui(std::function<void()> task) {
  auto queue = queue_.lock();
  if (queue->closed) return false;
  queue->tasks.push_back(std::move(task));
  if (!queue->drain_scheduled) {
    queue->drain_scheduled = true;
    // Default priority puts tasks level with ordinary events; GLib's idle priority would let
    // steady input or drawing hold them back.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, this, nullptr);
  }
  return true;
}

// Blocks until request_exit stops the loop. Closing and emptying the queue under one lock means
// that no task can slip in afterwards, and tasks still waiting are dropped. The exit code is 0 if
// none was recorded.
int DesktopWindows::run() {
  g_main_loop_run(loop_);
  int code = 0;
  {
    auto queue = queue_.lock();
    queue->closed = true;
    queue->tasks.clear();
    code = queue->exit_code.value_or(0);
  }
  // Called after the lock is released, because it turns the main context, and a drain that runs
  // there takes the same lock.
  let_pages_finish();
  return code;
}

void DesktopWindows::request_exit(int code) {
  auto queue = queue_.lock();
  // The first code stays: request_exit(1) followed by request_exit(0) ends with 1. The later call
  // merely queues another quit, which does no harm. The high priority puts the quit ahead of
  // waiting tasks.
  if (!queue->exit_code) queue->exit_code = code;
  // Quitting from inside the loop: a quit asked for before the loop runs
  // would be lost.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
}

// Ends the loop at once when there is no bridge or when request_application_exit returns true. On
// false the loop goes on running, and the end has to come through a later request_exit.
void DesktopWindows::request_application_exit_from_ui() {
  auto bridge = this->bridge();
  if (!bridge || request_application_exit(*bridge)) request_exit(0);
}

// Every window's page gets the page bridge and the window's own globals at
// document start, in the top frame only, and answers its calls through the
// handler "brackmoor" of its own content manager.
WebKitUserContentManager* DesktopWindows::page_content(AppWindow* window, const std::string& script) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Scripts run in the order they are added, so the page bridge is in place before the window's
  // own script. Each text is copied because WebKit wants a terminated string.
  for (const std::string_view text : {page_bridge_script(), std::string_view(script)}) {
    const std::string source(text);
    WebKitUserScript* user = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
  }
  const std::string handler(kPageMessageHandler);
  const std::string signal = "script-message-with-reply-received::" + handler;
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // AppWindow is passed as a bare pointer and must stay at its address while its page can send
  // messages.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(DesktopWindowsCallbacks::page_message), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The caller owns this reference and drops it once the view has taken its own.
  return content;
}

void DesktopWindows::open_startup_window(std::string_view appearance) {
  using namespace desktop_windows_detail;
  register_startup_scheme();
  const std::string automation_switch(kWebKitAutomationSwitch);
  // Decided before the first view is made, because create_app_window builds its script and its
  // view according to this setting.
  if (webkit_automation_switched_on(std::getenv(automation_switch.c_str()))) allow_automation();
  // The shell's own schemes, on the one web context, before any page.
  register_url_schemes(shell_web_context(), bridge(), [this](WebKitWebView* view) -> std::optional<std::string> {
    // Names the window that a request's view belongs to. The start-up view is not in windows_, so
    // it gets no label.
    for (const auto& [label, window] : windows_) {
      if (window->view == view) return label;
    }
    return std::nullopt;
  });
  // The start-up window has an entry of its own outside windows_, so it is not counted when
  // window_gone asks whether the last window has closed. The entry outlasts the window, as the
  // content manager was given its bare address.
  startup_entry_ = std::make_unique<AppWindow>();
  startup_entry_->owner = this;
  startup_entry_->label = std::string(kStartupWindowLabel);
  std::string script = "window.__BRACKMOOR_BOOT_APPEARANCE__=";
  // Goes into the script as it stands, so it must be a complete JavaScript value, such as a JSON
  // object; anything else would stop the whole script from parsing.
  script += appearance;
  script += ";";
  WebKitUserContentManager* content = page_content(startup_entry_.get(), script);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(kWindowTitle);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  set_window_background(window);
  // The context and the content manager can be given only while a view is being constructed, hence
  // g_object_new with properties instead of setters afterwards.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_web_context(),
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &kStartupBackground);
  // A window that cannot be resized follows the size its child asks for, so the size is set on the
  // view.
  gtk_widget_set_size_request(GTK_WIDGET(view), kStartupWidth, kStartupHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(DesktopWindowsCallbacks::startup_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(DesktopWindowsCallbacks::startup_destroyed), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(DesktopWindowsCallbacks::startup_load_changed), this);
  startup_window_ = window;
  startup_view_ = view;
  startup_entry_->window = window;
  startup_entry_->view = view;
  const std::string address(kStartupPageAddress);
  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show_all(window);
}

void DesktopWindows::allow_automation() {
  // create_app_window reads this to mark its views as controlled by automation, to add the fault
  // recorder script and to listen for the page's own close.
  automation_ = true;
  WebKitWebContext* context = shell_web_context();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(DesktopWindowsCallbacks::automation_started), this);
}

// The engine builds the main window once the start is through, which may
// be after the driver asked for its view: the loop turns here until the
// window is there, or the application ends without it.
WebKitWebView* DesktopWindows::automation_main_view() {
  while (true) {
    if (auto found = windows_.find(kMainWindowLabel); found != windows_.end()) return found->second->view;
    // Quitting the main loop does not end this inner loop, so the exit code is looked at on each
    // turn. The lock lasts only for the condition, which lets the tasks run by the next line take
    // it.
    if (queue_.lock()->exit_code) return nullptr;
    // TRUE sleeps until there is something to do; the source that request_exit adds is enough to
    // wake it.
    g_main_context_iteration(nullptr, TRUE);
  }
}

void DesktopWindows::apply_startup_texts() {
  using namespace desktop_windows_detail;
  // Called both when texts arrive and when the page has loaded, so either may come first; the
  // script is run by the call that finds everything present.
  if (!startup_view_ || !startup_loaded_ || !startup_texts_) return;
  // Text content only: the page shows markup characters as they are.
  std::string script = "(function(){var s=document.getElementById(\"startup-stage\");if(s)s.textContent=";
  script += json_text(startup_texts_->first);
  script += ";var d=document.getElementById(\"startup-detail\");if(d)d.textContent=";
  script += json_text(startup_texts_->second);
  script += ";})();";
  run_script(startup_view_, script);
}

// Copies both texts, because the caller's views may be gone by the time the task runs. A later
// call replaces the stored pair.
void DesktopWindows::show_startup_stage(std::string_view title, std::string_view detail) {
  (void)post_to_ui([this, title = std::string(title), detail = std::string(detail)] {
    // Kept until the page has loaded, and written again on every load.
    startup_texts_ = std::pair(title, detail);
    apply_startup_texts();
  });
}

void DesktopWindows::show_deferred_update_notice(std::string_view text) {
  (void)post_to_ui([text = std::string(text)] {
    // The fixed "%s" format keeps percent signs in the text from being read as format directives.
    // The dialog has no parent, and the caller does not wait for it, unlike in
    // show_startup_failure.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                               text.c_str());
    const std::string title(kUpdateDeferredTitle);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
  });
}

// Blocks the calling thread until the dialog is gone. It must not be called on the UI thread,
// which would then be waiting for a task that only it can run.
void DesktopWindows::show_startup_failure(std::string_view text) {
  // The flag stands beside the condition variable because the dialog may be dismissed before the
  // wait begins; the wait then sees true and returns at once. Shared ownership lets the signal
  // handler and the waiting thread finish in either order.
  struct Dismissed {
    std::mutex lock;
    std::condition_variable done;
    bool dismissed = false;
  };
  auto state = std::make_shared<Dismissed>();
  const bool posted = post_to_ui([state, message = startup_failure_text(text)] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", message.c_str());
    const std::string title(kStartupFailedTitle);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    // Listens to "destroy" and not to "response", so every way the dialog can go wakes the waiting
    // thread. The handler gets a heap-allocated copy of the shared pointer, which the closure's
    // notifier deletes when the handler is disconnected.
    g_signal_connect_data(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) {
          auto& shared = *static_cast<std::shared_ptr<Dismissed>*>(data);
          std::lock_guard lock(shared->lock);
          shared->dismissed = true;
          shared->done.notify_all();
        }),
        new std::shared_ptr<Dismissed>(state),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Dismissed>*>(data); }, GConnectFlags{});
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  // With the queue closed there will be no dialog, so waiting for its dismissal would not end.
  if (!posted) return;
  std::unique_lock lock(state->lock);
  state->done.wait(lock, [&] { return state->dismissed; });
}

// Reads a separate flag and not windows_, which belongs to the UI thread. create_app_window sets
// it after the main window is in the map, and window_gone clears it before the entry is erased.
bool DesktopWindows::has_main_window() { return main_exists_.load(); }

boost::json::value DesktopWindows::read_display_layout() {
  namespace bj = boost::json;
#ifdef BRACKMOOR_FAULT_INJECTION
  // Present only in builds with the fault switch. It holds up the calling thread for the given
  // number of seconds, so "5" sleeps for 5,000,000 microseconds; text that does not start with a
  // number counts as 0.
  if (const char* stall = std::getenv("BRACKMOOR_TEST_UI_STALL_SECONDS"))
    g_usleep(static_cast<gulong>(std::strtoul(stall, nullptr, 10)) * G_USEC_PER_SEC);
#endif
  bj::array monitors;
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the count is 0 and the result is an empty array.
  const int count = display ? gdk_display_get_n_monitors(display) : 0;
  for (int index = 0; index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    if (!monitor) continue;
    // Work areas are in logical pixels already; the scale is GTK 3's integer.
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    bj::object work{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
    // The id is GDK's monitor index, so it may stand for another monitor after one is plugged in
    // or removed.
    monitors.push_back(bj::object{{"id", index},
                                  {"scaleFactor", gdk_monitor_get_scale_factor(monitor)},
                                  {"workArea", std::move(work)}});
  }
  return monitors;
}

bool DesktopWindows::any_pet_visible() const {
  for (const auto& [label, window] : windows_) {
    // Visible here means that the widget has been shown; a pet covered by other windows still
    // counts.
    if (window->pet && window->window != nullptr && gtk_widget_get_visible(window->window)) return true;
  }
  return false;
}

// Looks through the application windows first, then at the start-up window, which is found only
// while its view exists. The pointer is good until that window is destroyed, so code that runs
// later looks the label up again.
DesktopWindows::AppWindow* DesktopWindows::find_window(std::string_view label) {
  if (auto found = windows_.find(label); found != windows_.end()) return found->second.get();
  if (startup_entry_ && startup_view_ != nullptr && label == kStartupWindowLabel) return startup_entry_.get();
  return nullptr;
}

void DesktopWindows::emit_to(AppWindow& window, std::string_view channel, const boost::json::value& payload) {
  desktop_windows_detail::run_script(window.view, page_event_script(channel, payload));
}

// The window is looked up inside the task because it may close between posting and running; the
// event is then dropped.
void DesktopWindows::deliver_event(const std::string& window, const std::string& channel,
                                   const boost::json::value& payload) {
  (void)post_to_ui([this, window, channel, payload] {
    if (AppWindow* found = find_window(window)) emit_to(*found, channel, payload);
  });
}

namespace desktop_windows_detail {

// A long event's script, written on the link's thread (not on the window's)
// as the engine's line arrives; the line's storage goes with the script, on
// the window's thread.
class EventScriptText final : public LongValueText {
 public:
  // Room for the longest payload from the start (address space only), so
  // the script is never moved as it grows.
  EventScriptText(DesktopWindows& windows, std::string window, std::string_view channel)
      : windows_(windows), window_(std::move(window)), script_(channel, kAppLineLimit) {}
  void append(std::string_view piece) override { script_.append(piece); }
  // Moves the collected script out, so this is the last call the object can serve. The window is
  // still found by label later, on the UI thread.
  void finish(std::string line) override {
    windows_.run_event_script(window_, std::move(script_).finish(), std::move(line));
  }

 private:
  // A reference, so the DesktopWindows object must outlive each text that is still being written.
  DesktopWindows& windows_;
  std::string window_;
  PageEventTextScript script_;
};

}  // namespace desktop_windows_detail

std::unique_ptr<LongValueText> DesktopWindows::long_event_text(const std::string& window, const std::string& channel) {
  return std::make_unique<desktop_windows_detail::EventScriptText>(*this, window, channel);
}

// The line is captured without being read. Leaving it out of the capture would free its storage on
// the calling thread instead.
void DesktopWindows::run_event_script(const std::string& window, std::string script, std::string line) {
  (void)post_to_ui([this, window, script = std::move(script), line = std::move(line)] {
    if (AppWindow* found = find_window(window)) desktop_windows_detail::run_script(found->view, script);
  });
}

void DesktopWindows::emit_to_all_windows(std::string_view channel, const boost::json::value& payload) {
  (void)post_to_ui([this, channel = std::string(channel), payload] {
    // The entry remains after the start-up window has closed, so the view is what tells whether
    // there is still a page to reach.
    if (startup_view_ != nullptr && startup_entry_) emit_to(*startup_entry_, channel, payload);
    for (auto& [label, window] : windows_) emit_to(*window, channel, payload);
  });
}

void DesktopWindows::present_main_window() {
  auto found = windows_.find(kMainWindowLabel);
  if (found == windows_.end()) return;
  GtkWindow* window = GTK_WINDOW(found->second->window);
  // Minimised and hidden are separate states: deiconify undoes the first and show the second, and
  // present then raises the window and asks for focus.
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

// The label is taken by value because app_destroyed passes the one inside the AppWindow that erase
// destroys. The AppWindow pointer held by the signal handlers is dead after that. While the
// start-up window is still open, an empty windows_ does not ask for an exit.
void DesktopWindows::window_gone(std::string label) {
  if (label == kMainWindowLabel) main_exists_.store(false);
  windows_.erase(label);
  // The last window closed is an exit request.
  if (windows_.empty() && startup_window_ == nullptr) request_application_exit_from_ui();
}

// Moves and resizes go to the engine in GTK's logical pixels, each change once.
void DesktopWindows::forward_bounds(AppWindow& window) {
  namespace bj = boost::json;
  auto bridge = this->bridge();
  // An unrealised window has no place on screen yet. Returning before last_bounds is written
  // leaves the first real position to be sent.
  if (!bridge || !gtk_widget_get_realized(window.window)) return;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(GTK_WINDOW(window.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window.window), &width, &height);
  const std::array<double, 4> bounds{double(x), double(y), double(width), double(height)};
  // Configure events can repeat the same values. The doubles are converted from ints, so comparing
  // them exactly is enough.
  if (window.last_bounds == bounds) return;
  window.last_bounds = bounds;
  bj::object box;
  const char* names[] = {"x", "y", "width", "height"};
  // A window at 100,50 sized 920 by 680 gives {"x":100,"y":50,"width":920,"height":680} in value.
  // JSON has no form for infinity or NaN, hence the null.
  for (std::size_t index = 0; index < bounds.size(); ++index)
    box[names[index]] = std::isfinite(bounds[index]) ? bj::value(bounds[index]) : bj::value(nullptr);
  bj::object message{{"type", "window-event"}, {"window", window.label}, {"event", "bounds"}, {"bounds", box}};
  (void)send_app_message(*bridge, message);
}

void DesktopWindows::close_requested(AppWindow& window) {
  // Further clicks on the close button are swallowed while the page is still being told.
  if (window.closing) return;
  window.closing = true;
  let_page_finish(window, [this, label = window.label] {
    AppWindow* found = find_window(label);
    // The wait can take seconds, so the window is found again by its label. It may be gone, or a
    // new one may have been created under the same label; the new one has closing false and is
    // left alone.
    if (found == nullptr || !found->closing) return;
    // Reset before the engine is asked, so that a window which stays open can be closed by a later
    // request.
    found->closing = false;
    bool keep_open = false;
    window_close_requested(*found, keep_open);
    // Destroying the widget runs window_gone, which erases the entry, so found must not be used
    // after this.
    if (!keep_open) gtk_widget_destroy(found->window);
  });
}

// Tells the page that it is closing and calls then exactly once, when the script completes or
// after kPageCloseBoundMs. The timer starts before the wait for earlier input, so that wait counts
// towards the bound too.
void DesktopWindows::let_page_finish(AppWindow& window, std::function<void()> then) {
  using namespace desktop_windows_detail;
  auto finish = std::make_shared<PageFinish>();
  finish->then = std::move(then);
  // The notifier deletes the timer's copy of the pointer both when the timer fires and when run()
  // removes it early.
  finish->bound = g_timeout_add_full(G_PRIORITY_DEFAULT, kPageCloseBoundMs, DesktopWindowsCallbacks::page_finish_bound,
                                     new SharedFinish(finish),
                                     [](gpointer data) { delete static_cast<SharedFinish*>(data); });
  // After the keys the person typed last: they are what the page keeps.
  after_input(window.view, [view = window.view, finish] {
    // The completion callback of this evaluation is the sign that the page has taken the notice,
    // which is why run_script does not serve here.
    const std::string script = page_event_script(kClosingChannel, boost::json::object{});
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, DesktopWindowsCallbacks::page_finished, new SharedFinish(finish));
  });
}

// Runs after the main loop has quit and turns the context itself. All pages are told first and
// then waited for together, so three pages that hang cost about four seconds, not twelve. The
// engine is not asked and the windows are not destroyed here.
void DesktopWindows::let_pages_finish() {
  auto waiting = std::make_shared<std::size_t>(0);
  for (auto& [label, window] : windows_) {
    if (window->view == nullptr) continue;
    // Counted before the call, so the number is right even if the callback were to run at once.
    // Each callback runs once, which brings the count back to exactly 0.
    ++*waiting;
    let_page_finish(*window, [waiting] { --*waiting; });
  }
  while (*waiting > 0) g_main_context_iteration(nullptr, TRUE);
}

// Sets keep_open to tell close_requested whether to leave the window alone. Without a bridge it is
// false and the window is destroyed at once.
void DesktopWindows::window_close_requested(AppWindow& window, bool& keep_open) {
  auto bridge = this->bridge();
  keep_open = false;
  if (!bridge) return;
  // The engine was asked to end long ago and has not: the application ends.
  if (session_end_overdue(*bridge)) {
    bridge->exiting.store(true);
    request_exit(0);
    // The quit is already queued, so the window stays until the program ends. Destroying the last
    // window here would go through window_gone and ask for the application's exit a second time.
    keep_open = true;
    return;
  }
  // Once the engine heard the close request, whether and how the window
  // closes is its decision; without an engine the close goes ahead.
  keep_open = send_window_close(*bridge, window.label).has_value();
}

// Tries the window methods in the table first, then the general desktop methods, and answers with
// an error text when neither knows the name. An unknown method therefore still gets a reply.
void DesktopWindows::handle_host_request(std::string_view method, const boost::json::value& args, HostReply reply) {
  using namespace desktop_windows_detail;
  // One method the windows serve, and its work on the window `label` names.
  struct Row {
    std::string_view method;
    // A plain function pointer, to which lambdas without captures convert, so the table can be
    // constexpr; the object is passed in as self.
    void (*serve)(DesktopWindows& self, const std::string& label, const boost::json::value& args, HostReply& reply);
  };
  static constexpr std::array<Row, 5> kWindowMethods{{
      {"window-create", [](DesktopWindows& self, const std::string& label, const boost::json::value& args,
                           HostReply& reply) { reply.answer(self.create_app_window(label, args)); }},
      {"window-op", [](DesktopWindows& self, const std::string& label, const boost::json::value& args,
                       HostReply& reply) { reply.answer(self.window_operation(label, args)); }},
      {"eval", [](DesktopWindows& self, const std::string& label, const boost::json::value& args,
                  HostReply& reply) { reply.answer(self.evaluate(label, args)); }},
      {"surface", [](DesktopWindows& self, const std::string&, const boost::json::value& args, HostReply& reply) {
         // Passes the arguments to the main page as an event. Without a main window the event is
         // dropped, and the answer is still true.
         if (AppWindow* main = self.find_window(kMainWindowLabel); main != nullptr && main->label == kMainWindowLabel)
           self.emit_to(*main, "brackmoor-native", args);
         reply.answer(boost::json::value(true));
       }},
      {"quit", [](DesktopWindows& self, const std::string&, const boost::json::value&, HostReply& reply) {
         // The bridge is marked as exiting first, then the caller is answered, and only then is
         // the loop asked to stop, so the answer is given before the shutdown begins.
         if (auto bridge = self.bridge()) bridge->exiting.store(true);
         reply.answer(boost::json::value(true));
         self.request_exit(0);
       }},
  }};
  const std::string label(host_window_label(args));
  for (const Row& row : kWindowMethods) {
    if (row.method != method) continue;
    row.serve(*this, label, args, reply);
    return;
  }
  // The reply is lent by reference, so when this returns false it is still here for the error
  // below.
  if (handle_desktop_method(context_, method, args, reply)) return;
  reply.answer(std::unexpected(unsupported_host_method_text(method)));
}

std::expected<boost::json::value, std::string> DesktopWindows::evaluate(const std::string& label,
                                                                        const boost::json::value& args) {
  // find_window also knows the start-up window, so its label is refused explicitly; it gets the
  // same text as a closed window.
  AppWindow* window = find_window(label);
  if (window == nullptr || window->label == kStartupWindowLabel)
    return std::unexpected(std::string(kWindowClosedText));
  auto wrapper = eval_wrapper_for(args);
  if (!wrapper) return std::unexpected(std::string(wrapper.error()));
  desktop_windows_detail::run_script(window->view, *wrapper);
  // True means that the script was handed to the page, not that it ran without error; its result
  // is not part of this answer.
  return boost::json::value(true);
}

std::expected<boost::json::value, std::string> DesktopWindows::create_app_window(const std::string& label,
                                                                                  const boost::json::value& args) {
  using namespace desktop_windows_detail;
  // Creating a label that already exists reloads its page and leaves the window as it is: the
  // geometry in args is not applied.
  if (auto existing = windows_.find(label); existing != windows_.end()) {
    run_script(existing->second->view, "location.reload()");
    return boost::json::value(true);
  }
  auto bridge = this->bridge();
  std::filesystem::path data_folder;
  // The path is copied out while the folders are locked, and the lock ends with the statement,
  // before the appearance is read from disk.
  if (bridge) data_folder = bridge->folders.lock()->data_folder;
  const Appearance appearance = data_folder.empty() ? Appearance{} : read_boot_appearance(data_folder);
  const WindowGeometry geometry = read_window_geometry(args);

  auto entry = std::make_unique<AppWindow>();
  entry->owner = this;
  entry->label = label;
  entry->pet = is_pet_label(label);
  // Kept because entry is moved into windows_ further down, while the signal handlers need the
  // address. The unique_ptr owns the object, so its address does not change with the move.
  AppWindow* raw = entry.get();
  std::string script = app_window_script(label, appearance);
  if (automation_) script += page_fault_recorder_script();
  WebKitUserContentManager* content = page_content(raw, script);

  GtkSettings* settings = gtk_settings_get_default();
  // This setting belongs to the whole application, so GTK dialogs take the dark theme too.
  if (settings != nullptr) g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(kWindowTitle);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  // Rounds to the nearest pixel where a bare cast would cut off: 919.6 becomes 920, not 919.
  const int width = static_cast<int>(std::lround(geometry.width));
  const int height = static_cast<int>(std::lround(geometry.height));
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_web_context(),
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  keep_input_order(view);
  if (raw->pet) {
    // Pets: a frameless, transparent, always-on-top window that never takes focus.
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual has to be set before the window is realised. A screen without an RGBA visual
    // keeps its default one, and the pet is then not see-through.
    if (GdkVisual* rgba = screen != nullptr ? gdk_screen_get_rgba_visual(screen) : nullptr)
      gtk_widget_set_visual(window, rgba);
    // Stops GTK from painting its own background, which would cover the transparency; the view's
    // background is cleared below for the same reason.
    gtk_widget_set_app_paintable(window, TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_keep_below(GTK_WINDOW(window), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
    gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
    constexpr GdkRGBA kClear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &kClear);
    // A window that cannot be resized ignores its default size and follows its child, so the
    // requested size is put on the view.
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  } else {
    // Only the minimum fields are filled in, and GDK_HINT_MIN_SIZE says so. A requested size of
    // 800 by 600 is raised to 920 by 680.
    GdkGeometry hints{};
    hints.min_width = kMinimumWidth;
    hints.min_height = kMinimumHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Without a position the window manager chooses the place.
  if (geometry.position)
    gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(geometry.position->first)),
                    static_cast<int>(std::lround(geometry.position->second)));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Files dropped on the main window from other programs are the shell's:
  // it reads them and the page attaches them to the composer. Other windows
  // take no drops.
  if (label == kMainWindowLabel)
    take_file_drops(view);
  else
    gtk_drag_dest_unset(GTK_WIDGET(view));
  g_signal_connect(view, "decide-policy", G_CALLBACK(DesktopWindowsCallbacks::decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(DesktopWindowsCallbacks::create_view), raw);
  if (automation_) g_signal_connect(view, "close", G_CALLBACK(DesktopWindowsCallbacks::page_close), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(DesktopWindowsCallbacks::app_delete), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(DesktopWindowsCallbacks::app_configured), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(DesktopWindowsCallbacks::app_destroyed), raw);
  // Shows the view inside its window but not the window itself, which stays hidden until a Show
  // operation, so the page can load first.
  gtk_widget_show(GTK_WIDGET(view));
  entry->window = window;
  entry->view = view;
  // entry is empty after this, so everything that needs it comes before. The load starts
  // afterwards, when messages from the page can already find their window by label.
  windows_.emplace(label, std::move(entry));
  if (label == kMainWindowLabel) main_exists_.store(true);
  const std::string page(app_window_page(label));
  webkit_web_view_load_uri(view, page.c_str());
  return boost::json::value(true);
}

std::expected<boost::json::value, std::string> DesktopWindows::window_operation(const std::string& label,
                                                                                 const boost::json::value& args) {
  using namespace desktop_windows_detail;
  auto found = windows_.find(label);
  // Looks in windows_ alone, so the start-up window cannot be operated on and is reported as
  // closed.
  if (found == windows_.end()) return std::unexpected(std::string(kWindowClosedText));
  auto op = read_window_op(args);
  if (!op) return std::unexpected(std::string(op.error()));
  AppWindow& entry = *found->second;
  GtkWindow* window = GTK_WINDOW(entry.window);
  switch (op->action) {
    // The main window is shown before the start-up window is destroyed, so there is no moment
    // without a window. gtk_widget_destroy sends no "delete-event", so startup_delete and its exit
    // request do not run.
    case WindowAction::Show:
      gtk_widget_show(GTK_WIDGET(window));
      // A pet never takes the focus.
      if (!entry.pet) gtk_window_present(window);
      // The start-up window goes once the main window is up.
      if (label == kMainWindowLabel && startup_window_ != nullptr) gtk_widget_destroy(startup_window_);
      break;
    case WindowAction::Hide:
      gtk_widget_hide(GTK_WIDGET(window));
      break;
    case WindowAction::Focus:
      gtk_window_present(window);
      // Presenting activates the window; this puts the keyboard inside the page as well.
      gtk_widget_grab_focus(GTK_WIDGET(entry.view));
      break;
    case WindowAction::Restore:
      gtk_window_deiconify(window);
      break;
    // Goes straight to destruction: the page gets no closing notice and the engine is not asked,
    // unlike in close_requested.
    case WindowAction::Destroy:
      gtk_widget_destroy(GTK_WIDGET(window));  // entry is gone from here on
      break;
    case WindowAction::Drag:
      if (!begin_window_drag(window)) return std::unexpected(std::string("No pointer to drag the window with"));
      break;
    case WindowAction::Title:
      gtk_window_set_title(window, op->title.c_str());
      break;
    case WindowAction::Bounds: {
      const int width = static_cast<int>(std::lround(op->bounds.width));
      const int height = static_cast<int>(std::lround(op->bounds.height));
      gtk_window_move(window, static_cast<int>(std::lround(op->bounds.x)),
                      static_cast<int>(std::lround(op->bounds.y)));
      // A pet keeps the size of its page, which cannot be resized by hand.
      if (entry.pet) gtk_widget_set_size_request(GTK_WIDGET(entry.view), width, height);
      // GTK accepts only positive sizes here, so a width of 0 or below becomes 1. For windows
      // other than pets the minimum size hints still apply on top.
      gtk_window_resize(window, std::max(width, 1), std::max(height, 1));
      break;
    }
    case WindowAction::Reload:
      run_script(entry.view, "location.reload()");
      break;
    case WindowAction::Devtools: {
      WebKitSettings* settings = webkit_web_view_get_settings(entry.view);
      // The inspector works only with developer extras enabled, so the setting comes before the
      // call that shows it.
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_web_inspector_show(webkit_web_view_get_inspector(entry.view));
      break;
    }
    case WindowAction::Workspaces:
      gtk_window_stick(window);
      break;
    case WindowAction::IgnoreMouse: {
      // An empty input shape lets every click through to what lies below.
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
      // A window that has not been shown yet has no GDK surface for the shape to act on; realising
      // it creates one without showing the window.
      if (surface == nullptr) {
        gtk_widget_realize(GTK_WIDGET(window));
        surface = gtk_widget_get_window(GTK_WIDGET(window));
      }
      if (op->ignore_mouse) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), empty);
        cairo_region_destroy(empty);
      } else {
        // A null region removes the shape, and the whole window takes clicks again.
        gtk_widget_input_shape_combine_region(GTK_WIDGET(window), nullptr);
      }
      (void)surface;
      break;
    }
  }
  return boost::json::value(true);
}

}  // namespace brackmoor::shell
