// Provenance marks, read back by independent PNG and metadata readers (pngcheck,
// exiftool, Python's json), and the sidecar's text.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "media/ai_marking.hpp"
#include "media/image_gen.hpp"
#include "support/test_support.hpp"

namespace bv::ai_marking {
namespace {

namespace fs = std::filesystem;

// PNG stores its integers with the high byte first, so 2 becomes 00 00 00 02.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// Width and height are followed by bit depth 8, colour type 2 for RGB, and zeros for compression,
// filter and interlace. These 13 bytes plus length, type and CRC make a 25-byte chunk, so
// signature and header end at byte 33, the offset the tests below rely on.
std::string ihdr_chunk() { return chunk("IHDR", be32(2) + be32(2) + std::string("\x08\x02\x00\x00\x00", 5)); }

// A 2x2 RGB image: signature, IHDR, IDAT, IEND.
std::string small_png() {
  std::string raw;
  // Each row is a filter byte of 0 and two pixels of three bytes. The explicit length 7 is needed
  // because the row begins with a zero byte.
  for (int row = 0; row < 2; ++row) raw += std::string("\x00\xff\x80\x00\x20\x40\xff", 7);
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  // The buffer was sized for the worst case and compress stored the real length in size; without
  // the cut, unused zero bytes would end up in IDAT.
  packed.resize(size);
  return kSignature + ihdr_chunk() + chunk("IDAT", packed) + chunk("IEND", "");
}

struct ChunkInfo {
  std::size_t offset;
  std::string type;
  std::string data;
};

// Walks the chunks and checks every CRC on the way.
std::vector<ChunkInfo> walk(const std::string& png) {
  std::vector<ChunkInfo> out;
  std::size_t at = 8;
  // A chunk takes 12 bytes besides its data: length, type and CRC, four each. An IEND without data
  // is therefore still visited, and the walk stops when fewer bytes remain.
  while (at + 12 <= png.size()) {
    // Going through unsigned char prevents sign extension; where char is signed, a byte of 0xFF
    // would otherwise fill the upper 24 bits and spoil the sum.
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[i])); };
    std::uint32_t len = (u(at) << 24) | (u(at + 1) << 16) | (u(at + 2) << 8) | u(at + 3);
    std::string type = png.substr(at + 4, 4);
    std::string data = png.substr(at + 8, len);
    std::uint32_t stored = (u(at + 8 + len) << 24) | (u(at + 9 + len) << 16) | (u(at + 10 + len) << 8) | u(at + 11 + len);
    // The CRC covers type and data but not the length field.
    std::string body = type + data;
    EXPECT_EQ(stored, crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())) << type;
    out.push_back({at, type, data});
    at += 12 + len;
  }
  return out;
}

std::vector<std::string> types(const std::string& png) {
  std::vector<std::string> t;
  for (const auto& c : walk(png)) t.push_back(c.type);
  return t;
}

process::Result run_tool(const std::string& program, std::vector<std::string> args) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.timeout = std::chrono::seconds(60);
  return process::run(std::move(cmd));
}

fs::path write(const test::TempDir& tmp, const std::string& name, const std::string& bytes) {
  // The stream is a temporary, closed at the end of this statement, so the bytes are on file
  // before an outside program opens the path.
  std::ofstream(tmp / name, std::ios::binary) << bytes;
  return tmp / name;
}

TEST(ProvenanceMarks, ReadersSeeTheChunksInOrderWithValidChecksums) {
  test::TempDir tmp;
  const std::string marked = mark_png(small_png(), "org/model-4bit", "2026-03-01T14:05:09+01:00");
  auto chunks = walk(marked);
  ASSERT_EQ(types(marked), (std::vector<std::string>{"IHDR", "iTXt", "tEXt", "tEXt", "tEXt", "IDAT", "IEND"}));
  EXPECT_EQ(chunks[1].offset, 33u);
  // The 22 bytes are the 17-letter keyword and its NUL, the compression flag and method, both 0
  // for plain text, and two NULs ending an empty language tag and an empty translated keyword. The
  // XMP packet starts right after them.
  EXPECT_EQ(chunks[1].data.substr(0, 22), std::string("XML:com.adobe.xmp\0\0\0\0\0", 22));
  EXPECT_EQ(chunks[2].data, std::string("Software\0Brindlecot Vuzi", 24));
  EXPECT_EQ(chunks[3].data, std::string("Description\0", 12) + std::string(kDescription));
  EXPECT_EQ(chunks[4].data, std::string("Comment\0", 8) + "AI-generated; IPTC DigitalSourceType=" +
                                std::string(kDigitalSourceType) + "; model=org/model-4bit");
  // Everything around the new chunks is the input, byte for byte.
  const std::string png = small_png();
  EXPECT_EQ(marked.substr(0, 33), png.substr(0, 33));
  // What follows the header in the input must be the tail of the output, so the marks were
  // inserted at byte 33 and nothing was rewritten.
  EXPECT_EQ(marked.substr(marked.size() - (png.size() - 33)), png.substr(33));

  auto file = write(tmp, "marked.png", marked);
  auto check = run_tool("pngcheck", {"-v", file.string()});
  ASSERT_TRUE(check.success()) << check.out << check.err;
  std::vector<std::string> listed;
  std::istringstream lines(check.out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("chunk ");
    // Each chunk line of the verbose listing has the type right after "chunk ", whose six
    // characters are skipped.
    if (at != std::string::npos) listed.push_back(line.substr(at + 6, 4));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"IHDR", "iTXt", "tEXt", "tEXt", "tEXt", "IDAT", "IEND"})) << check.out;
  EXPECT_NE(check.out.find("No errors detected"), std::string::npos) << check.out;
}

TEST(ProvenanceMarks, ExiftoolReadsTheXmpFieldsAndEscapingRoundTrips) {
  test::TempDir tmp;
  const std::string model = "acme/&<>\"'model";
  const std::string marked = mark_png(small_png(), model, "2026-03-01T14:05:09.123-05:30");
  const std::string xmp = walk(marked)[1].data.substr(22);
  EXPECT_EQ(xmp, xmp_packet(model, "2026-03-01T14:05:09.123-05:30"));
  // The apostrophe stays as it is, since the attribute is enclosed in double quotes. The next
  // check makes sure the raw name appears nowhere in the packet.
  EXPECT_NE(xmp.find("photoshop:Credit=\"Generated with AI (acme/&amp;&lt;&gt;&quot;'model)\""), std::string::npos);
  EXPECT_EQ(xmp.find(model), std::string::npos);
  EXPECT_NE(walk(marked)[4].data.find("model=" + model), std::string::npos);  // raw in Comment
  EXPECT_EQ(xmp.find_first_of("\n\t"), std::string::npos);

  auto file = write(tmp, "marked.png", marked);
  auto r = run_tool("exiftool", {"-j", "-XMP-iptcExt:DigitalSourceType", "-XMP-xmp:CreatorTool", "-XMP-xmp:CreateDate",
                                 "-XMP-photoshop:Credit", "-XMP-dc:Description", "-PNG:Comment", "-PNG:Software",
                                 file.string()});
  ASSERT_TRUE(r.success()) << r.err;
  // The tool prints a JSON array with one object per file, hence the first element.
  auto read = Json::parse(r.out).at(0);
  EXPECT_EQ(read.value("DigitalSourceType", ""), std::string(kDigitalSourceType));
  EXPECT_EQ(read.value("CreatorTool", ""), "Brindlecot Vuzi");
  EXPECT_EQ(read.value("Credit", ""), "Generated with AI (" + model + ")");
  EXPECT_EQ(read.value("Description", ""), std::string(kDescription));
  EXPECT_EQ(read.value("Software", ""), "Brindlecot Vuzi");
  EXPECT_EQ(read.value("Comment", ""), "AI-generated; IPTC DigitalSourceType=" + std::string(kDigitalSourceType) +
                                           "; model=" + model);
  // Date parts come back separated by colons, and the search stops at whole seconds so that the
  // fraction and offset may be printed in either form.
  EXPECT_NE(read.value("CreateDate", "").find("2026:03:01 14:05:09"), std::string::npos) << read.dump();
}

TEST(ProvenanceMarks, RefusalsAtTheEdges) {
  const std::string header = kSignature + ihdr_chunk();  // exactly 33 bytes
  ASSERT_EQ(header.size(), 33u);
  std::string huge_length = header;
  // Bytes 8 to 11 hold the header chunk's length. With this value, adding the 12 bytes of chunk
  // overhead in 32 bits would wrap round to 11 and look as if it fitted.
  huge_length.replace(8, 4, be32(0xFFFFFFFFu));
  std::string one_short = header;
  // The real length is 13, so a claim of 14 makes the chunk end at byte 34 of a 33-byte input.
  one_short.replace(8, 4, be32(14));
  std::string not_ihdr = header;
  not_ihdr.replace(12, 4, "IDAT");
  struct Case {
    const char* label;
    std::string input;
    std::string error;  // empty: marked
  };
  // Input of exactly 33 bytes is marked although it has no image data or end chunk: what counts is
  // the signature, the first chunk's type and whether that chunk fits. The JPEG case is 44 bytes
  // long, so it fails on its signature and not on its size.
  const std::vector<Case> cases = {
      {"empty", "", "Not a PNG image"},
      {"32 bytes", header.substr(0, 32), "Not a PNG image"},
      {"33 bytes", header, ""},
      {"jpeg", std::string("\xFF\xD8\xFF\xE0") + std::string(40, '\0'), "Not a PNG image"},
      {"first chunk not IHDR", not_ihdr, "Not a PNG image"},
      {"IHDR claims 4 GiB", huge_length, "Truncated PNG"},
      {"IHDR one byte past the end", one_short, "Truncated PNG"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = mark_png(c.input, "m", "t");
      // Reached only when nothing was thrown, so a case that expects an error fails here instead
      // of passing unnoticed.
      EXPECT_EQ(c.error, "") << c.label;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error) << c.label;
    }
    if (c.error.empty()) {
      EXPECT_EQ(types(got), (std::vector<std::string>{"IHDR", "iTXt", "tEXt", "tEXt", "tEXt"})) << c.label;
    }
  }
}

TEST(ProvenanceMarks, MarkingTwiceAddsASecondSet) {
  // Marks already present are neither detected nor replaced. Both calls insert at byte 33, so the
  // second set pushes the first one back.
  const std::string twice = mark_png(mark_png(small_png(), "m", "t1"), "m", "t2");
  EXPECT_EQ(types(twice), (std::vector<std::string>{"IHDR", "iTXt", "tEXt", "tEXt", "tEXt", "iTXt", "tEXt", "tEXt",
                                                    "tEXt", "IDAT", "IEND"}));
  // The newer set comes first, right after the header.
  EXPECT_NE(walk(twice)[1].data.find("xmp:CreateDate=\"t2\""), std::string::npos);
}

TEST(ProvenanceMarks, TextChunksKeepSevenBitBytesOnly) {
  // Characters outside ASCII are dropped whole, with nothing put in their place: losing the dash
  // leaves its two spaces side by side. The expected 16 bytes are the keyword, its NUL and eight
  // characters.
  EXPECT_EQ(text_chunk("Comment", "Åre – café!"), chunk("tEXt", std::string("Comment\0re  caf!", 16)));
  EXPECT_EQ(xml_escape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  // Text that is already escaped gets escaped again, so the function must be applied just once to
  // a raw value.
  EXPECT_EQ(xml_escape("&amp;"), "&amp;amp;");
}

TEST(ImageSidecar, SameBytesAsPythonsSortedCompactDump) {
  test::TempDir tmp;
  const std::string text = image_gen::sidecar_text("Ein Fuchs im Schnee, \"kalt\" \\ 雪", "Fuchs – Åre",
                                                   image_gen::Aspect::Tall, 999999999, "2026-03-01T14:05:09-05:00");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto file = write(tmp, "sidecar.json", text);
  // Python parses the sidecar and writes it back with sorted keys, no spaces and unescaped
  // non-ASCII characters. The result equals the input only if the sidecar already had that form,
  // including its escapes for the quotes and the backslash.
  auto r = run_tool("/usr/bin/python3",
                    {"-c",
                     "import json,sys;d=json.load(open(sys.argv[1],encoding='utf-8'));"
                     "sys.stdout.buffer.write(json.dumps(d,separators=(',',':'),ensure_ascii=False,sort_keys=True)"
                     ".encode('utf-8'))",
                     file.string()});
  ASSERT_TRUE(r.success()) << r.err;
  EXPECT_EQ(r.out, text);
  auto j = Json::parse(text);
  // The step count and the model are not among the arguments; the sidecar adds them itself.
  EXPECT_EQ(j["steps"], 9);
  EXPECT_EQ(j["seed"], 999999999);
  EXPECT_EQ(j["aspect"], "tall");
  EXPECT_EQ(j["model"], std::string(image_gen::kModelRepo));
}

}  // namespace
}  // namespace bv::ai_marking
