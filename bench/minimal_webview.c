/* The least a WebKitGTK 4.1 program can do: open one address in a maximised window.
 * bench/host_bench.py measures the shell against it to see what the shell adds.
 * With a second address, SIGUSR1 opens it in a second window with a view of its own, the way the
 * shell opens a secondary window; bench/access_bench.py measures what that second view adds.
 * With --sandbox first, web content runs in the engine's bubblewrap sandbox, as in the shell. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

static const char* second_address = NULL;

static gboolean open_second(gpointer unused) {
  (void)unused;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 740);
  gtk_window_set_title(GTK_WINDOW(window), "minimal webview, second");
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), second_address);
  gtk_widget_show_all(window);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  const gboolean sandbox = argc > 1 && g_strcmp0(argv[1], "--sandbox") == 0;
  if (sandbox) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  if (argc != 2 && argc != 3) {
    g_printerr("usage: %s [--sandbox] URL [SECOND_URL]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_window_set_title(GTK_WINDOW(window), "minimal webview");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  if (argc == 3) {
    second_address = argv[2];
    g_unix_signal_add(SIGUSR1, open_second, NULL);
  }

  gtk_window_maximize(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
