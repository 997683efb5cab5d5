// Screen capture without a desktop portal under the X server of the test run: the
// root window, read on the GTK thread, becomes a PNG of the screen's size.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "core/hash.hpp"
#include "media/capture.hpp"
#include "platform/gtk/screen_capture.hpp"
#include "support/test_support.hpp"

namespace bv {
namespace {

std::uint32_t big_endian_at(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

TEST(RootWindowCapture, WithoutAPortalThePngHasTheScreensSize) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs an X display";
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);

  test::TempDir dir;
  std::optional<vision::ImageInput> image;
  std::string failure;
  std::atomic<bool> done{false};
  // The capture waits for the GTK thread, which is this one: it keeps the loop turning.
  std::thread capture([&] {
    failure = test::error_of([&] {
      image = media::capture_screen({"unix:path=" + (dir / "no-bus").string(), platform::gtk::capture_root_window});
    });
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  capture.join();
  ASSERT_EQ(failure, "<no error>");
  ASSERT_TRUE(image);
  const std::string png = hash::base64_decode(image->data).value_or("");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(big_endian_at(png, 16), static_cast<std::uint32_t>(width));
  EXPECT_EQ(big_endian_at(png, 20), static_cast<std::uint32_t>(height));
}

}  // namespace
}  // namespace bv
