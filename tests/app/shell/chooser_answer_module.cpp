// A GTK module the real-window tests load into the program through GTK_MODULES, standing
// in for the user at its file chooser: each chooser that opens is answered with the path
// written in the file BV_TEST_CHOOSER_ANSWER names (an empty file cancels). Outside the
// program the test process cannot reach the chooser, which is the shell's own window.
#include <gtk/gtk.h>

#include <string>

namespace bv::test {
namespace {

std::string chooser_answer_path() {
  const char* file = g_getenv("BV_TEST_CHOOSER_ANSWER");
  gchar* text = nullptr;
  if (!file || !g_file_get_contents(file, &text, nullptr, nullptr)) return {};
  std::string out(text);
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

struct ChooserVisit {
  int ticks = 0;
  std::string answer;
};

void answer_chooser(GtkFileChooserDialog* dialog) {
  auto* visit = static_cast<ChooserVisit*>(g_object_get_data(G_OBJECT(dialog), "bv-visit"));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!visit) {
    visit = new ChooserVisit{0, chooser_answer_path()};
    g_object_set_data_full(G_OBJECT(dialog), "bv-visit", visit, [](gpointer p) { delete static_cast<ChooserVisit*>(p); });
    if (!visit->answer.empty()) {
      gchar* folder = g_path_get_dirname(visit->answer.c_str());
      gchar* name = g_path_get_basename(visit->answer.c_str());
      if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
      } else {
        gtk_file_chooser_set_filename(chooser, visit->answer.c_str());
      }
      g_free(folder);
      g_free(name);
    }
  }
  // The chooser loads its folder first and ignores an answer given before that.
  if (++visit->ticks < 5) return;
  int response = GTK_RESPONSE_CANCEL;
  if (!visit->answer.empty()) {
    gchar* chosen = gtk_file_chooser_get_filename(chooser);
    const bool ready = chosen && visit->answer == chosen;
    g_free(chosen);
    if (!ready) return;
    response = GTK_RESPONSE_ACCEPT;
  }
  if (GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response))
    gtk_button_clicked(GTK_BUTTON(button));
}

gboolean poll_choosers(gpointer) {
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      answer_chooser(GTK_FILE_CHOOSER_DIALOG(l->data));
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

}  // namespace
}  // namespace bv::test

extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  if (g_getenv("BV_TEST_CHOOSER_ANSWER")) g_timeout_add(100, bv::test::poll_choosers, nullptr);
}
