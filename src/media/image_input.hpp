#pragma once
// Images attached for a local vision model: their JSON form, recognising their type from
// the first bytes, reading a picked file, and preparing them for the chat request
// (PNG and JPEG as they are, the other kinds converted to PNG by our own converter).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace bv::vision {

using Millis = std::chrono::milliseconds;

// Largest image, decoded, in bytes (20 MiB).
inline constexpr std::uint64_t kImageLimit = 20971520;
// Largest base64 text of one image, after trimming and prefix removal.
inline constexpr std::size_t kBase64Limit = 27962042;
inline constexpr std::size_t kMaxImages = 4;
// Most pixels an image may declare (a 48-megapixel photo fits). A few bytes of a GIF or
// BMP can declare a canvas of gigabytes, so the size is read before any pixel is decoded.
inline constexpr std::uint64_t kPixelLimit = 50000000;

inline constexpr std::string_view kConvertFailed = "The system could not convert this image to PNG";

enum class ImageKind { Png, Jpeg, WebP, Gif, Heif, Tiff, Bmp };

// An attached image: a name for messages and the file's bytes in base64 (a data-URL
// prefix and surrounding white space are tolerated on input).
struct ImageInput {
  std::string name;
  std::string data;
  Json to_json() const;  // {"name", "data"}
};

// Reads an image from its JSON form: an object with `name` and `data` (other keys
// ignored) or a [name, data] pair. Throws bv::Error with the strict reader's reason
// ("missing field `data`", "invalid type: ...").
ImageInput image_input_from_json(const Json& value);
std::vector<ImageInput> image_inputs_from_json(const Json& list);

// The image type from the first bytes, or nothing. Never fails.
std::optional<ImageKind> sniff(std::string_view bytes);

// The first 80 characters of the name, or "The image" when that is blank.
std::string display_name(const ImageInput& image);

// The image's bytes. Throws bv::Error ("{name} is larger than 20 MB", "{name} is not a
// valid image").
std::string decode(const ImageInput& image);

// How images other than PNG and JPEG become PNGs: our own converter program, run in a
// process group of its own and killed with it after `timeout` or on a cancel of the
// calling thread (cancel::current).
struct ConvertConfig {
  std::filesystem::path program = default_converter();
  Millis timeout{60000};

  // Set at start-up, or found beside the running program: libexec/brindlecot-vuzi/
  // next to (installed) or below (build tree) the folder of the executable.
  static std::filesystem::path default_converter();
  static void set_default_converter(std::filesystem::path program);
};

// The bytes of an image of `kind` as a PNG, made in a private temporary folder that is
// removed on every path. Throws bv::Error: "Could not convert the image: {reason}" when
// the converter cannot start, kConvertFailed when it fails, crashes or runs out of time,
// "The image is {w} × {h} pixels, more than the 50 megapixels an image may have" before
// decoding one of more than kPixelLimit pixels, "The image is larger than 20 MB" for a
// PNG over kImageLimit, the system's text when the folder or a file cannot be written or
// read; a cancel ends it with model::StreamCancelled.
std::string convert_to_png(std::string_view bytes, ImageKind kind, const ConvertConfig& config = {});

// One base64 text per image, in order, ready for the chat request. PNG and JPEG pass
// unchanged once the converter has read their declared size ("{name} is not a valid
// image" when it cannot); the other kinds are converted to PNG. Throws bv::Error with the
// first failure, naming the image; every count and size limit is checked before the
// expensive step, the pixel count included.
std::vector<std::string> prepare(const std::vector<ImageInput>& images, const ConvertConfig& config = {});

// An image file the user picked: the name is the path's last component, the data its
// bytes unconverted. Throws bv::Error ("The image could not be read", "Images must be
// files of at most 20 MB", "{name} is not a supported image"). Never waits on a FIFO.
ImageInput load_image_file(const std::string& path);

}  // namespace bv::vision
