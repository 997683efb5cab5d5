#pragma once
// Provenance marks for generated images: an XMP packet and text chunks placed right
// after a PNG's header chunk, saying that the image was made by a generative model.
#include <string>
#include <string_view>

namespace bv::ai_marking {

inline constexpr std::string_view kCreatorTool = "Brindlecot Vuzi";
inline constexpr std::string_view kDescription =
    "AI-generated image. Created with Brindlecot Vuzi using a generative AI model.";
// The IPTC digital source type term for media made by a trained algorithm.
inline constexpr std::string_view kDigitalSourceType =
    "http://cv.iptc.org/newscodes/digitalsourcetype/trainedAlgorithmicMedia";

inline constexpr std::string_view kNotPng = "Not a PNG image";
inline constexpr std::string_view kTruncated = "Truncated PNG";

// The PNG with, after its IHDR chunk, an iTXt chunk holding the XMP packet and the tEXt
// chunks Software, Description and Comment; every other byte unchanged (chunks already
// there stay, so marking twice adds a second set). Throws bv::Error ("Not a PNG image",
// "Truncated PNG").
std::string mark_png(std::string_view png, std::string_view model_id, std::string_view created_at);

// A whole chunk: big-endian length, the four type bytes, the data, CRC-32 of type and data.
std::string chunk(std::string_view type, std::string_view data);

// A tEXt chunk; bytes of the text from 0x80 up are left out, as the format allows only
// Latin-1 there and the texts are meant as plain ASCII.
std::string text_chunk(std::string_view keyword, std::string_view text);

// "&", "<", ">" and the double quote as entities; apostrophes stay.
std::string xml_escape(std::string_view text);

// The XMP packet, one line of UTF-8.
std::string xmp_packet(std::string_view model_id, std::string_view created_at);

}  // namespace bv::ai_marking
