#pragma once
// Readable pages: a fetched page reduced to its title, description, main text and links,
// redacted and framed as untrusted content for a model.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/url.hpp"
#include "web/fetch/fetch.hpp"

namespace bv::web_tools {

inline constexpr std::size_t kTextCap = 12'000;      // characters
inline constexpr std::size_t kLinkTextCap = 80;      // characters
inline constexpr std::size_t kLinksKept = 40;
inline constexpr std::size_t kLinksShown = 25;
inline constexpr std::chrono::seconds kPageTimeout{20};
inline constexpr std::string_view kAddressSecret = "Blocked: the address looks like it contains a secret";

struct PageLink {
  std::string text;  // collapsed, at most 80 characters
  std::string href;  // absolute http(s)
  bool operator==(const PageLink&) const = default;
};

struct Readable {
  std::string title;
  std::string description;
  std::string text;  // lines joined by "\n"
  std::vector<PageLink> links;
  bool flattened = false;  // formatting the page left open was read as plain text
};

struct PageSummary {
  std::string url;
  std::string title;
  std::string description;
  std::string text;  // redacted, at most 12,000 characters
  std::vector<PageLink> links;
  std::uint16_t status = 0;
  bool truncated = false;
  bool flattened = false;
};

// The words of a text (split at Unicode white space) joined by single spaces.
std::string collapse(std::string_view text);

inline constexpr std::string_view kFlattenedNote =
    "The page leaves more formatting elements open than a page needs; some of it was read as plain text.";

// Title, description, the blocks of the main content (or of the whole page) and up to
// 40 links, read from HTML in time and memory proportional to its size. Each text is read
// once, as part of its nearest block. Throws only what html::Document::parse throws: the
// too-complex sentence, or http::TransportError (Cancelled) on a stop.
Readable extract_page(std::string_view html, const url::Url& page, const CancelToken* cancel = nullptr);

// The model's view of a page: a header, the text between "<<<" and ">>>" lines, and at
// most 25 links. The header and the links are single lines.
std::string page_for_model(const PageSummary& page);

// Parses the typed address, fetches it (20 s, GET, decoded) and returns page_for_model
// of the result; `net.cancel` stops the reading of the page too. Throws bv::Error with
// the fetch's sentences, the secret sentence for an address that carries something
// secret-looking, the too-complex sentence of html::Document::parse, or "{url} is not a
// web page ({type}); only text content can be read".
std::string fetch_page(std::string_view address, const Net& net = {});

}  // namespace bv::web_tools
