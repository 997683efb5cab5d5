// Build-time tool: turns a folder of interface files into a C++ source holding
// each file Brotli-compressed with its content type, plus the SHA-256 hashes of
// the scripts the page runs (inline scripts of index.html and every .js file).
//
//   bv_embed <input-folder> <output.cpp>
//
// The output is rewritten only when the folder's content changed.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/assets.hpp"
#include "app/mime_types.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_raw(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n);
  return out;
}

std::string hex(const std::string& raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(n);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

// Inline <script> elements (no src attribute) of an HTML page.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex re(R"(<script\b([^>]*)>([\s\S]*?)</script\s*>)", std::regex::icase);
  for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it) {
    static const std::regex src(R"(\bsrc\s*=)", std::regex::icase);
    if (std::regex_search((*it)[1].str(), src)) continue;
    if ((*it)[2].length() == 0) continue;
    out.push_back((*it)[2].str());
  }
  return out;
}

// Inserts <meta http-equiv="Content-Security-Policy"> as the first element of <head>,
// unless the page already has one.
std::string with_policy_meta(const std::string& html, const std::string& policy) {
  static const std::regex existing(R"(<meta[^>]+http-equiv\s*=\s*["']?content-security-policy)", std::regex::icase);
  if (std::regex_search(html, existing)) return html;
  static const std::regex head(R"(<head\b[^>]*>)", std::regex::icase);
  std::smatch m;
  if (!std::regex_search(html, m, head)) return html;
  std::size_t at = static_cast<std::size_t>(m.position(0) + m.length(0));
  return html.substr(0, at) + "\n    <meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\" />" +
         html.substr(at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bv_embed <input-folder> <output.cpp>\n";
    return 2;
  }
  try {
    fs::path root = argv[1];
    fs::path output = argv[2];
    std::vector<std::pair<std::string, fs::path>> files;  // request path, file
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), root).generic_string();
      files.emplace_back("/" + rel, e.path());
    }
    std::sort(files.begin(), files.end());
    if (std::none_of(files.begin(), files.end(), [](auto& f) { return f.first == "/index.html"; }))
      throw std::runtime_error(root.string() + " has no index.html");

    std::vector<std::string> contents;
    // A new build of this tool regenerates too.
    std::string fingerprint_input = sha256_raw(read_all("/proc/self/exe"));
    for (auto& [path, file] : files) {
      contents.push_back(read_all(file));
      fingerprint_input += path + '\0' + sha256_raw(contents.back());
    }
    std::string stamp = "// content " + hex(sha256_raw(fingerprint_input));
    if (fs::exists(output)) {
      std::ifstream old(output);
      std::string first;
      std::getline(old, first);
      if (first == stamp) return 0;
    }

    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& path = files[i].first;
      if (path == "/index.html")
        for (const auto& s : inline_scripts(contents[i])) hashes.push_back("sha256-" + base64(sha256_raw(s)));
      if (path.size() > 3 && (path.ends_with(".js") || path.ends_with(".mjs")))
        hashes.push_back("sha256-" + base64(sha256_raw(contents[i])));
    }

    // The page also carries the policy itself, for any load that misses the header.
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (files[i].first != "/index.html") continue;
      std::string policy(bv::app::assets::kBasePolicy);
      if (!hashes.empty()) {
        policy += "; script-src 'self'";
        for (const auto& h : hashes) policy += " '" + h + "'";
      }
      contents[i] = with_policy_meta(contents[i], policy);
    }

    std::ostringstream o;
    o << stamp << "\n// Generated by bv_embed from " << root.generic_string() << "; do not edit.\n";
    o << "#include \"app/assets.hpp\"\n\nnamespace bv::app::assets {\nnamespace {\n";
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string packed = compress(contents[i]);
      sizes.push_back(packed.size());
      o << "const unsigned char d" << i << "[] = {";
      for (std::size_t k = 0; k < packed.size(); ++k) {
        if (k % 24 == 0) o << "\n";
        o << static_cast<unsigned>(static_cast<unsigned char>(packed[k])) << ',';
      }
      if (packed.empty()) o << "0";
      o << "\n};\n";
    }
    o << "const Entry kEntries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      o << "  {" << c_string(files[i].first) << ", " << c_string(bv::app::mime_for_path(files[i].first)) << ", d"
        << i << ", " << sizes[i] << "u, " << contents[i].size() << "u},\n";
    o << "};\nconst char* const kHashes[] = {";
    for (const auto& h : hashes) o << c_string(h) << ", ";
    o << "nullptr};\n}  // namespace\n\n";
    o << "const Table& embedded() {\n  static const Table t{kEntries, " << files.size() << "u, kHashes, "
      << hashes.size() << "u};\n  return t;\n}\n\n}  // namespace bv::app::assets\n";

    fs::create_directories(output.parent_path());
    fs::path tmp = output;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary);
      out << o.str();
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
  } catch (const std::exception& e) {
    std::cerr << "bv_embed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
