#pragma once
// Releases of the application as a release server would publish them: keys made and
// texts signed by Debian's `minisign`, bundles written as gzip tars with libarchive
// (hostile ones included), served by the HTTPS fake on 127.0.0.1; and install trees in
// the versions/ + current layout, with a fingerprint of everything in them.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "fakes/scripted_server.hpp"
#include "platform/app_update.hpp"
#include "support/test_support.hpp"

namespace bv::test {

// One entry of a test bundle.
struct TarEntry {
  TarEntry(std::string n, std::string d = "", unsigned t = AE_IFREG, unsigned m = 0644, std::string l = "")
      : name(std::move(n)), data(std::move(d)), type(t), mode(m), link(std::move(l)) {}
  std::string name;
  std::string data;            // regular files
  unsigned type = AE_IFREG;    // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR, ...
  unsigned mode = 0644;
  std::string link;            // symbolic link target, or the hard link's source name
  bool hard_link = false;
  std::optional<std::int64_t> declared_size;  // a size other than the data's
};

// The entries as a gzip tar (pax), exactly as given.
inline std::string release_tar_gz(const std::vector<TarEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::string out;
  struct Sink {
    std::string* out;
  } sink{&out};
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &sink, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<Sink*>(data)->out->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    if (e.hard_link) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
      if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
      archive_entry_set_size(entry, e.type == AE_IFREG ? e.declared_size.value_or(static_cast<std::int64_t>(e.data.size())) : 0);
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
      archive_entry_free(entry);
      archive_write_free(a);
      throw std::runtime_error("tar header: " + why);
    }
    if (e.type == AE_IFREG && !e.hard_link && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A version folder's usual content: the program and its image converter.
inline std::vector<TarEntry> version_folder(const std::string& version) {
  return {
      {"bin/", "", AE_IFDIR, 0755},
      {"bin/brindlecot-vuzi", "#!/bin/sh\necho " + version + "\n", AE_IFREG, 0755},
      {"libexec/brindlecot-vuzi/bv-image-convert", "converter " + version + "\n", AE_IFREG, 0755},
      {"share/notes.txt", "notes of " + version + "\n", AE_IFREG, 0644},
  };
}

// Everything under `root` (links not followed): each path with its kind, mode and
// content hash or link target.
inline std::map<std::string, std::string> tree_fingerprint(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode))
      what += std::filesystem::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode))
      what += hash::sha256_hex(read_file(it->path()));
    out[rel] = what;
  }
  return out;
}

// An install root holding `version` as the current one.
inline std::filesystem::path make_install_tree(const std::filesystem::path& root, const std::string& version) {
  const auto folder = root / "versions" / version;
  std::filesystem::create_directories(folder / "bin");
  {
    std::ofstream f(folder / "bin" / "brindlecot-vuzi");
    f << "#!/bin/sh\necho " << version << "\n";
  }
  std::filesystem::permissions(folder / "bin" / "brindlecot-vuzi", std::filesystem::perms(0755));
  std::filesystem::create_symlink("versions/" + version, root / "current");
  return root;
}

inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A minisign key pair in `dir`, made by Debian's minisign.
class ReleaseKey {
public:
  ReleaseKey(const std::filesystem::path& dir, const std::string& name) : pub_(dir / (name + ".pub")), sec_(dir / (name + ".key")) {
    const std::string cmd = "minisign -G -W -f -p " + sh_quote(pub_.string()) + " -s " + sh_quote(sec_.string()) +
                            " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -G failed");
  }
  // A pair made elsewhere (the build's own, for the end-to-end program).
  struct Existing {};
  ReleaseKey(Existing, std::filesystem::path pub, std::filesystem::path sec) : pub_(std::move(pub)), sec_(std::move(sec)) {}
  // The "RW..." line.
  std::string public_key() const {
    const auto lines = read_lines(pub_);
    return lines.size() >= 2 ? lines[1] : "";
  }
  // The signature file's text for `text`, prehashed or legacy (-l).
  std::string sign(const std::string& text, bool legacy = false, const std::string& trusted = "release") const {
    TempDir tmp;
    const auto message = tmp / "release.json";
    {
      std::ofstream f(message, std::ios::binary);
      f << text;
    }
    const auto sig = tmp / "release.json.minisig";
    const std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sh_quote(sec_.string()) +
                            " -m " + sh_quote(message.string()) + " -x " + sh_quote(sig.string()) + " -t " +
                            sh_quote(trusted) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return read_file(sig);
  }

private:
  std::filesystem::path pub_;
  std::filesystem::path sec_;
};

// The release fields as a server would announce them.
struct ReleaseFields {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string target = "x86_64-test1";
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;

  std::string text() const {
    Json j = Json::object();
    j["version"] = version;
    if (notes) j["notes"] = *notes;
    if (date) j["date"] = *date;
    j["target"] = target;
    j["url"] = url;
    j["size"] = size;
    j["sha256"] = sha256;
    return j.dump();
  }
};

inline std::string manifest_of(const std::string& release_text, const std::string& signature) {
  Json j = Json::object();
  j["release"] = release_text;
  j["signature"] = signature;
  return j.dump();
}

// A signing key, the HTTPS fake with the manifest route and an install tree.
class ReleaseWorld {
public:
  TempDir dir;
  ReleaseKey key{dir.path(), "release"};
  fake::TlsFiles tls = fake::make_loopback_certificate(dir.path());
  fake::ScriptedServer server{tls};
  std::filesystem::path root = dir / "prefix/lib/brindlecot-vuzi";
  std::string manifest_text;

  explicit ReleaseWorld(const std::string& installed = "1.0.0") {
    make_install_tree(root, installed);
    server.on("GET", std::string(app_update::kEndpointPath), [this](const fake::Recorded&) {
      return fake::Reply::text(manifest_text, 200, "application/json");
    });
  }

  std::string endpoint() const { return server.base_url() + std::string(app_update::kEndpointPath); }

  app_update::Config config(const std::string& current = "1.0.0") const {
    app_update::Config c;
    c.endpoint = endpoint();
    c.public_key = key.public_key();
    c.ca_file = tls.cert;
    c.install_root = root;
    c.target = "x86_64-test1";
    c.current_version = current;
    return c;
  }

  // Serves `bundle` at /bundles/{name} and returns the release fields naming it.
  ReleaseFields serve_bundle(const std::string& version, const std::string& bundle, const std::string& name = "") {
    const std::string path = "/bundles/" + (name.empty() ? version + ".tar.gz" : name);
    server.on("GET", path, [bundle](const fake::Recorded&) { return fake::Reply::text(bundle, 200, "application/gzip"); });
    ReleaseFields f;
    f.version = version;
    f.url = server.base_url() + path;
    f.size = bundle.size();
    f.sha256 = hash::sha256_hex(bundle);
    return f;
  }

  // Publishes the fields signed with the world's key.
  void publish(const ReleaseFields& fields, bool legacy = false) {
    const std::string text = fields.text();
    manifest_text = manifest_of(text, key.sign(text, legacy));
  }
  // A release of the usual version folder, published.
  ReleaseFields publish_version(const std::string& version) {
    auto f = serve_bundle(version, release_tar_gz(version_folder(version)));
    publish(f);
    return f;
  }
};

}  // namespace bv::test
