// A GTK module for the window tests: serves the "brackmoor" scheme from
// $TEST_PAGE_ROOT on the default web context, so the windows' pages load
// in builds whose shell does not serve the scheme by itself. Loaded with
// GTK_MODULES=<path of this library>.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* root = std::getenv("TEST_PAGE_ROOT");
  std::string path = root != nullptr ? root : "/nonexistent";
  path += webkit_uri_scheme_request_get_path(request);
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), "text/html");
  g_object_unref(stream);
}

}  // namespace

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "brackmoor", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "brackmoor");
}
