/* The reference of the desktop start-up benchmark (desktop_start_bench.py):
 * the least a GTK 3 + WebKitGTK program does to show the start-up page, its
 * four files served from memory through a URI scheme of its own, in a fixed
 * 460 x 360 window. Writes "loaded" to standard output once the page has
 * loaded. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* The page's files, linked into the program as they are. */
#define EMBED(name, file)                                                              \
  __asm__(".section .rodata\n.balign 16\n" #name ":\n.incbin \"" STARTUP_PAGE_DIR "/" file \
          "\"\n" #name "_end:\n.previous\n");                                           \
  extern const char name[], name##_end[]

EMBED(page_index, "index.html");
EMBED(page_tokens, "tokens.css");
EMBED(page_startup, "startup.css");
EMBED(page_wordmark, "wrenhollow-wordmark.png");

struct file {
  const char* path;
  const char* mime;
  const char* start;
  const char* end;
};

static const struct file files[] = {
    {"/index.html", "text/html", page_index, page_index_end},
    {"/tokens.css", "text/css", page_tokens, page_tokens_end},
    {"/startup.css", "text/css", page_startup, page_startup_end},
    {"/wrenhollow-wordmark.png", "image/png", page_wordmark, page_wordmark_end},
};

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  for (size_t i = 0; i < sizeof files / sizeof files[0]; ++i) {
    if (strcmp(path, files[i].path) != 0) continue;
    GInputStream* body =
        g_memory_input_stream_new_from_data(files[i].start, files[i].end - files[i].start, NULL);
    webkit_uri_scheme_request_finish(request, body, files[i].end - files[i].start, files[i].mime);
    g_object_unref(body);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)view;
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED) return;
  fputs("loaded\n", stdout);
  fflush(stdout);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "brackmoor-startup", serve, NULL, NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "start-up reference");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  const GdkRGBA background = {12.0 / 255.0, 12.0 / 255.0, 14.0 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_widget_set_size_request(view, 460, 360);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "brackmoor-startup://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
