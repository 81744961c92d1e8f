/* The least a WebKitGTK 4.1 program can do: open one address in a maximised window.
 * bench/host_bench.py measures the shell against it to see what the shell adds.
 * With a second address, SIGUSR1 opens it in a second window with a view of its own, the way the
 * shell opens a secondary window; bench/access_bench.py measures what that second view adds.
 * With --sandbox first, web content runs in the engine's bubblewrap sandbox, as in the shell.
 * --set NAME=VALUE sets a property of the view's WebKitSettings (bench/chart_frames.py tries the
 * engine's painting settings this way) and --feature IDENTIFIER=0|1 one of the engine's features;
 * both may repeat, before the address. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

static const char* second_address = NULL;

/* "NAME=VALUE" on the view's settings, the value read as the property's type. */
static gboolean set_setting(WebKitSettings* settings, const char* assignment) {
  gchar** parts = g_strsplit(assignment, "=", 2);
  gboolean done = FALSE;
  GParamSpec* property =
      parts[1] ? g_object_class_find_property(G_OBJECT_GET_CLASS(settings), parts[0]) : NULL;
  if (property) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, property->value_type);
    done = TRUE;
    if (property->value_type == G_TYPE_BOOLEAN)
      g_value_set_boolean(&value,
                          g_strcmp0(parts[1], "true") == 0 || g_strcmp0(parts[1], "1") == 0);
    else if (G_TYPE_IS_ENUM(property->value_type))
      g_value_set_enum(&value, (gint)g_ascii_strtoll(parts[1], NULL, 10));
    else if (property->value_type == G_TYPE_UINT)
      g_value_set_uint(&value, (guint)g_ascii_strtoull(parts[1], NULL, 10));
    else if (property->value_type == G_TYPE_STRING)
      g_value_set_string(&value, parts[1]);
    else
      done = FALSE;
    if (done) g_object_set_property(G_OBJECT(settings), parts[0], &value);
    g_value_unset(&value);
  }
  g_strfreev(parts);
  return done;
}

/* "IDENTIFIER=0|1" on one of the engine's features. */
static gboolean set_feature(WebKitSettings* settings, const char* assignment) {
  gchar** parts = g_strsplit(assignment, "=", 2);
  gboolean done = FALSE;
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; parts[1] && i < webkit_feature_list_get_length(features); i++) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), parts[0]) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, g_strcmp0(parts[1], "1") == 0);
      done = TRUE;
    }
  }
  webkit_feature_list_unref(features);
  g_strfreev(parts);
  return done;
}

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
  gboolean sandbox = FALSE;
  GPtrArray* assignments = g_ptr_array_new(); /* "--set" or "--feature", then its text */
  int first = 1;
  for (; first < argc; first++) {
    if (g_strcmp0(argv[first], "--sandbox") == 0) {
      sandbox = TRUE;
    } else if ((g_strcmp0(argv[first], "--set") == 0 || g_strcmp0(argv[first], "--feature") == 0) &&
               first + 1 < argc) {
      g_ptr_array_add(assignments, argv[first]);
      g_ptr_array_add(assignments, argv[++first]);
    } else {
      break;
    }
  }
  argv[first - 1] = argv[0];
  argv += first - 1;
  argc -= first - 1;
  if (argc != 2 && argc != 3) {
    g_printerr("usage: %s [--sandbox] [--set NAME=VALUE] [--feature ID=0|1] URL [SECOND_URL]\n",
               argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  if (sandbox) webkit_web_context_set_sandbox_enabled(webkit_web_context_get_default(), TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  gtk_window_set_title(GTK_WINDOW(window), "minimal webview");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new();
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  for (guint i = 0; i + 1 < assignments->len; i += 2) {
    const char* option = g_ptr_array_index(assignments, i);
    const char* text = g_ptr_array_index(assignments, i + 1);
    const gboolean done =
        g_strcmp0(option, "--set") == 0 ? set_setting(settings, text) : set_feature(settings, text);
    if (!done) {
      g_printerr("%s %s: no such setting or feature, or a value of a type not handled here\n",
                 option, text);
      return 2;
    }
  }
  g_ptr_array_free(assignments, TRUE);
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
