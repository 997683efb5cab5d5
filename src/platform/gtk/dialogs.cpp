/*
 * Shows the desktop's file chooser and delivers the user's choice as Json through a callback. Both
 * public functions go through show, which turns the page's options into chooser settings and
 * returns while the dialog is still open. A heap-allocated DialogRun carries the dialog and the
 * callback across to on_response, which builds the result, frees both and calls back last. Options
 * that are missing or of the wrong type fall back to defaults instead of raising an error.
 */
#include "platform/gtk/dialogs.hpp"

#include <filesystem>
#include <string>

namespace bv::platform::gtk {

namespace {

// State of one open dialog. show allocates it and on_response deletes it, so it must not be used
// after the response.
struct DialogRun {
  GtkFileChooserNative* dialog;
  bool multiple;
  std::function<void(Json)> done;
};

std::string text_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_option(const Json& options, const char* key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Entries that are not objects are skipped, as are extensions that are not strings; the remaining
// ones still apply.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_option(f, "name").c_str());
    if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
      for (const auto& e : *ex) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // Patterns are case-sensitive; match the extension in any case.
        std::string pattern = "*.";
        // Each ASCII letter becomes a two-letter set and other characters are copied as they are:
        // "mp3" gives "*.[mM][pP]3".
        for (unsigned char c : ext) {
          if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += static_cast<char>(g_ascii_tolower(c));
            pattern += static_cast<char>(g_ascii_toupper(c));
            pattern += ']';
          } else {
            pattern += static_cast<char>(c);
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// An existing folder is simply opened. When saving, "/home/u/a.txt" opens /home/u if that exists
// and proposes the name a.txt; without the folder only the name is proposed. When opening, a path
// that does not exist is ignored. The error_code overloads make a failed lookup count as "no"
// instead of throwing.
void apply_default_path(GtkFileChooser* chooser, const std::string& path, bool saving) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::path p(path);
  if (std::filesystem::is_directory(p, ec)) {
    gtk_file_chooser_set_current_folder(chooser, p.c_str());
  } else if (saving) {
    if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec))
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
  } else if (std::filesystem::exists(p, ec)) {
    gtk_file_chooser_set_filename(chooser, p.c_str());
  }
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  // Stays null for every response but accept, which is how the caller learns of a cancel.
  Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    if (run->multiple) {
      result = Json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* l = names; l; l = l->next) result.push_back(std::string(static_cast<char*>(l->data)));
      g_slist_free_full(names, g_free);
    } else if (char* name = gtk_file_chooser_get_filename(chooser)) {
      result = std::string(name);
      g_free(name);
    }
  }
  // The callback is moved out first because run is deleted before the call. Calling it last means
  // the dialog and its state are already released, even if it opens another dialog or throws.
  auto done = std::move(run->done);
  g_object_unref(run->dialog);
  delete run;
  done(std::move(result));
}

void show(GtkWindow* parent, const Json& options, bool saving, std::function<void(Json)> done) {
  // Both options are ignored when saving, so a save always yields a single path or null.
  bool directory = !saving && bool_option(options, "directory");
  bool multiple = !saving && bool_option(options, "multiple");
  GtkFileChooserAction action = saving      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_option(options, "title");
  if (title.empty()) title = saving ? "Save File" : directory ? "Choose Folder" : "Open File";
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, action, saving ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // The result is read as file names, so only choices with a local path are of use.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (saving) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!directory) add_filters(chooser, options);
  apply_default_path(chooser, text_option(options, "defaultPath"), saving);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);

  auto* run = new DialogRun{dialog, multiple, std::move(done)};
  // Connected before the dialog is shown, so that run has its handler in place when the response
  // comes.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void open_dialog(GtkWindow* parent, const Json& options, std::function<void(Json)> done) {
  show(parent, options, false, std::move(done));
}

void save_dialog(GtkWindow* parent, const Json& options, std::function<void(Json)> done) {
  show(parent, options, true, std::move(done));
}

}  // namespace bv::platform::gtk
