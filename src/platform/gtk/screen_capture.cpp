/*
 * Captures the whole X11 root window as PNG bytes for a caller on another thread.
 * capture_root_window queues run_job on the default main context and waits on the shared Job until
 * the result arrives or the call is cancelled.
 */
#include "platform/gtk/screen_capture.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/cancel.hpp"

namespace bv::platform::gtk {

namespace {

// Shared with the GTK thread, which may still run the job after the waiter gave up.
struct Job {
  std::mutex mu;  // guards done and png
  std::condition_variable cv;
  bool done = false;
  // Empty once done is true means the capture failed.
  std::optional<std::string> png;
};

// GTK thread only.
std::optional<std::string> read_root_window() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!pixbuf) return std::nullopt;
  gchar* buffer = nullptr;
  gsize length = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return std::nullopt;
  std::string png(buffer, length);
  g_free(buffer);
  return png;
}

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::shared_ptr<Job>*>(data);
  // Captured before the lock is taken, so the waiter can still wake and notice a cancel meanwhile.
  auto png = read_root_window();
  {
    std::lock_guard<std::mutex> lock((*job)->mu);
    (*job)->png = std::move(png);
    (*job)->done = true;
  }
  (*job)->cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<std::string> capture_root_window() {
  auto job = std::make_shared<Job>();
  // The queued job gets its own heap-held shared_ptr, deleted by the destroy callback, so the Job
  // outlives a waiter that returned early. The mutex is locked only afterwards: on the thread that
  // owns the context, run_job runs inside this call and takes it itself.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_job, new std::shared_ptr<Job>(job),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
  std::unique_lock<std::mutex> lock(job->mu);
  while (!job->done) {
    if (cancel::requested()) return std::nullopt;
    // Finishing the job wakes the wait at once; the 50 ms limit is there because a cancel does not
    // notify cv.
    job->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return std::move(job->png);
}

}  // namespace bv::platform::gtk
