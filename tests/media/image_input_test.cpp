// Recognising images from their first bytes and preparing them for the vision chat.
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "media/image_input.hpp"
#include "support/test_support.hpp"

namespace bv::vision {
namespace {

const std::string kPng("\x89PNG\r\n\x1a\n", 8);

TEST(VisionSniff, FirstBytesDecide) {
  const std::string riff_webp = std::string("RIFF\0\0\0\0WEBP", 12);
  struct Case {
    std::string bytes;
    std::optional<ImageKind> kind;
  } cases[] = {
      {kPng, ImageKind::Png},
      {kPng.substr(0, 7), std::nullopt},
      {"\xFF\xD8\xFF", ImageKind::Jpeg},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a", ImageKind::Gif},
      {"GIF87a" + std::string(20, 'x'), ImageKind::Gif},
      {"GIF88a" + std::string(20, 'x'), std::nullopt},
      // A WebP or HEIF header needs more than 12 bytes.
      {riff_webp, std::nullopt},
      {riff_webp + "V", ImageKind::WebP},
      {std::string("\0\0\0\x18" "ftypheic", 12) + "x", ImageKind::Heif},
      {std::string("\0\0\0\x18" "ftypavif", 12) + "x", ImageKind::Heif},
      {std::string("\0\0\0\x18" "ftypmp42", 12) + "x", std::nullopt},
      {std::string("II*\0", 4), ImageKind::Tiff},
      {std::string("MM\0*", 4) + std::string(20, 'x'), ImageKind::Tiff},
      {std::string("MM\0", 3), std::nullopt},
      {"BM" + std::string(25, '\0'), ImageKind::Bmp},
      {"BM" + std::string(24, '\0'), std::nullopt},
      {"plain text that is long enough", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff(c.bytes), c.kind) << hash::base64_encode(c.bytes);
  }
}

TEST(VisionPrepare, PassesPngAndJpegAndRefusesTheRest) {
  const std::string png64 = hash::base64_encode(test::tiny_png());
  const std::string jpeg64 = hash::base64_encode(test::tiny_jpeg());
  std::string unpadded = hash::base64_encode(kPng + "bo");
  ASSERT_EQ(unpadded.substr(unpadded.size() - 2), "==");
  unpadded.resize(unpadded.size() - 2);
  // A data-URL prefix and surrounding white space are tolerated and not passed on.
  auto out = prepare({{"a.png", " data:image/png;base64," + png64 + "\n"}, {"b.jpg", jpeg64}});
  EXPECT_EQ(out, (std::vector<std::string>{png64, jpeg64}));

  struct Case {
    std::vector<ImageInput> images;
    std::string sentence;
  } cases[] = {
      {{}, "Attach at least one image"},
      {std::vector<ImageInput>(5, {"a.png", png64}), "Attach at most 4 images at a time"},
      {{{"notes.png", hash::base64_encode("just some text")}}, "notes.png is not a supported image (PNG, JPEG, HEIC, WebP, GIF, TIFF, BMP)"},
      {{{"anim.gif", hash::base64_encode("GIF89a" + std::string(20, '\0'))}}, std::string(kConvertFailed)},
      // PNG and JPEG pass only once their decoder has read their size.
      {{{"broken.png", hash::base64_encode(kPng + "body")}}, "broken.png is not a valid image"},
      {{{"broken.jpg", hash::base64_encode("\xFF\xD8\xFF rest")}}, "broken.jpg is not a valid image"},
      {{{"x.png", "not base64!"}}, "x.png is not a valid image"},
      {{{"  ", "not base64!"}}, "The image is not a valid image"},
      {{{"big.png", std::string(kBase64Limit + 1, 'A')}}, "big.png is larger than 20 MB"},
      {{{"big.png", hash::base64_encode(kPng + std::string(kImageLimit - kPng.size() + 1, 'x'))}},
       "big.png is larger than 20 MB"},
      // Text in front of "data:" keeps the prefix, which is then no base64.
      {{{"a.png", "x data:image/png;base64," + png64}}, "a.png is not a valid image"},
      // Padding is required.
      {{{"a.png", unpadded}}, "a.png is not a valid image"},
      // The longest text passes the length check and fails only as base64.
      {{{"edge.png", std::string(kBase64Limit, 'A')}}, "edge.png is not a valid image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_of([&] { prepare(c.images); }), c.sentence);
  }
  EXPECT_EQ(display_name({std::string(100, 'n'), ""}), std::string(80, 'n'));
}

}  // namespace
}  // namespace bv::vision
