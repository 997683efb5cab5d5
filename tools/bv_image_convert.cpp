// Converts one image to PNG for the vision models:
//   bv-image-convert <kind> <input> <output.png>
// <kind> is what the caller recognised from the first bytes (webp, gif, heif, tiff,
// bmp, png, jpeg); only that format's gdk-pixbuf loader ever sees the bytes, so a file
// that claims to be one format cannot reach the decoder of another. Image decoders
// are exposed to whatever a user attaches: this runs as a separate process with its
// address space capped, and the caller kills it on a time limit. Exit status 0 on
// success, 1 when the image cannot be decoded or written, 2 on wrong usage.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr rlim_t kAddressSpaceLimit = rlim_t{2} << 30;  // 2 GiB

struct Format {
  std::string_view kind;
  const char* mime;  // as the loaders register it
};

constexpr Format kFormats[] = {
    {"webp", "image/webp"}, {"gif", "image/gif"}, {"heif", "image/heif"}, {"tiff", "image/tiff"},
    {"bmp", "image/bmp"},   {"png", "image/png"}, {"jpeg", "image/jpeg"},
};

int fail(const char* what, GError* error) {
  std::fprintf(stderr, "bv-image-convert: %s%s%s\n", what, error ? ": " : "", error ? error->message : "");
  if (error) g_error_free(error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bv-image-convert <kind> <input> <output.png>\n");
    return 2;
  }
  const std::string_view kind = argv[1];
  const Format* format = nullptr;
  for (const auto& f : kFormats) {
    if (f.kind == kind) format = &f;
  }
  if (!format) {
    std::fprintf(stderr, "bv-image-convert: unknown kind %s\n", argv[1]);
    return 2;
  }

  const rlimit limit{kAddressSpaceLimit, kAddressSpaceLimit};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return fail("cannot limit the address space", nullptr);

  std::ifstream in(argv[2], std::ios::binary);
  if (!in) return fail("cannot read the input", nullptr);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(format->mime, &error);
  if (!loader) return fail("no loader for this kind", error);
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
  const bool saved = gdk_pixbuf_save(pixbuf, argv[3], "png", &error, nullptr);
  g_object_unref(loader);
  if (!saved) return fail("cannot write the PNG", error);
  return 0;
}
