// Pieces of the shell's window side on their own, for their tests.
//   app_probe FRONTEND_ROOT LABEL PAGE_URL [engine]
// A web view with the shell's two URL schemes and nothing else of the
// application: it loads one page under a window label of the test's choice
// and writes every answer the view receives, as a JSON line, to $PROBE_LOG.
// With "engine" its standard input and output are the engine link (the test
// plays the engine).
//   app_probe pointer
// Writes the pointer notice the display watcher would send now.
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/json/json.h"
#include "shell/app/display_watcher.h"
#include "shell/app/url_schemes.h"
#include "shell/link/bridge.h"
#include "shell/link/engine_reader.h"
#include "shell/link/engine_thread.h"
#include "shell/link/host_request_handler.h"

namespace {

namespace bj = boost::json;
using namespace brackmoor::shell;

// The smallest window side a Bridge can be built with. Posting a task works as in the application;
// host requests go unanswered, and events, notices and exit requests are ignored.
class ProbeSide final : public HostRequestHandler {
 public:
  // The task moves to the heap because it runs later, from the GTK main loop. G_SOURCE_REMOVE
  // makes it run once, and the destroy callback then frees it. A task posted before gtk_main
  // starts waits until the loop runs.
  bool post_to_ui(std::function<void()> task) override {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }
  void handle_host_request(std::string_view, const bj::value&, HostReply) override {}
  void deliver_event(const std::string&, const std::string&, const bj::value&) override {}
  void emit_to_all_windows(std::string_view, const bj::value&) override {}
  bool has_main_window() override { return true; }
  bj::value read_display_layout() override { return bj::array(); }
  void show_startup_stage(std::string_view, std::string_view) override {}
  void show_deferred_update_notice(std::string_view) override {}
  void show_startup_failure(std::string_view) override {}
  void request_exit(int) override {}
};

// Set once in main before any signal is connected; the handlers write to it without a null check.
FILE* probe_log = nullptr;

// Flushed after each line, so a test can read the entries while the probe still runs.
void write_entry(const bj::object& entry) {
  const std::string line = brackmoor::common::json::to_sorted_string(entry) + "\n";
  std::fputs(line.c_str(), probe_log);
  std::fflush(probe_log);
}

// Logs one answer's address, status and type. The property may be notified while there is still no
// response, and a response without a type is logged with an empty one.
void response_arrived(WebKitWebResource* resource, GParamSpec*, gpointer) {
  WebKitURIResponse* response = webkit_web_resource_get_response(resource);
  if (response == nullptr) return;
  const char* mime = webkit_uri_response_get_mime_type(response);
  write_entry(bj::object{{"uri", webkit_web_resource_get_uri(resource)},
                         {"status", webkit_uri_response_get_status_code(response)},
                         {"mime", mime != nullptr ? mime : ""}});
}

// The response is not there yet when a resource starts loading, so the entry is written later,
// from the notification.
void resource_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  g_signal_connect(resource, "notify::response", G_CALLBACK(response_arrived), nullptr);
}

// WebKit reports the finished event for failed loads too, so "loaded" marks the end of loading and
// not its success.
void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) write_entry(bj::object{{"loaded", webkit_web_view_get_uri(view)}});
}

}  // namespace

// Exit code 2 means the probe could not begin: too few arguments, no display or no log file. In
// pointer mode, 1 means that no position could be read.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "pointer") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    auto pointer = read_pointer_position();
    if (!pointer) return 1;
    std::puts(brackmoor::common::json::to_sorted_string(cursor_notice(pointer->first, pointer->second)).c_str());
    return 0;
  }
  if (argc < 4) return 2;
  const char* log_path = std::getenv("PROBE_LOG");
  probe_log = log_path != nullptr ? std::fopen(log_path, "a") : stderr;
  if (probe_log == nullptr || !gtk_init_check(nullptr, nullptr)) return 2;
  auto side = std::make_shared<ProbeSide>();
  auto bridge = std::make_shared<Bridge>(side);
  bridge->folders.lock()->frontend_root = argv[1];
  if (argc > 4 && std::string(argv[4]) == "engine") {
    // The engine link takes over standard output here, so log entries must go to the file or to
    // standard error. The duplicates give the link descriptors of its own, and closing them leaves
    // the process's standard streams open.
    bridge->engine_input.lock()->reset(::dup(STDOUT_FILENO));
    // fetch_add returns the value before the addition; adding 1 gives the number now stored, which
    // the reader must be started with.
    const std::uint64_t generation = bridge->generation.fetch_add(1) + 1;
    boost::asio::posix::stream_descriptor output(bridge->engine_thread->context(), ::dup(STDIN_FILENO));
    run_engine_reader(bridge, std::move(output), generation);
  }
  const std::string label = argv[2];
  WebKitWebView* probe_view = nullptr;
  // The callback captures by reference: probe_view is still null here and gets its value below,
  // before the page is loaded. Both captured locals live in main, which stays in gtk_main while
  // requests arrive. Any other view gets no label.
  register_url_schemes(webkit_web_context_get_default(), bridge,
                       [&](WebKitWebView* view) -> std::optional<std::string> {
                         if (view == probe_view) return label;
                         return std::nullopt;
                       });
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  probe_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(probe_view));
  // Connected before the load starts, so the page's own response is logged as well.
  g_signal_connect(probe_view, "resource-load-started", G_CALLBACK(resource_started), nullptr);
  g_signal_connect(probe_view, "load-changed", G_CALLBACK(load_changed), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(probe_view, argv[3]);
  gtk_main();
  return 0;
}
