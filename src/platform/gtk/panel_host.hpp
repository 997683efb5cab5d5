#pragma once
// The browser panel's host on GTK and WebKitGTK: a second WebKitWebView laid over the
// interface view as a child of the window's GtkOverlay, placed by its margins so the
// page around it keeps its clicks. The view has a WebKitWebContext of its own (site
// data under `<data dir>/browser`, 0700): no page bridge, no application scheme, no
// script-opened windows, no downloads, no third-party cookies, every permission
// request denied. View and context exist only while the panel is open. The page's
// dialogs never show: the host answers them at once (PanelEvents::dialog), so no page
// can stop the view.
//
// Every operation is marshalled to the GTK thread and waits for it there; calling one
// on the GTK thread is a programming error (std::logic_error).
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "platform/panel_host.hpp"

namespace bv::platform::gtk {

class GtkPanelHost : public panel_host::PanelHost {
public:
  // Made on the GTK thread once the window exists. `overlay` holds `main_view`, the
  // interface view, as its main child; both are watched, not owned: once the window
  // is destroyed every operation fails with "Main window is not available".
  GtkPanelHost(GtkOverlay* overlay, GtkWidget* main_view, std::filesystem::path data_dir);
  ~GtkPanelHost() override;

  bool exists() override;
  void create(const panel_host::PanelSpec& spec, panel_host::PanelEvents events) override;
  void place(panel_host::Rect rect) override;
  void show(bool visible) override;
  void navigate(const std::string& uri) override;
  void reload() override;
  void go_back() override;
  void go_forward() override;
  void stop_loading() override;
  void evaluate_value(const std::string& script, const std::string& world, panel_host::EvalDone done) override;
  void destroy() override;
  std::string uri() override;
  std::optional<std::pair<double, double>> main_view_size() override;
  void snapshot(panel_host::SnapshotDone done) override;

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bv::platform::gtk
