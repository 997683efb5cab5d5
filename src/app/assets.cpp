/*
 * Looks request paths up in a compiled-in table by linear scan, decompresses a fresh copy for each
 * hit, and builds the page's policy text from the same table's script hashes.
 */
#include "app/assets.hpp"

#include <brotli/decode.h>

#include "core/error.hpp"

namespace bv::app::assets {

std::optional<Asset> find_in(const Table& table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (std::size_t i = 0; i < table.count; ++i) {
    const Entry& e = table.entries[i];
    if (path != e.path) continue;
    Asset out;
    out.mime = e.mime;
    out.bytes.resize(e.original_size);
    // Goes in as the buffer's capacity and comes back as the bytes written, so a stream shorter
    // than recorded also fails the check below.
    std::size_t decoded = e.original_size;
    auto rc = BrotliDecoderDecompress(e.size, e.data, &decoded,
                                      reinterpret_cast<std::uint8_t*>(out.bytes.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != e.original_size)
      throw Error("Embedded file " + std::string(e.path) + " is damaged");
    return out;
  }
  return std::nullopt;
}

std::optional<Asset> find(std::string_view path) { return find_in(embedded(), path); }

std::string content_security_policy(const std::vector<std::string>& script_hashes) {
  std::string policy(kBasePolicy);
  if (script_hashes.empty()) return policy;
  // The base policy ends without a semicolon, so the separator has to come first here.
  policy += "; script-src 'self'";
  for (const auto& h : script_hashes) policy += " '" + h + "'";
  return policy;
}

std::string content_security_policy() {
  const Table& t = embedded();
  return content_security_policy(std::vector<std::string>(t.script_hashes, t.script_hashes + t.hash_count));
}

}  // namespace bv::app::assets
