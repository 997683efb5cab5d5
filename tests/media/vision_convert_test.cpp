// Image conversion through the real converter program on images made at test time by
// ImageMagick, cwebp and heif-enc, sizes read back with Pillow; image files the user
// picks; the pair form of an image argument through the dispatcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/hash.hpp"
#include "core/process.hpp"
#include "fakes/fake_channel.hpp"
#include "ipc/dispatcher.hpp"
#include "media/image_input.hpp"
#include "models/stream.hpp"
#include "support/test_support.hpp"

namespace bv::vision {
namespace {

// The path comes from the build as a macro, so the tests run the converter that was built along
// with them.
const std::filesystem::path kConverter = BV_IMAGE_CONVERT;

// The first element is the program and the rest are its arguments, so the list must not be empty.
// Error output is merged into the normal output, which lets a failed check print what the tool
// complained about.
process::Result run_tool(std::vector<std::string> argv) {
  process::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.merge_stderr = true;
  cmd.timeout = std::chrono::seconds(60);
  return process::run(std::move(cmd));
}

// Width and height as Pillow reads them.
std::string pil_size(const std::filesystem::path& file) {
  // The path travels as an argument of its own and not inside the Python text, so no character in
  // it needs quoting.
  auto r = run_tool({"/usr/bin/python3", "-c", "import sys; from PIL import Image; w, h = Image.open(sys.argv[1]).size; print(f'{w}x{h}')",
                     file.string()});
  EXPECT_TRUE(r.success()) << r.out;
  return std::string(r.out.substr(0, r.out.find('\n')));
}

// Looks only at the top level of the folder. Searching backwards from position 0 can match nowhere
// else, so this is a test for the beginning of the name.
std::vector<std::string> leftover_folders(const std::filesystem::path& tmp, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// Tiny files that declare huge canvases: a GIF of 35 bytes, an RLE BMP of 64 and a PNG of
// 66, declaring 16000 × 16000, 16000 × 16000 and 50000 × 50000 pixels.
const std::string kHugeGif(
    "\x47\x49\x46\x38\x39\x61\x80\x3e\x80\x3e\x80\x00\x00\x00\x00\x00\xff\xff\xff\x2c\x00\x00\x00\x00"
    "\x80\x3e\x80\x3e\x00\x02\x02\x44\x01\x00\x3b",
    35);
// The length is given because the data contains zero bytes, at which a plain C string would end.
const std::string kHugeBmp(
    "\x42\x4d\x40\x00\x00\x00\x00\x00\x00\x00\x3e\x00\x00\x00\x28\x00\x00\x00\x80\x3e\x00\x00\x80\x3e"
    "\x00\x00\x01\x00\x08\x00\x01\x00\x00\x00\x02\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00\x02\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff\xff\x00\x00\x01",
    64);
const std::string kHugePng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\xc3\x50\x00\x00\xc3\x50"
    "\x08\x02\x00\x00\x00\xc4\xcd\xaa\x9d\x00\x00\x00\x09\x49\x44\x41\x54\x78\x9c\x63\x00\x00\x00\x01"
    "\x00\x01\x5e\xff\x7d\xf9\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    66);

// The SOF0 frame header of a JPEG made to say another size.
std::string with_jpeg_size(std::string jpeg, std::uint16_t width, std::uint16_t height) {
  // After the two marker bytes come two of segment length and one of precision, so the height
  // starts at offset 5 and the width at 7, high byte first. A height of 6251 is 0x186B and is
  // written as 0x18, 0x6B. The pixel data is left alone, so the result is good only for reading
  // its size.
  const std::size_t sof = jpeg.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// The converter's temporary folders go to a private TMPDIR, so a test can see what is left.
class VisionConvert : public ::testing::Test {
protected:
  // Must be declared before tmpdir, which takes its path: members are built in this order and
  // destroyed in reverse.
  test::TempDir tmp;
  // Kept apart from tmp, so that the test's own pictures never mix with what a conversion leaves
  // behind.
  test::TempDir images;
  test::ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};
  ConvertConfig config{kConverter, Millis(60000)};

  // A 37 × 23 gradient in the given format.
  std::filesystem::path make(const std::string& file) {
    // Every format is made from this one PNG, which is created by the first call in a test and
    // reused by later ones. Some tests rely on it being there after any call.
    const auto src = images / "src.png";
    if (!std::filesystem::exists(src)) {
      auto r = run_tool({"/usr/bin/convert", "-size", "37x23", "gradient:red-blue", src.string()});
      EXPECT_TRUE(r.success()) << r.out;
    }
    const auto out = images / file;
    const std::string ext = out.extension().string();
    process::Result r;
    if (ext == ".webp") {
      r = run_tool({"/usr/bin/cwebp", "-quiet", src.string(), "-o", out.string()});
    } else if (ext == ".heic" || ext == ".avif") {
      // heif-enc is given a JPEG copy of the source. The same tool writes both formats: -A,
      // inserted right after the program name, selects AVIF.
      const auto jpg = images / "src.jpg";
      run_tool({"/usr/bin/convert", src.string(), jpg.string()});
      std::vector<std::string> argv{"/usr/bin/heif-enc", "-q", "60", jpg.string(), "-o", out.string()};
      if (ext == ".avif") argv.insert(argv.begin() + 1, "-A");
      r = run_tool(argv);
    } else {
      r = run_tool({"/usr/bin/convert", src.string(), out.string()});
    }
    EXPECT_TRUE(r.success()) << file << ": " << r.out;
    return out;
  }

  // Uses the bare file name, as that is what the error sentences quote.
  static ImageInput input_of(const std::filesystem::path& file) {
    return {file.filename().string(), hash::base64_encode(test::read_file(file))};
  }
};

TEST_F(VisionConvert, DefaultsFindTheBuiltConverter) {
  EXPECT_EQ(ConvertConfig{}.timeout, Millis(60000));
  // Both sides are normalised because the same program may be reached by differently spelled
  // paths.
  EXPECT_EQ(std::filesystem::weakly_canonical(ConvertConfig::default_converter()),
            std::filesystem::weakly_canonical(kConverter));
}

TEST_F(VisionConvert, EveryOtherKindBecomesAPngOfTheSameSize) {
  struct Case {
    std::string file;
    ImageKind kind;
  } cases[] = {
      {"a.tiff", ImageKind::Tiff}, {"a.gif", ImageKind::Gif},   {"a.bmp", ImageKind::Bmp},
      {"a.webp", ImageKind::WebP}, {"a.heic", ImageKind::Heif}, {"a.avif", ImageKind::Heif},
  };
  for (const auto& c : cases) {
    const auto file = make(c.file);
    const std::string bytes = test::read_file(file);
    // Checks the test's own material: if a tool wrote another format than its extension says, the
    // conversion below would prove nothing about this kind.
    ASSERT_EQ(sniff(bytes), c.kind) << c.file;
    const auto out = prepare({input_of(file)}, config);
    ASSERT_EQ(out.size(), 1u);
    // A failed decode becomes an empty string, so the check on the next line reports it instead of
    // an empty optional being read.
    const std::string png = hash::base64_decode(out[0]).value_or("");
    ASSERT_EQ(sniff(png), ImageKind::Png) << c.file;
    const auto written = images / (c.file + ".png");
    std::ofstream(written, std::ios::binary) << png;
    EXPECT_EQ(pil_size(written), "37x23") << c.file;
  }
  // Looked at after all six conversions, so a folder left by any of them would show.
  EXPECT_TRUE(leftover_folders(tmp.path(), "bcq-img-").empty());
}

TEST_F(VisionConvert, PngAndJpegPassByteForByte) {
  // This call has to come first, as it also writes the src.png used on the next line.
  const auto jpeg = make("a.jpg");
  const auto png = images / "src.png";
  const auto out = prepare({input_of(jpeg), input_of(png)}, config);
  EXPECT_EQ(out, (std::vector<std::string>{input_of(jpeg).data, input_of(png).data}));
  // Nothing was converted, so no folder was ever made.
  EXPECT_TRUE(leftover_folders(tmp.path(), "bcq-img-").empty());
}

TEST_F(VisionConvert, ImagesDeclaringTooManyPixelsAreRefusedBeforeDecoding) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string sentence;
  } cases[] = {
      {"huge.gif", kHugeGif, "huge.gif is 16000 × 16000 pixels, more than the 50 megapixels an image may have"},
      {"huge.bmp", kHugeBmp, "huge.bmp is 16000 × 16000 pixels, more than the 50 megapixels an image may have"},
      // PNG and JPEG go to the model server undecoded, so their header is read all the same.
      {"huge.png", kHugePng, "huge.png is 50000 × 50000 pixels, more than the 50 megapixels an image may have"},
      {"huge.jpg", with_jpeg_size(test::tiny_jpeg(), 8000, 6251),
       "huge.jpg is 8000 × 6251 pixels, more than the 50 megapixels an image may have"},
  };
  for (const auto& c : cases) {
    // The file must be recognised, otherwise it would be refused as an unsupported image before
    // its size mattered.
    ASSERT_TRUE(sniff(c.bytes)) << c.name;
    EXPECT_EQ(test::error_of([&] { prepare({{c.name, hash::base64_encode(c.bytes)}}, config); }), c.sentence);
  }
  // The budget itself passes: a JPEG of exactly 50 megapixels is read for its size only.
  const std::string at_budget = with_jpeg_size(test::tiny_jpeg(), 8000, 6250);
  // 8000 × 6250 is exactly 50,000,000 pixels and passes, while the single extra row above, 8000 ×
  // 6251, gives 50,008,000 and is refused. The bytes come back unchanged.
  EXPECT_EQ(prepare({{"edge.jpg", hash::base64_encode(at_budget)}}, config),
            std::vector<std::string>{hash::base64_encode(at_budget)});
  // Called directly, the conversion knows no file name, so the sentence speaks of "The image".
  EXPECT_EQ(test::error_of([&] { convert_to_png(kHugeGif, ImageKind::Gif, config); }),
            "The image is 16000 × 16000 pixels, more than the 50 megapixels an image may have");
  EXPECT_TRUE(leftover_folders(tmp.path(), "bcq-img-").empty());
}

TEST_F(VisionConvert, AConvertersOutputIsReadNoFurtherThanTheImageLimit) {
  // A stand-in that reports a small size and then leaves a PNG of 20 MiB and one byte.
  const auto script = images.write("grow.sh", "#!/bin/sh\necho 2x1\n{ printf '\\211PNG\\r\\n\\032\\n'; head -c " +
                                                  std::to_string(kImageLimit - 7) + " /dev/zero; } > \"$4\"\n");
  // The script is started directly as the converter and so needs the execute permission. It writes
  // 8 bytes of signature and then kImageLimit - 7 zeros to its fourth argument, which makes
  // kImageLimit + 1 bytes in all.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string gif = test::read_file(make("e.gif"));
  EXPECT_EQ(test::error_of([&] { convert_to_png(gif, ImageKind::Gif, ConvertConfig{script, Millis(60000)}); }),
            "The image is larger than 20 MB");
  EXPECT_TRUE(leftover_folders(tmp.path(), "bcq-img-").empty());
}

// Each failure happens at a different stage: data that does not decode, a loader that does not
// fit, and a program that does not exist. In every case the temporary folder has to go.
TEST_F(VisionConvert, FailuresGiveTheirSentenceAndLeaveNothing) {
  const std::string corrupt_webp = std::string("RIFF\x40\0\0\0WEBPVP8 ", 16) + std::string(48, '\x5a');
  // Sixteen bytes of header are enough to be recognised as WebP. This makes sure that the failure
  // below comes from the converter and not from the first look at the bytes.
  ASSERT_EQ(sniff(corrupt_webp), ImageKind::WebP);
  EXPECT_EQ(test::error_of([&] { convert_to_png(corrupt_webp, ImageKind::WebP, config); }), kConvertFailed);
  // The bytes go only to the loader of the kind they were recognised as.
  const std::string gif = test::read_file(make("b.gif"));
  // The GIF itself is sound, so the failure shows that the converter keeps to the kind it is told
  // and does not try other loaders.
  EXPECT_EQ(test::error_of([&] { convert_to_png(gif, ImageKind::Tiff, config); }), kConvertFailed);
  // If the program cannot be started at all, the system's reason is added to the sentence, which
  // sets this apart from a converter that ran and failed.
  EXPECT_EQ(test::error_of([&] { convert_to_png(gif, ImageKind::Gif, ConvertConfig{images / "missing", Millis(1000)}); }),
            "Could not convert the image: No such file or directory");
  EXPECT_TRUE(leftover_folders(tmp.path(), "bcq-img-").empty());
}

TEST_F(VisionConvert, AHangingConverterIsKilledWithItsChildren) {
  // A stand-in that starts a child of its own and then never finishes.
  const auto pid_file = images / "child.pid";
  // The shell notes its child's process id in a file, because the test has no other way to learn
  // it. The wait keeps the shell itself alive, so parent and child are both running when the time
  // is up.
  const auto script = images.write("hang.sh", "#!/bin/sh\nsleep 300 &\necho $! > '" + pid_file.string() +
                                                   "'\nwait\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string gif = test::read_file(make("c.gif"));
  // One second is long enough for the script to write the file read below, and far shorter than
  // the child's sleep of 300 seconds.
  EXPECT_EQ(test::error_of([&] { convert_to_png(gif, ImageKind::Gif, ConvertConfig{script, Millis(1000)}); }),
            kConvertFailed);
  const pid_t child = std::stoi(test::read_file(pid_file));
  // The whole group was killed; the orphan is reaped by whoever adopted it.
  bool gone = false;
  // Being killed and being reaped are separate moments, so the test asks up to 200 times, 10 ms
  // apart, for about two seconds in all.
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    // Either the entry in /proc has disappeared, or the state after the bracketed program name is
    // Z: a zombie, which is dead and only waits to be reaped.
    gone = !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(Millis(10));
  }
  EXPECT_TRUE(gone) << "the converter's child " << child << " is still running";
  EXPECT_TRUE(leftover_folders(tmp.path(), "bcq-img-").empty());

  // A cancel of the caller ends a conversion the same way.
  CancelToken token;
  std::thread stopper([&] {
    std::this_thread::sleep_for(Millis(100));
    token.cancel();
  });
  {
    cancel::Scope scope(&token);
    // The limit is 60 seconds here, so it is the cancel after 100 ms that ends the conversion. It
    // also surfaces as StreamCancelled and not as a failed conversion, which lets callers tell the
    // two apart.
    EXPECT_THROW(convert_to_png(gif, ImageKind::Gif, ConvertConfig{script, Millis(60000)}), model::StreamCancelled);
  }
  stopper.join();
  EXPECT_TRUE(leftover_folders(tmp.path(), "bcq-img-").empty());
}

TEST_F(VisionConvert, CountIsCheckedBeforeAnyImageIsDecoded) {
  // Five images that are not even base64: the count decides first.
  EXPECT_EQ(test::error_of([&] { prepare(std::vector<ImageInput>(5, {"x.png", "%%%"}), config); }),
            "Attach at most 4 images at a time");
  // With one bad image among four, only its message comes back.
  make("d.tiff");
  // The source PNG exists because make was called for the TIFF just above.
  const ImageInput good = input_of(images / "src.png");
  // The bad image is the third of four, after one that passes and one that needs converting. The
  // call fails as a whole, and no partial list comes back.
  EXPECT_EQ(test::error_of([&] { prepare({good, input_of(images / "d.tiff"), {"bad.png", "%%%"}, good}, config); }),
            "bad.png is not a valid image");
}

// The file's type and size are judged before its content. A folder, a pipe and a file that is too
// large therefore share one sentence, whatever bytes they hold.
TEST(VisionLoadFile, ReadsRegularFilesOfAtMost20MiB) {
  test::TempDir dir;
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  // Sparse files of exactly the limit and one byte more, each starting with a PNG signature.
  auto sized = [&](const std::string& name, off_t size) {
    const auto p = dir.write(name, png);
    // Growing a file this way adds zeros without writing them, so 20 MiB cost hardly any time or
    // disk space.
    EXPECT_EQ(::truncate(p.c_str(), size), 0);
    return p;
  };
  const auto at_limit = sized("edge.png", static_cast<off_t>(kImageLimit));
  const auto over = sized("over.png", static_cast<off_t>(kImageLimit) + 1);
  const auto small = dir.write("photos/small.png", png + "pixels");
  const auto text = dir.write("notes.txt", "not an image at all");
  const auto fifo = dir / "pipe.png";
  // Opening a pipe for reading normally blocks until somebody opens it for writing, and nobody
  // does so here. A loader that opened it like a plain file would hang.
  test::make_fifo(fifo);
  const auto link = dir / "link.png";
  std::filesystem::create_symlink(small, link);

  const ImageInput loaded = load_image_file(small.string());
  EXPECT_EQ(loaded.name, "small.png");
  EXPECT_EQ(loaded.data, hash::base64_encode(png + "pixels"));
  // The name is that of the link the user picked, not of the file it leads to.
  EXPECT_EQ(load_image_file(link.string()).name, "link.png");  // links are followed
  const ImageInput edge = load_image_file(at_limit.string());
  // Measured after decoding, since the limit applies to the bytes of the file and base64 makes
  // them about a third longer.
  EXPECT_EQ(hash::base64_decode(edge.data)->size(), kImageLimit);

  struct Case {
    std::filesystem::path path;
    std::string sentence;
  } cases[] = {
      {dir / "photos", "Images must be files of at most 20 MB"},
      {over, "Images must be files of at most 20 MB"},
      {fifo, "Images must be files of at most 20 MB"},
      {dir / "missing.png", "The image could not be read"},
      {text, "notes.txt is not a supported image"},
  };
  for (const auto& c : cases) {
    std::string sentence;
    // Each load gets two seconds, so one that blocks on the pipe is reported as a failure instead
    // of stopping the whole run.
    EXPECT_TRUE(test::returns_within(Millis(2000), [&] { sentence = test::error_of([&] { load_image_file(c.path); }); },
                                     {fifo}))
        << c.path;
    EXPECT_EQ(sentence, c.sentence) << c.path;
  }
}

TEST(VisionImageInput, ObjectOrPairThroughTheDispatcher) {
  ipc::Dispatcher d;
  // The handler reads the records as the vision commands do.
  d.bind("describe_images", [](const ipc::Args& a) {
    // Declared outside the try block because the records are used after it. Only the conversion
    // from JSON is guarded.
    std::vector<ImageInput> images;
    try {
      images = image_inputs_from_json(a.record("images"));
    } catch (const Error& e) {
      // The converter of the records knows neither the argument nor the command, so its message is
      // wrapped here with both names.
      throw Error(ipc::invalid_args_sentence("images", a.command(), e.what()));
    }
    Json names = Json::array();
    // Name and data are joined into one string, so a pair read in the wrong order would show up in
    // the answer.
    for (const auto& image : images) names.push_back(image.name + "=" + image.data);
    return names;
  });
  d.open();
  test::FakeChannels broker;
  auto call = [&](Json images) {
    return d.call_and_wait("describe_images", {{"task", "t"}, {"images", std::move(images)}}, broker.opener());
  };
  // The two forms may be mixed in one list. In a pair the position decides, name first and data
  // second. In an object the keys may come in any order, and the unknown key "x" is ignored.
  auto ok = call(Json::array({Json::array({"a.png", "QQ=="}), Json{{"data", "Qg=="}, {"name", "b.png"}, {"x", 1}}}));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value, Json::array({"a.png=QQ==", "b.png=Qg=="}));

  struct Case {
    Json images;
    std::string sentence;
  } cases[] = {
      {Json::array({5}),
       "invalid args `images` for command `describe_images`: invalid type: integer `5`, expected struct ImageInput"},
      {Json::array({Json::array({"a.png"})}),
       "invalid args `images` for command `describe_images`: invalid length 1, expected struct ImageInput with 2 elements"},
      {Json::array({Json::array({"a.png", 5})}),
       "invalid args `images` for command `describe_images`: invalid type: integer `5`, expected a string"},
      {Json::array({Json{{"name", "a.png"}}}), "invalid args `images` for command `describe_images`: missing field `data`"},
  };
  // A pair is checked for its length before its elements, and an object for its missing field. The
  // message names the argument as a whole and not the position of the bad record in the list.
  for (auto& c : cases) {
    auto r = call(c.images);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.sentence) << c.images.dump();
  }
  d.shutdown(Millis(1000));
}

}  // namespace
}  // namespace bv::vision
