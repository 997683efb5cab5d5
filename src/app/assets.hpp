#pragma once
// The interface files compiled into the program. Each file is stored
// Brotli-compressed with its content type and decompressed when requested.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app::assets {

struct Entry {
  const char* path;            // request path, "/index.html"
  const char* mime;            // content type
  const unsigned char* data;   // Brotli stream
  std::size_t size;            // compressed size
  std::size_t original_size;   // size after decompression
};

struct Table {
  const Entry* entries;
  std::size_t count;
  const char* const* script_hashes;  // "sha256-<base64>" of each script the page loads
  std::size_t hash_count;
};

// The table generated from the interface build (or the placeholder page).
const Table& embedded();

struct Asset {
  std::string mime;
  std::string bytes;
};

// Looks a request path up ("/" means "/index.html"); nothing for an unknown path.
// Throws bv::Error when a stored entry does not decompress to its recorded size.
std::optional<Asset> find(std::string_view path);
std::optional<Asset> find_in(const Table& table, std::string_view path);

// The page's content security policy, exactly as fixed for the window.
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:11434 http://localhost:11434; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:";

// The policy sent with the page: the base policy, plus a script-src directive
// carrying the build's script hashes when there are any.
std::string content_security_policy(const std::vector<std::string>& script_hashes);
std::string content_security_policy();

}  // namespace bv::app::assets
