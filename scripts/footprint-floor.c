/* The start-up floor of any program on this toolkit: a bare GTK program that
 * makes one WebKit web context and web view, as the desktop program does
 * before its first page loads. scripts/measure-footprint.sh -f builds and runs
 * it; each phase is printed in milliseconds. With "stay" after the start time
 * it then runs the main loop until it is ended, as the idle program does
 * (scripts/measure-idle.py). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  double entered = now();
  if (argc < 2) return 2;
  double started = atof(argv[1]);
  gtk_init(&argc, &argv);
  double initialised = now();
  WebKitWebContext* context = webkit_web_context_new();
  double with_context = now();
  GtkWidget* view = webkit_web_view_new_with_context(context);
  double with_view = now();
  printf("%.1f %.1f %.1f %.1f\n", (entered - started) * 1000, (initialised - entered) * 1000,
         (with_context - initialised) * 1000, (with_view - with_context) * 1000);
  fflush(stdout);
  if (argc > 2 && g_strcmp0(argv[2], "stay") == 0) {
    g_object_ref_sink(view);
    gtk_main();
  }
  (void)view;
  return 0;
}
