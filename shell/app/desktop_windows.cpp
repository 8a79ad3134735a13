#include "shell/app/desktop_windows.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <condition_variable>
#include <cstdlib>

#include "common/json/json.h"
#include "shell/app/host_methods.h"
#include "shell/app/startup_page.h"
#include "shell/app/url_schemes.h"
#include "shell/config/shell_config.h"
#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"

namespace brackmoor::shell {

namespace desktop_windows_detail {

namespace bj = boost::json;

constexpr std::string_view kFailureLead =
    "Wrenhollow could not finish starting. Your saved projects have not been removed.";
constexpr std::string_view kFailureHint =
    "If the error mentions WebKitGTK, install or repair the libwebkit2gtk-4.1 package. Otherwise reinstall the "
    "current full installer and share this message if it still fails.";
constexpr std::string_view kWindowTitle = "Wrenhollow";
constexpr std::string_view kPetPrefix = "pet-";
constexpr int kStartupWidth = 460;
constexpr int kStartupHeight = 360;
constexpr double kDefaultWidth = 1440;
constexpr double kDefaultHeight = 940;
constexpr int kMinimumWidth = 920;
constexpr int kMinimumHeight = 680;
constexpr GdkRGBA kStartupBackground{12.0 / 255.0, 12.0 / 255.0, 14.0 / 255.0, 1.0};

std::string unsupported(std::string_view method) {
  std::string text = "Unsupported native operation: ";
  text += method;
  return text;
}

const bj::object* object_of(const bj::value& args) { return args.if_object(); }

std::optional<std::string> text_arg(const bj::value& args, std::string_view key) {
  const bj::object* object = object_of(args);
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  if (found && found->is_string()) return std::string(found->get_string());
  return std::nullopt;
}

std::optional<double> number_arg(const bj::value& args, std::string_view key) {
  const bj::object* object = object_of(args);
  const bj::value* found = object ? object->if_contains(key) : nullptr;
  if (!found) return std::nullopt;
  if (found->is_double()) return found->get_double();
  if (found->is_int64()) return static_cast<double>(found->get_int64());
  if (found->is_uint64()) return static_cast<double>(found->get_uint64());
  return std::nullopt;
}

std::string json_text(std::string_view text) { return common::json::to_sorted_string(bj::value(bj::string(text))); }

void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The start-up page's files; anything else is 404 with an empty body.
void serve_startup_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto found = read_startup_page_address(uri != nullptr ? uri : "");
  GBytes* bytes = found ? g_bytes_new(found->body.data(), found->body.size()) : g_bytes_new(nullptr, 0);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  if (found) {
    const std::string mime(found->mime);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_startup_scheme() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  const std::string scheme(kStartupScheme);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), scheme.c_str(), serve_startup_page,
                                         nullptr, nullptr);
}

void set_window_background(GtkWidget* window) {
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(12,12,14); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

}  // namespace desktop_windows_detail

// The toolkit's signal handlers.
struct DesktopWindowsCallbacks {
  static gboolean startup_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopWindows*>(data);
    // Closing the start-up window ends the application at once; the final
    // exit stops any engine already started.
    if (auto bridge = self->bridge()) bridge->exiting.store(true);
    self->request_exit(0);
    return FALSE;
  }

  static void startup_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopWindows*>(data);
    self->startup_window_ = nullptr;
    self->startup_view_ = nullptr;
  }

  static void startup_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<DesktopWindows*>(data);
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->startup_loaded_ = true;
    self->apply_startup_texts();
  }

  static gboolean app_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    // Once the engine heard the close request, whether and how the window
    // closes is its decision; without an engine the close goes ahead.
    auto bridge = window->owner->bridge();
    return bridge && send_window_close(*bridge, window->label).has_value() ? TRUE : FALSE;
  }

  static void app_destroyed(GtkWidget*, gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    window->owner->window_gone(window->label);
  }

  // Only the window's own front end may be loaded; pages open no windows.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* window = static_cast<DesktopWindows::AppWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && std::string_view(uri).starts_with(window->allowed_prefix))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
};

std::string startup_failure_text(std::string_view error) {
  using namespace desktop_windows_detail;
  std::string text(kFailureLead);
  text += "\n\n";
  text += error;
  text += "\n\n";
  text += kFailureHint;
  return text;
}

DesktopWindows::DesktopWindows() : loop_(g_main_loop_new(nullptr, FALSE)) {}

DesktopWindows::~DesktopWindows() { g_main_loop_unref(loop_); }

void DesktopWindows::attach(const std::shared_ptr<Bridge>& bridge) { bridge_ = bridge; }

int DesktopWindows::drain_tasks(void* self) {
  static_cast<DesktopWindows*>(self)->run_next_task();
  return G_SOURCE_REMOVE;
}

// One task per turn of the loop, so input and drawing go on between tasks;
// the next turn is queued before the task runs.
void DesktopWindows::run_next_task() {
  std::function<void()> task;
  {
    std::lock_guard lock(queue_lock_);
    if (tasks_.empty()) {
      drain_scheduled_ = false;
      return;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
    if (tasks_.empty())
      drain_scheduled_ = false;
    else
      g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, this, nullptr);
  }
  task();
}

bool DesktopWindows::post_to_ui(std::function<void()> task) {
  std::lock_guard lock(queue_lock_);
  if (closed_) return false;
  tasks_.push_back(std::move(task));
  if (!drain_scheduled_) {
    drain_scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, this, nullptr);
  }
  return true;
}

int DesktopWindows::run() {
  g_main_loop_run(loop_);
  std::lock_guard lock(queue_lock_);
  closed_ = true;
  tasks_.clear();
  return exit_code_.value_or(0);
}

void DesktopWindows::request_exit(int code) {
  std::lock_guard lock(queue_lock_);
  if (!exit_code_) exit_code_ = code;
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

void DesktopWindows::request_application_exit_from_ui() {
  auto bridge = this->bridge();
  if (!bridge || request_application_exit(*bridge)) request_exit(0);
}

void DesktopWindows::open_startup_window(std::string_view appearance) {
  using namespace desktop_windows_detail;
  register_startup_scheme();
  register_url_schemes(webkit_web_context_get_default(), bridge(), [this](WebKitWebView* view) -> std::optional<std::string> {
    for (const auto& [label, window] : windows_)
      if (window->view == view) return label;
    return std::nullopt;
  });
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string script = "window.__BRACKMOOR_BOOT_APPEARANCE__=";
  script += appearance;
  script += ";";
  WebKitUserScript* boot = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, boot);
  webkit_user_script_unref(boot);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(kWindowTitle);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  set_window_background(window);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  webkit_web_view_set_background_color(view, &kStartupBackground);
  gtk_widget_set_size_request(GTK_WIDGET(view), kStartupWidth, kStartupHeight);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(DesktopWindowsCallbacks::startup_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(DesktopWindowsCallbacks::startup_destroyed), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(DesktopWindowsCallbacks::startup_load_changed), this);
  startup_window_ = window;
  startup_view_ = view;
  const std::string address(kStartupPageAddress);
  webkit_web_view_load_uri(view, address.c_str());
  gtk_widget_show_all(window);
}

void DesktopWindows::apply_startup_texts() {
  using namespace desktop_windows_detail;
  if (!startup_view_ || !startup_loaded_ || !startup_texts_) return;
  // Text content only: the page shows markup characters as they are.
  std::string script = "(function(){var s=document.getElementById(\"startup-stage\");if(s)s.textContent=";
  script += json_text(startup_texts_->first);
  script += ";var d=document.getElementById(\"startup-detail\");if(d)d.textContent=";
  script += json_text(startup_texts_->second);
  script += ";})();";
  run_script(startup_view_, script);
}

void DesktopWindows::show_startup_stage(std::string_view title, std::string_view detail) {
  (void)post_to_ui([this, title = std::string(title), detail = std::string(detail)] {
    // Kept until the page has loaded, and written again on every load.
    startup_texts_ = std::pair(title, detail);
    apply_startup_texts();
  });
}

void DesktopWindows::show_deferred_update_notice(std::string_view text) {
  (void)post_to_ui([text = std::string(text)] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                               text.c_str());
    const std::string title(kUpdateDeferredTitle);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
  });
}

void DesktopWindows::show_startup_failure(std::string_view text) {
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
  if (!posted) return;
  std::unique_lock lock(state->lock);
  state->done.wait(lock, [&] { return state->dismissed; });
}

bool DesktopWindows::has_main_window() { return main_exists_.load(); }

boost::json::value DesktopWindows::read_display_layout() {
  namespace bj = boost::json;
#ifdef BRACKMOOR_FAULT_INJECTION
  if (const char* stall = std::getenv("BRACKMOOR_TEST_UI_STALL_SECONDS"))
    g_usleep(static_cast<gulong>(std::strtoul(stall, nullptr, 10)) * G_USEC_PER_SEC);
#endif
  bj::array monitors;
  GdkDisplay* display = gdk_display_get_default();
  const int count = display ? gdk_display_get_n_monitors(display) : 0;
  for (int index = 0; index < count; ++index) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, index);
    if (!monitor) continue;
    // Work areas are in logical pixels already; the scale is GTK 3's integer.
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    bj::object work{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}};
    monitors.push_back(bj::object{{"id", index},
                                  {"scaleFactor", gdk_monitor_get_scale_factor(monitor)},
                                  {"workArea", std::move(work)}});
  }
  return monitors;
}

void DesktopWindows::deliver_event(const std::string&, const std::string&, const boost::json::value&) {
  // Pages have no bridge to the engine yet: their events are dropped.
}

void DesktopWindows::emit_to_all_windows(std::string_view, const boost::json::value&) {
  // As deliver_event: no page listens yet.
}

void DesktopWindows::present_main_window() {
  auto found = windows_.find(kMainWindowLabel);
  if (found == windows_.end()) return;
  GtkWindow* window = GTK_WINDOW(found->second->window);
  gtk_window_deiconify(window);
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_present(window);
}

void DesktopWindows::window_gone(std::string label) {
  if (label == kMainWindowLabel) main_exists_.store(false);
  windows_.erase(label);
  // The last window closed is an exit request.
  if (windows_.empty() && startup_window_ == nullptr) request_application_exit_from_ui();
}

void DesktopWindows::handle_host_request(std::string_view method, const boost::json::value& args, HostReply reply) {
  using namespace desktop_windows_detail;
  const std::string label = text_arg(args, "window").value_or(std::string(kMainWindowLabel));
  if (method == "window-create") {
    reply.answer(create_app_window(label, args));
  } else if (method == "window-op") {
    reply.answer(window_operation(label, args));
  } else if (method == "quit") {
    if (auto bridge = this->bridge()) bridge->exiting.store(true);
    reply.answer(boost::json::value(true));
    request_exit(0);
  } else {
    DesktopContext context{bridge(), nullptr, nullptr, [this](int code) { request_exit(code); }, nullptr};
    if (!handle_desktop_method(context, method, args, reply)) reply.answer(std::unexpected(unsupported(method)));
  }
}

std::expected<boost::json::value, std::string> DesktopWindows::create_app_window(const std::string& label,
                                                                                  const boost::json::value& args) {
  using namespace desktop_windows_detail;
  if (auto existing = windows_.find(label); existing != windows_.end()) {
    run_script(existing->second->view, "location.reload()");
    return boost::json::value(true);
  }
  // Pet windows come with the pages' bridge.
  if (label.starts_with(kPetPrefix)) return std::unexpected(unsupported("window-create"));
  auto bridge = this->bridge();
  std::filesystem::path root;
  if (bridge) {
    std::lock_guard lock(bridge->folders_lock);
    root = bridge->frontend_root;
  }
  GError* error = nullptr;
  gchar* root_uri = g_filename_to_uri(root.c_str(), nullptr, &error);
  if (!root_uri) {
    std::string text = error ? error->message : "The front end's folder has no address.";
    g_clear_error(&error);
    return std::unexpected(std::move(text));
  }
  auto entry = std::make_unique<AppWindow>();
  entry->owner = this;
  entry->label = label;
  entry->allowed_prefix = std::string(root_uri) + "/";
  const std::string page = entry->allowed_prefix + "index.html";
  g_free(root_uri);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title(kWindowTitle);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  const double width = number_arg(args, "width").value_or(kDefaultWidth);
  const double height = number_arg(args, "height").value_or(kDefaultHeight);
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(width)),
                              static_cast<int>(std::lround(height)));
  GdkGeometry hints{};
  hints.min_width = kMinimumWidth;
  hints.min_height = kMinimumHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  const auto x = number_arg(args, "x");
  const auto y = number_arg(args, "y");
  if (x && y) gtk_window_move(GTK_WINDOW(window), static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y)));
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  AppWindow* raw = entry.get();
  g_signal_connect(view, "decide-policy", G_CALLBACK(DesktopWindowsCallbacks::decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(DesktopWindowsCallbacks::create_view), raw);
  g_signal_connect(window, "delete-event", G_CALLBACK(DesktopWindowsCallbacks::app_delete), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(DesktopWindowsCallbacks::app_destroyed), raw);
  gtk_widget_show(GTK_WIDGET(view));
  entry->window = window;
  entry->view = view;
  windows_.emplace(label, std::move(entry));
  if (label == kMainWindowLabel) main_exists_.store(true);
  webkit_web_view_load_uri(view, page.c_str());
  return boost::json::value(true);
}

std::expected<boost::json::value, std::string> DesktopWindows::window_operation(const std::string& label,
                                                                                 const boost::json::value& args) {
  using namespace desktop_windows_detail;
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::unexpected(std::string("Window closed"));
  GtkWindow* window = GTK_WINDOW(found->second->window);
  const auto op = text_arg(args, "op");
  if (op == "title") {
    const std::string title = text_arg(args, "title").value_or(std::string(kWindowTitle));
    gtk_window_set_title(window, title.c_str());
    return boost::json::value(true);
  }
  if (op == "show") {
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
    // The start-up window goes once the main window is up.
    if (label == kMainWindowLabel && startup_window_ != nullptr) gtk_widget_destroy(startup_window_);
    return boost::json::value(true);
  }
  return std::unexpected(std::string("Unknown window action"));
}

}  // namespace brackmoor::shell
