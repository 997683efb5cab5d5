// Reads the size of one image and converts it to PNG for the vision models:
//   bv-image-convert <kind> <input> <max-pixels> [<output.png>]
// <kind> is what the caller recognised from the first bytes (webp, gif, heif, tiff,
// bmp, png, jpeg); only that format's gdk-pixbuf loader ever sees the bytes, so a file
// that claims to be one format cannot reach the decoder of another. Image decoders
// are exposed to whatever a user attaches: this runs as a separate process with its
// address space capped, and the caller kills it on a time limit.
//
// As soon as the loader has read the declared size, "<width>x<height>" and a line feed go
// to standard output. An image of more than <max-pixels> pixels is refused there, before
// a single pixel is decoded: a few bytes can declare a canvas of gigabytes. Without an
// output path the program stops there too, having only measured the image.
//
// Exit status 0 on success, 1 when the image cannot be decoded or written, 2 on wrong
// usage, 3 when the image has more pixels than allowed.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr rlim_t kAddressSpaceLimit = rlim_t{2} << 30;  // 2 GiB

constexpr int kCannotDecode = 1;
constexpr int kUsage = 2;
constexpr int kTooManyPixels = 3;

struct Format {
  std::string_view kind;
  const char* mime;  // as the loaders register it
};

constexpr Format kFormats[] = {
    {"webp", "image/webp"}, {"gif", "image/gif"}, {"heif", "image/heif"}, {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},   {"png", "image/png"}, {"jpeg", "image/jpeg"},
};

struct Limits {
  std::uint64_t max_pixels = 0;
  bool measure_only = false;
  bool size_reported = false;
};

int fail(const char* what, GError* error) {
  std::fprintf(stderr, "bv-image-convert: %s%s%s\n", what, error ? ": " : "", error ? error->message : "");
  if (error) g_error_free(error);
  return kCannotDecode;
}

// Reports the size, then ends the process when nothing more is to be done with the image.
// The loaders call this before they allocate the pixels, from inside the write.
void report_size(int width, int height, Limits& limits) {
  limits.size_reported = true;
  std::printf("%dx%d\n", width, height);
  std::fflush(stdout);
  const std::uint64_t pixels = static_cast<std::uint64_t>(width < 0 ? 0 : width) *
                               static_cast<std::uint64_t>(height < 0 ? 0 : height);
  if (pixels > limits.max_pixels) _exit(kTooManyPixels);
  if (limits.measure_only) _exit(0);
}

void on_size_prepared(GdkPixbufLoader*, int width, int height, gpointer data) {
  report_size(width, height, *static_cast<Limits*>(data));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bv-image-convert <kind> <input> <max-pixels> [<output.png>]\n");
    return kUsage;
  }
  const std::string_view kind = argv[1];
  const Format* format = nullptr;
  for (const auto& f : kFormats) {
    if (f.kind == kind) format = &f;
  }
  if (!format) {
    std::fprintf(stderr, "bv-image-convert: unknown kind %s\n", argv[1]);
    return kUsage;
  }
  Limits limits;
  const std::string_view max_text = argv[3];
  const auto parsed = std::from_chars(max_text.data(), max_text.data() + max_text.size(), limits.max_pixels);
  if (parsed.ec != std::errc() || parsed.ptr != max_text.data() + max_text.size()) {
    std::fprintf(stderr, "bv-image-convert: invalid pixel limit %s\n", argv[3]);
    return kUsage;
  }
  limits.measure_only = argc == 4;

  const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return fail("cannot limit the address space", nullptr);

  std::ifstream in(argv[2], std::ios::binary);
  if (!in) return fail("cannot read the input", nullptr);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(format->mime, &error);
  if (!loader) return fail("no loader for this kind", error);
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &limits);
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                               bytes.size(), &error);
  // Closing is required even after a failed write; its own error then adds nothing.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (!written || !closed) {
    g_object_unref(loader);
    return fail("cannot decode the image", error);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);  // the first frame of an animation
  if (!pixbuf) {
    g_object_unref(loader);
    return fail("the image has no pixels", nullptr);
  }
  // A loader that never announced the size is held to the same limit before anything is written.
  if (!limits.size_reported) report_size(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), limits);
  const bool saved = gdk_pixbuf_save(pixbuf, argv[4], "png", &error, nullptr);
  g_object_unref(loader);
  if (!saved) return fail("cannot write the PNG", error);
  return 0;
}
