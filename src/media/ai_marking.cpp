/*
 * Wraps data in PNG chunks, writes an XMP packet, and splices both into an existing PNG. mark_png
 * checks the header, works out where the first chunk ends, and copies the bytes on either side of
 * that point around the new chunks. The helpers share no state and return new strings. Since a PNG
 * chunk carries its own length and CRC, nothing already in the image has to be recomputed.
 */
#include "media/ai_marking.hpp"

#include <zlib.h>

#include <cstdint>

#include "core/error.hpp"

namespace bv::ai_marking {

namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// Most significant byte first, as PNG stores its integers: 13 is written as 00 00 00 0D.
void put_be32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t be32_at(std::string_view bytes, std::size_t at) {
  // The step through unsigned char keeps a byte from 0x80 up from being sign-extended over the
  // higher bits.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The type must hold at least four bytes, because the CRC reads four from its pointer. Twelve is
// the overhead: length, type and CRC at four bytes each.
std::string chunk(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(12 + data.size());
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  out.append(type.substr(0, 4));
  out.append(data);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(type.data()), 4);
  // zlib takes the length as a 32-bit count; feed large data in pieces.
  for (std::size_t at = 0; at < data.size();) {
    std::size_t n = std::min<std::size_t>(data.size() - at, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(n));
    at += n;
  }
  put_be32(out, static_cast<std::uint32_t>(crc));
  return out;
}

std::string text_chunk(std::string_view keyword, std::string_view text) {
  std::string data(keyword);
  data.push_back('\0');
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x80) data.push_back(c);
  return chunk("tEXt", data);
}

std::string xmp_packet(std::string_view model_id, std::string_view created_at) {
  std::string x;
  x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">";
  x += "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
  x += "<rdf:Description rdf:about=\"\"";
  x += " xmlns:Iptc4xmpExt=\"http://iptc.org/std/Iptc4xmpExt/2008-02-29/\"";
  x += " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
  x += " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
  x += " xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\"";
  x += " Iptc4xmpExt:DigitalSourceType=\"";
  x += kDigitalSourceType;
  x += "\" xmp:CreatorTool=\"";
  x += kCreatorTool;
  // Only the two arguments are escaped; the constants contain no markup characters.
  x += "\" xmp:CreateDate=\"" + xml_escape(created_at);
  x += "\" photoshop:Credit=\"Generated with AI (" + xml_escape(model_id) + ")\">";
  x += "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">";
  x += kDescription;
  x += "</rdf:li></rdf:Alt></dc:description>";
  x += "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"r\"?>";
  return x;
}

std::string mark_png(std::string_view png, std::string_view model_id, std::string_view created_at) {
  // The size test comes first so that the fixed offsets read here and below lie inside the data.
  // The smallest accepted size, 33, is the signature plus a 25-byte IHDR chunk.
  if (png.size() <= 32 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") throw Error(std::string(kNotPng));
  // 64-bit: a length field near 2^32 must not wrap the end of the header chunk.
  const std::uint64_t header_end = 20 + static_cast<std::uint64_t>(be32_at(png, 8));
  // The end counts 8 signature bytes and 12 of chunk overhead, so the usual 13-byte header ends at
  // 33.
  if (png.size() < header_end) throw Error(std::string(kTruncated));

  std::string itxt_data = "XML:com.adobe.xmp";
  itxt_data.append(5, '\0');  // end of keyword, no compression (flag, method), no language, no translation
  itxt_data += xmp_packet(model_id, created_at);
  std::string comment = "AI-generated; IPTC DigitalSourceType=";
  comment += kDigitalSourceType;
  comment += "; model=";
  // Not escaped, as tEXt is not XML; text_chunk drops its non-ASCII bytes, while the XMP packet
  // keeps them.
  comment += model_id;

  std::string marks = chunk("iTXt", itxt_data) + text_chunk("Software", kCreatorTool) +
                      text_chunk("Description", kDescription) + text_chunk("Comment", comment);
  std::string out;
  out.reserve(png.size() + marks.size());
  out.append(png.substr(0, header_end));
  out.append(marks);
  out.append(png.substr(header_end));
  return out;
}

}  // namespace bv::ai_marking
