// The window side of the desktop program on GTK 3 and WebKitGTK: the
// start-up window, the engine's windows, the dialogs and the user-interface
// thread's task queue. Every toolkit call happens on the thread that runs
// the GLib main loop (the user-interface thread).
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/guarded.h"
#include "shell/app/desktop_context.h"
#include "shell/link/host_request_handler.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCValue JSCValue;
typedef struct _GtkWindow GtkWindow;

namespace brackmoor::shell {

struct Bridge;

/// The label of the start-up window.
inline constexpr std::string_view kStartupWindowLabel = "startup";
/// The label of the application's main window.
inline constexpr std::string_view kMainWindowLabel = "main";
/// The start-up failure dialog's title.
inline constexpr std::string_view kStartupFailedTitle = "Wrenhollow · Startup failed";
/// The deferred-update notice's title.
inline constexpr std::string_view kUpdateDeferredTitle = "Wrenhollow · Update deferred";
/// Starts a system move-drag of `window` from where the pointer is; false
/// when the display has no pointer. On the user-interface thread.
bool begin_window_drag(GtkWindow* window);

/// The start-up failure dialog's text around `error`.
std::string startup_failure_text(std::string_view error);

/// The windows and dialogs; one per process, alive until it ends.
class DesktopWindows final : public HostRequestHandler {
 public:
  DesktopWindows();
  ~DesktopWindows() override;

  /// The shared state and the application's name and version; set once,
  /// before the first task runs.
  void attach(const std::shared_ptr<Bridge>& bridge, std::string product_name = {}, std::string version = {});

  /// Builds the start-up window on `appearance` (a JSON object's text) and
  /// registers the start-up page's scheme. On the user-interface thread.
  void open_startup_window(std::string_view appearance);
  /// What the desktop host methods reach of the application.
  DesktopContext& context() { return context_; }
  /// Restores, shows and focuses "main" when it exists (a second start).
  void present_main_window();
  /// An exit request (a signal, the last window closed): "app-quit" to the
  /// engine, or the exit at once when it cannot be told.
  void request_application_exit_from_ui();

  /// Runs the main loop until an exit was asked for; answers the exit code.
  int run();

  bool post_to_ui(std::function<void()> task) override;
  void handle_host_request(std::string_view method, const boost::json::value& args, HostReply reply) override;
  void deliver_event(const std::string& window, const std::string& channel,
                     const boost::json::value& payload) override;
  /// Runs an event's written script in the window labelled `window`, on the
  /// user-interface thread; `line`, the engine's line it was written from,
  /// is let go there too. Any thread.
  void run_event_script(const std::string& window, std::string script, std::string line);
  void emit_to_all_windows(std::string_view channel, const boost::json::value& payload) override;
  bool has_main_window() override;
  /// Whether a pet window is on screen; on the user-interface thread.
  bool any_pet_visible() const;
  boost::json::value read_display_layout() override;
  void show_startup_stage(std::string_view title, std::string_view detail) override;
  void show_deferred_update_notice(std::string_view text) override;
  void show_startup_failure(std::string_view text) override;
  void request_exit(int code) override;

  /// One window with a page: the start-up window or one the engine asked for.
  struct AppWindow {
    DesktopWindows* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool pet = false;
    /// A close was asked for and waits for the page to have heard it.
    bool closing = false;
    /// The last "bounds" notice sent, to send each change once.
    std::optional<std::array<double, 4>> last_bounds;
  };

 private:
  static int drain_tasks(void* self);
  void run_next_task();
  std::expected<boost::json::value, std::string> create_app_window(const std::string& label,
                                                                   const boost::json::value& args);
  std::expected<boost::json::value, std::string> window_operation(const std::string& label,
                                                                  const boost::json::value& args);
  std::expected<boost::json::value, std::string> evaluate(const std::string& label, const boost::json::value& args);
  WebKitUserContentManager* page_content(AppWindow* window, const std::string& script);
  // WebKit automation, under the test switch only.
  void allow_automation();
  WebKitWebView* automation_main_view();
  void apply_startup_texts();
  void window_gone(std::string label);
  void emit_to(AppWindow& window, std::string_view channel, const boost::json::value& payload);
  std::unique_ptr<LongValueText> long_event_text(const std::string& window, const std::string& channel) override;
  AppWindow* find_window(std::string_view label);
  void forward_bounds(AppWindow& window);
  void window_close_requested(AppWindow& window, bool& keep_open);
  /// A close of `window` the person or its page asked for: once its page
  /// has heard that it closes, the engine decides, as for any close.
  void close_requested(AppWindow& window);
  /// Tells the page of `window` that it closes and calls `then` once the
  /// page has taken that, or once it has had kPageCloseBoundMs for it.
  void let_page_finish(AppWindow& window, std::function<void()> then);
  /// Every window's page hears that it closes; returns once all have taken
  /// it or the bound has passed. The program's last step before it ends.
  void let_pages_finish();

  // The pages' calls (page_commands.cpp).
  using PageOutcome = std::expected<boost::json::value, std::string>;
  /// Settles a page's call with its reply's JSON text ({"ok":true,"value":…}
  /// or {"error":…}), once, on the user-interface thread.
  using PageAnswer = std::function<void(std::string)>;
  void page_message(AppWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
  void page_call(AppWindow& window, std::string_view name, const boost::json::value& args, PageAnswer answer);
  void page_invoke(AppWindow& window, const boost::json::value& args, PageAnswer answer);
  PageOutcome page_eval_result(AppWindow& window, const boost::json::value& args);
  void page_restart(AppWindow& window, PageAnswer answer);
  PageOutcome page_operation(AppWindow& window, std::string_view name, const boost::json::value& args);
  PageOutcome window_read(AppWindow& window, std::string_view name, const boost::json::value& args);

  std::shared_ptr<Bridge> bridge() const { return bridge_.lock(); }
  std::weak_ptr<Bridge> bridge_;  // the Bridge owns this handler
  std::string product_name_;
  std::string version_;
  DesktopContext context_;
  GMainLoop* loop_ = nullptr;

  /// Tasks for the user-interface thread, posted from any thread.
  struct TaskQueue {
    std::deque<std::function<void()>> tasks;
    bool drain_scheduled = false;
    bool closed = false;
    std::optional<int> exit_code;
  };
  common::async::Guarded<TaskQueue> queue_;

  std::atomic<bool> main_exists_{false};
  /// Whether the test switch allowed WebKit automation; set before any
  /// window of the engine's is built.
  bool automation_ = false;

  // The user-interface thread's own state.
  GtkWidget* startup_window_ = nullptr;
  WebKitWebView* startup_view_ = nullptr;
  std::unique_ptr<AppWindow> startup_entry_;
  bool startup_loaded_ = false;
  std::optional<std::pair<std::string, std::string>> startup_texts_;
  std::map<std::string, std::unique_ptr<AppWindow>, std::less<>> windows_;

  friend struct DesktopWindowsCallbacks;
};

}  // namespace brackmoor::shell
