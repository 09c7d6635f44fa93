// A bare WebKitGTK page with two text fields, nothing of the program around
// it: the desktop tests type into it as into the program's pages, to tell
// what the toolkit does from what the program does.
//
// bare_web_page <report file>: shows the window "Bare page" and writes the
// report file again after each change, one line each: "ready", "first <text>",
// "second <text>", "focus <field id or none>", "offset <x> <y>" (the page's origin on the screen) and
// the fields' centres "at first|second <x> <y>" in the page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr const char* kPage = R"(<!doctype html><html><body style="margin:0">
<p><input id="first" style="font-size:20px;width:300px"></p>
<p><input id="second" style="font-size:20px;width:300px"></p>
<script>
  function centre(el) { var r = el.getBoundingClientRect(); return Math.round(r.left + r.width / 2) + " " + Math.round(r.top + r.height / 2); }
  function report() {
    var a = document.getElementById("first"), b = document.getElementById("second");
    window.webkit.messageHandlers.report.postMessage("ready\nfirst " + a.value + "\nsecond " + b.value +
      "\nat first " + centre(a) + "\nat second " + centre(b) + "\nfocus " + (document.activeElement.id || "none") + "\n");
  }
  addEventListener("input", report);
  // Again now and then: the window manager places the window after the page loaded.
  setInterval(report, 100);
  report();
</script></body></html>)";

struct Report {
  std::string path;
  GtkWidget* view = nullptr;
};

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  const auto& report = *static_cast<const Report*>(data);
  const std::string& report_path = report.path;
  int x = 0, y = 0;
  if (GdkWindow* window = gtk_widget_get_window(report.view)) gdk_window_get_origin(window, &x, &y);
  gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string temp = report_path + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << (text ? text : "") << "offset " << x << " " << y << "\n";
  }
  std::rename(temp.c_str(), report_path.c_str());
  g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // The program's class, so that the tests find its window as they find the program's.
  gdk_set_program_class("Plinva");
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_web_page <report file>\n");
    return 2;
  }
  Report report{argv[1]};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare page");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 200);
  // Above the program's windows, so that the clicks meant for it reach it.
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  g_signal_connect(manager, "script-message-received::report", G_CALLBACK(on_report), &report);
  webkit_user_content_manager_register_script_message_handler(manager, "report");
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(manager);
  report.view = view;
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
