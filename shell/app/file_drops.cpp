#include "shell/app/file_drops.h"

#include "shell/pages/dropped_files.h"
#include "shell/pages/page_bridge.h"

#include <boost/json/object.hpp>

#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

namespace brackmoor::shell {
namespace {

constexpr const char* kStateKey = "brackmoor-file-drop";

// The drop asked for its addresses and not yet answered.
struct DropState {
  GdkDragContext* pending = nullptr;
  double x = 0;
  double y = 0;

  void clear() {
    if (pending != nullptr) g_object_unref(pending);
    pending = nullptr;
  }
  ~DropState() { clear(); }
};

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next)
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list_target()) return true;
  return false;
}

// A file: address of this machine gives its path; any other address none.
DroppedAddress address_of(const char* uri) {
  DroppedAddress address{uri, std::nullopt};
  gchar* host = nullptr;
  if (gchar* path = g_filename_from_uri(uri, &host, nullptr)) {
    if (host == nullptr || std::strcmp(host, "localhost") == 0 || std::strcmp(host, g_get_host_name()) == 0)
      address.path = path;
    g_free(path);
  }
  g_free(host);
  return address;
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* state = static_cast<DropState*>(data);
  // A drag of the page's own (a link, a picture) stays the page's.
  if (gtk_drag_get_source_widget(context) != nullptr || !offers_uri_list(context)) return FALSE;
  state->clear();
  state->pending = GDK_DRAG_CONTEXT(g_object_ref(context));
  // The page's coordinates: the view's pixels over its zoom.
  const double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(widget));
  state->x = zoom > 0 ? x / zoom : x;
  state->y = zoom > 0 ? y / zoom : y;
  gtk_drag_get_data(widget, context, uri_list_target(), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data) {
  auto* state = static_cast<DropState*>(data);
  if (state->pending == nullptr || state->pending != context) return;
  // The answer to the shell's own request: not WebKit's to see.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<DroppedAddress> addresses;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) addresses.push_back(address_of(*uri));
    g_strfreev(uris);
  }
  const double x = state->x;
  const double y = state->y;
  state->clear();
  gtk_drag_finish(context, !addresses.empty(), FALSE, time);
  if (addresses.empty()) return;
  const std::string script = page_event_script(kDroppedFilesChannel, dropped_files_event(addresses, x, y));
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(widget), script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

void take_file_drops(WebKitWebView* view) {
  auto* state = new DropState;
  g_object_set_data_full(G_OBJECT(view), kStateKey, state, [](gpointer data) { delete static_cast<DropState*>(data); });
  // Both signals run their handlers before WebKit's own.
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), state);
}

}  // namespace brackmoor::shell
