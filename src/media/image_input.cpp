#include "media/image_input.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <tuple>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "models/stream.hpp"

namespace bv::vision {

namespace {

constexpr std::size_t kNameChars = 80;

bool starts_with_bytes(std::string_view bytes, std::size_t at, std::string_view what) {
  return bytes.size() >= at + what.size() && bytes.substr(at, what.size()) == what;
}

bool is_gif(std::string_view b) { return starts_with_bytes(b, 0, "GIF87a") || starts_with_bytes(b, 0, "GIF89a"); }

std::string too_large(const ImageInput& image) { return display_name(image) + " is larger than 20 MB"; }

}  // namespace

Json ImageInput::to_json() const {
  Json j = Json::object();
  j["name"] = name;
  j["data"] = data;
  return j;
}

ImageInput image_input_from_json(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2) {
      throw Error("invalid length " + std::to_string(value.size()) + ", expected struct ImageInput with 2 elements");
    }
    for (const auto& e : value) {
      if (!e.is_string()) throw Error(invalid_type(e, "a string"));
    }
    return {value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) throw Error(invalid_type(value, "struct ImageInput"));
  return {text_field(value, "name"), text_field(value, "data")};
}

std::vector<ImageInput> image_inputs_from_json(const Json& list) {
  if (!list.is_array()) throw Error(invalid_type(list, "a sequence"));
  std::vector<ImageInput> out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(image_input_from_json(e));
  return out;
}

std::optional<ImageKind> sniff(std::string_view b) {
  const std::size_t n = b.size();
  if (starts_with_bytes(b, 0, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageKind::Png;
  if (starts_with_bytes(b, 0, "\xFF\xD8\xFF")) return ImageKind::Jpeg;
  if (n < 3) return std::nullopt;
  if (n <= 12) {
    if (is_gif(b)) return ImageKind::Gif;
  } else {
    if (starts_with_bytes(b, 0, "RIFF") && starts_with_bytes(b, 8, "WEBP")) return ImageKind::WebP;
    if (is_gif(b)) return ImageKind::Gif;
    if (starts_with_bytes(b, 4, "ftyp")) {
      static constexpr std::array<std::string_view, 6> kBrands = {"avif", "mif1", "msf1", "heic", "heif", "heix"};
      for (auto brand : kBrands) {
        if (b.substr(8, 4) == brand) return ImageKind::Heif;
      }
    }
  }
  if (n >= 4 && (starts_with_bytes(b, 0, std::string_view("II*\0", 4)) ||
                 starts_with_bytes(b, 0, std::string_view("MM\0*", 4)))) {
    return ImageKind::Tiff;
  }
  if (n >= 27 && starts_with_bytes(b, 0, "BM")) return ImageKind::Bmp;
  return std::nullopt;
}

std::string display_name(const ImageInput& image) {
  std::string_view first = utf8::take_chars(image.name, kNameChars);
  if (text::trim(first).empty()) return "The image";
  return std::string(first);
}

namespace {

// The base64 text of an image without surrounding white space and data-URL prefix.
std::string_view base64_text(const ImageInput& image) {
  std::string_view data = text::trim(image.data);
  const std::size_t at = data.find("base64,");
  if (at != std::string_view::npos && at >= 5 && data.substr(0, 5) == "data:") data.remove_prefix(at + 7);
  return data;
}

}  // namespace

std::string decode(const ImageInput& image) {
  std::string_view data = base64_text(image);
  if (data.size() > kBase64Limit) throw Error(too_large(image));
  auto bytes = hash::base64_decode(data);
  if (!bytes) throw Error(display_name(image) + " is not a valid image");
  return std::move(*bytes);
}

namespace {

std::string system_text(int error_number) { return std::strerror(error_number); }

std::string_view kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "png";
    case ImageKind::Jpeg: return "jpeg";
    case ImageKind::WebP: return "webp";
    case ImageKind::Gif: return "gif";
    case ImageKind::Heif: return "heif";
    case ImageKind::Tiff: return "tiff";
    case ImageKind::Bmp: return "bmp";
  }
  return "png";
}

// A mkdtemp folder (0700) removed with its contents on every path.
class PrivateFolder {
public:
  explicit PrivateFolder(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw Error(system_text(errno));
    path_ = tmpl;
  }
  ~PrivateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

void write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error(system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      throw Error(system_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw Error(system_text(errno));
}

// Reads an open descriptor to its end but no further than `limit` + 1 bytes, so a caller
// sees that it was too long; `error` gets the errno of a failed read, else 0.
std::string read_fd(int fd, std::uint64_t limit, int& error) {
  std::string out;
  char buf[1 << 16];
  error = 0;
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::mutex converter_mu;
std::optional<std::filesystem::path> converter_override;  // guarded by converter_mu

constexpr std::string_view kConverterName = "bv-image-convert";
// The converter's exit status for an image of more than the pixels it was allowed.
constexpr int kTooManyPixelsStatus = 3;

}  // namespace

std::filesystem::path ConvertConfig::default_converter() {
  {
    std::lock_guard<std::mutex> lock(converter_mu);
    if (converter_override) return *converter_override;
  }
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::filesystem::path dir = exe.parent_path();
  const std::filesystem::path rel = std::filesystem::path("libexec") / "brindlecot-vuzi" / kConverterName;
  for (const auto& candidate : {dir.parent_path() / rel, dir / rel}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return dir.parent_path() / rel;
}

void ConvertConfig::set_default_converter(std::filesystem::path program) {
  std::lock_guard<std::mutex> lock(converter_mu);
  converter_override = std::move(program);
}

namespace {

enum class Output { SizeOnly, Png };

// What the converter read of an image: its declared size and, when asked for, the PNG.
struct Converted {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string png;
};

// "<width>x<height>" from the converter's first line; nothing when it said nothing else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> size_line(std::string_view out) {
  const std::size_t x = out.find('x');
  const std::size_t end = out.find('\n');
  if (x == std::string_view::npos || end == std::string_view::npos || x > end) return std::nullopt;
  std::pair<std::uint64_t, std::uint64_t> size;
  const char* w_end = out.data() + x;
  const char* h_end = out.data() + end;
  if (std::from_chars(out.data(), w_end, size.first).ptr != w_end) return std::nullopt;
  if (std::from_chars(w_end + 1, h_end, size.second).ptr != h_end) return std::nullopt;
  return size;
}

std::string too_many_pixels(std::string_view name, const Converted& image) {
  return std::string(name) + " is " + std::to_string(image.width) + " × " + std::to_string(image.height) +
         " pixels, more than the " + std::to_string(kPixelLimit / 1000000) + " megapixels an image may have";
}

// Runs the converter on the bytes as an image of `kind`. Its sentences name the image
// `name`; `invalid` is the sentence for an image the converter could not read.
Converted run_converter(std::string_view name, std::string_view bytes, ImageKind kind, Output output,
                        std::string_view invalid, const ConvertConfig& config) {
  PrivateFolder folder("bcq-img-");
  const std::filesystem::path input = folder.path() / "input";
  const std::filesystem::path png_path = folder.path() / "output.png";
  write_new_file(input, bytes);

  process::Command cmd;
  cmd.program = config.program.string();
  cmd.args = {std::string(kind_name(kind)), input.string(), std::to_string(kPixelLimit)};
  if (output == Output::Png) cmd.args.push_back(png_path.string());
  cmd.own_group = true;  // a decoder that hangs or forks goes with its whole group
  // Only the size line is wanted; whatever else a decoder prints is dropped.
  std::string said;
  cmd.on_output = [&said](process::Stream stream, std::string_view piece) {
    if (stream == process::Stream::Out && said.size() < 64) said.append(piece.substr(0, 64 - said.size()));
  };
  cmd.timeout = config.timeout;
  cmd.cancel = cancel::current();
  process::Result result;
  try {
    result = process::run(std::move(cmd));
  } catch (const process::SpawnError& e) {
    throw Error(std::string("Could not convert the image: ") + e.what());
  }
  if (result.hit_cancel || result.cancelled) throw model::StreamCancelled();
  if (result.hit_timeout) throw Error(std::string(invalid));
  const auto size = size_line(said);
  Converted image;
  if (size) std::tie(image.width, image.height) = *size;
  if (size && result.exit_code == kTooManyPixelsStatus) throw Error(too_many_pixels(name, image));
  if (!size || !result.success()) throw Error(std::string(invalid));
  if (output == Output::SizeOnly) return image;

  const int fd = ::open(png_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw Error(system_text(errno));
  int error = 0;
  image.png = read_fd(fd, kImageLimit, error);
  ::close(fd);
  if (error != 0) throw Error(system_text(error));
  if (image.png.size() > kImageLimit) throw Error(std::string(name) + " is larger than 20 MB");
  // Whatever the converter left there, only a PNG goes on to the model.
  if (sniff(image.png) != ImageKind::Png) throw Error(std::string(invalid));
  return image;
}

}  // namespace

std::string convert_to_png(std::string_view bytes, ImageKind kind, const ConvertConfig& config) {
  return run_converter("The image", bytes, kind, Output::Png, kConvertFailed, config).png;
}

std::vector<std::string> prepare(const std::vector<ImageInput>& images, const ConvertConfig& config) {
  if (images.empty()) throw Error("Attach at least one image");
  if (images.size() > kMaxImages) throw Error("Attach at most " + std::to_string(kMaxImages) + " images at a time");
  std::vector<std::string> out;
  out.reserve(images.size());
  for (const auto& image : images) {
    std::string bytes = decode(image);
    if (bytes.size() > kImageLimit) throw Error(too_large(image));
    auto kind = sniff(bytes);
    if (!kind) throw Error(display_name(image) + " is not a supported image (PNG, JPEG, HEIC, WebP, GIF, TIFF, BMP)");
    const std::string name = display_name(image);
    if (*kind == ImageKind::Png || *kind == ImageKind::Jpeg) {
      // The model server decodes these itself: their declared size is read first all the same.
      run_converter(name, bytes, *kind, Output::SizeOnly, name + " is not a valid image", config);
      // The text decoded canonically, so it equals the bytes' standard encoding.
      out.emplace_back(base64_text(image));
    } else {
      out.push_back(hash::base64_encode(run_converter(name, bytes, *kind, Output::Png, kConvertFailed, config).png));
    }
  }
  return out;
}

namespace {

constexpr std::string_view kUnreadable = "The image could not be read";
constexpr std::string_view kNotAFile = "Images must be files of at most 20 MB";

// The last component of a path, as Rust-like path handling names it: trailing
// separators do not count, and "..", "." or the root have none.
std::string file_name_of(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return "image";
  return utf8::lossy(last);
}

}  // namespace

ImageInput load_image_file(const std::string& path) {
  const std::string name = file_name_of(path);
  // Opened without blocking and checked on the descriptor itself, so a FIFO or a
  // device swapped in after the dialog never holds the call.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENXIO || errno == EISDIR) throw Error(std::string(kNotAFile));
    throw Error(std::string(kUnreadable));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    throw Error(std::string(kUnreadable));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kImageLimit) {
    ::close(fd);
    throw Error(std::string(kNotAFile));
  }
  int error = 0;
  std::string bytes = read_fd(fd, kImageLimit, error);
  ::close(fd);
  if (error != 0) throw Error(std::string(kUnreadable));
  // The file grew since it was measured.
  if (bytes.size() > kImageLimit) throw Error(std::string(kNotAFile));
  if (!sniff(bytes)) throw Error(name + " is not a supported image");
  return {name, hash::base64_encode(bytes)};
}

}  // namespace bv::vision
