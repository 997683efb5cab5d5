#pragma once
// Screen capture for the vision chat: the desktop portal's interactive Screenshot call
// over D-Bus; where no portal answers, the fallback the desktop shell hands in (the
// whole screen under X11).
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "media/image_input.hpp"

namespace bv::media {

struct CaptureConfig {
  // The bus the portal is reached on; empty means the session bus.
  std::string bus_address;
  // The whole screen as PNG bytes, used when no portal answers; it returns nothing when
  // this display has no such way. Unset: no fallback.
  std::function<std::optional<std::string>()> without_portal;
};

// "Screenshot 14.05.09.png" for a capture at that local time.
std::string capture_name(int hour, int minute, int second);

// The captured image, or nothing when the user cancelled (the portal answered 1 or 2,
// or named no file) or the call was cancelled (the request is closed then). Waits on a
// main context of its own; cancel::current() is looked at every 50 ms. Throws bv::Error
// "Could not start screen capture: {reason}" when neither the portal nor the fallback
// can capture, or the system's text when the file cannot be read. A file the portal
// saved stays where the desktop put it.
std::optional<vision::ImageInput> capture_screen(const CaptureConfig& config = {});

}  // namespace bv::media
