/*
 * Brings the windowed program up and carries it to the end of its process. After the
 * single-instance claim and the toolkit's start, run_desktop_application creates the windows and
 * the bridge, ties second starts and exit signals to the main loop, and posts the remaining
 * start-up work to the user-interface thread. The loop's exit code then passes through
 * finish_application_exit to end_process, which does not return.
 */
#include "shell/app/desktop_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "shell/app/desktop_windows.h"
#include "shell/app/display_watcher.h"
#include "shell/app/input_order.h"
#include "shell/app/single_instance.h"
#include "shell/config/shell_config.h"
#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"
#include "shell/pages/boot_appearance.h"
#include "shell/startup/data_folder.h"
#include "shell/startup/start_backend.h"

namespace brackmoor::shell {

namespace desktop_application_detail {

// std::_Exit runs no destructors or exit handlers and need not flush streams, so both are flushed
// by hand; buffered output could be lost otherwise.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // The quick exit below skips the leak check a normal exit would run.
  __lsan_do_leak_check();
#endif
  // The toolkit's and the web views' teardown is left to the system.
  std::_Exit(code);
}

void write_start_failure(std::string_view text) {
  std::string line(kStartFailedPrefix);
  line += text;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void set_default_icon(const ShellContext& context) {
  // The pixel buffer is passed on without its length, so a shorter one would be read past its end.
  // A side of 32, for example, would need 32 * 32 * 4 = 4096 bytes.
  if (context.default_window_icon.size() != kDefaultIconSide * kDefaultIconSide * 4) return;
  // The pixbuf refers to these bytes without copying them, so `context` must outlive the icon; it
  // does, as run_desktop_application never returns to its caller.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(const_cast<guchar*>(context.default_window_icon.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                             kDefaultIconSide, kDefaultIconSide, kDefaultIconSide * 4, nullptr,
                                             nullptr);
  if (!icon) return;
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

// GLib calls this from the main loop, not inside the signal handler, so it may work with the
// windows. Continuing keeps the source for further signals.
gboolean on_exit_signal(gpointer data) {
  static_cast<DesktopWindows*>(data)->request_application_exit_from_ui();
  return G_SOURCE_CONTINUE;
}

// Accepts until nothing is waiting, so several starts behind one wake-up are all served.
gboolean on_second_start(gint fd, GIOCondition, gpointer data) {
  while (accept_second_start(fd)) static_cast<DesktopWindows*>(data)->present_main_window();
  return G_SOURCE_CONTINUE;
}

}  // namespace desktop_application_detail

void run_desktop_application(const ShellContext& context) {
  using namespace desktop_application_detail;
  const InstanceClaim instance = claim_single_instance();
  if (!instance.primary) {
    std::fwrite(kHandedOverText.data(), 1, kHandedOverText.size(), stderr);
    end_process(0);
  }

  const std::string identifier = context.config.identifier;
  // Set before the toolkit starts, because GTK takes its default window class from the program
  // name.
  g_set_prgname(identifier.c_str());
  g_set_application_name(context.config.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // The application cannot be built without a display: reported, and
    // the process ends with 0 as after any failed build of the application.
    const char* display = std::getenv("DISPLAY");
    std::string text = "cannot open display: ";
    text += display != nullptr ? display : "";
    write_start_failure(text);
    end_process(0);
  }
  set_default_icon(context);
  order_page_input();

  auto windows = std::make_shared<DesktopWindows>();
  auto bridge = std::make_shared<Bridge>(windows);
  windows->attach(bridge, context.config.product_name, context.config.version);
  // The callbacks get a bare pointer; the local `windows` keeps the object alive, since this
  // function ends only with the process.
  if (instance.listen) g_unix_fd_add(instance.listen.get(), G_IO_IN, on_second_start, windows.get());
  g_unix_signal_add(SIGTERM, on_exit_signal, windows.get());
  g_unix_signal_add(SIGINT, on_exit_signal, windows.get());

  (void)windows->post_to_ui([windows, bridge] {
    // The saved appearance, when the data folder is already there; it is
    // only read, never created here.
    const Appearance appearance = read_boot_appearance(resolve_data_folder());
    windows->open_startup_window(appearance_json(appearance));
    start_display_watcher(bridge, [windows] { return windows->any_pet_visible(); });
    try {
      // The detached thread holds its own share of the bridge. If the system can't create a
      // thread, the constructor throws and the application ends with code 1.
      std::thread([bridge] { run_backend_thread(bridge); }).detach();
    } catch (const std::system_error& error) {
      write_start_failure(error.what());
      bridge->exiting.store(true);
      windows->request_exit(1);
    }
  });
  const int code = windows->run();
  finish_application_exit(*bridge);
  end_process(code);
}

}  // namespace brackmoor::shell
