#pragma once
// The application's own updater: a signed release manifest read from the release
// endpoint, its minisign signature checked with OpenSSL, the release bundle (a gzip
// tar of one version folder) downloaded, checked and unpacked by us into a fresh
// versions/{version} beside the `current` link, which is then swapped by rename; and
// the restart into the new program once the shell has run its exit steps.
//
// Install layout, under the install root (PREFIX/lib/brindlecot-vuzi):
//   versions/{version}/bin/brindlecot-vuzi   one folder per kept version
//   current -> versions/{version}            the running version
// PREFIX/bin/brindlecot-vuzi links through `current`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::app_update {

inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 10'000;
inline constexpr std::uint64_t kMaxUnpackedBytes = 1024ULL * 1024 * 1024;
inline constexpr std::string_view kEndpointPath = "/releases/latest.json";
// The program inside a version folder.
inline constexpr std::string_view kProgram = "bin/brindlecot-vuzi";

inline constexpr std::string_view kNoEndpoint = "this build has no release endpoint";
inline constexpr std::string_view kCannotUpdateItself = "this copy cannot update itself";
inline constexpr std::string_view kInstallUnderWay = "another installation is under way";
inline constexpr std::string_view kCancelled = "the installation was cancelled";

// ---- minisign ----

// A minisign public key: the "RW…" line (alone or inside its key file).
struct PublicKey {
  std::string key_id;  // 8 bytes, as stored in the key and in signatures
  std::string key;     // the 32-byte Ed25519 public key
};
// Throws bv::Error "the updater public key is not a minisign public key".
PublicKey parse_public_key(std::string_view text);

// Checks a minisign signature file's text (untrusted comment, signature line, trusted
// comment, global signature) over `message`: prehashed ("ED", BLAKE2b-512) and legacy
// ("Ed") signatures, the key id equal to the key's, and the trusted comment bound by the
// global signature. Returns the trusted comment. Throws bv::Error naming what failed.
std::string verify_signature(const PublicKey& key, std::string_view message, std::string_view signature_text);

// The release version pattern: [0-9A-Za-z.+_-]{1,64}, neither "." nor "..".
bool is_safe_version(std::string_view version);

// ---- releases ----

// What the signed release text announces.
struct Release {
  std::string version;
  std::string notes;                // empty when the release has none
  std::optional<std::string> date;  // as given
  std::string target;
  std::string url;                  // https
  std::uint64_t size = 0;
  std::string sha256;               // 64 lower-case hexadecimal digits
};

// One finished request, for the network log: method, URL, the status when an answer came.
using RequestReport =
    std::function<void(std::string_view method, const std::string& url, std::optional<int> status,
                       std::chrono::nanoseconds elapsed)>;

// Called after each durable step of an install ("downloaded", "unpacked", "placed",
// "linked", "swapped", "cleaned"), for the crash test.
using InstallObserver = std::function<void(std::string_view step)>;

struct Config {
  // https://host[:port]/releases/latest.json; empty in a build without one.
  std::string endpoint;
  // The minisign public key text; empty in a build without one.
  std::string public_key;
  // Extra trusted certificates, for a test server.
  std::optional<std::string> ca_file;
  // The folder holding versions/ and current; none when the running copy is not in
  // that layout (a build tree, a system package).
  std::optional<std::filesystem::path> install_root;
  // Architecture and distribution release the build was made for ("x86_64-debian12").
  std::string target;
  std::string current_version;
  RequestReport report;
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds manifest_limit{30'000};
  // The whole bundle download.
  std::chrono::milliseconds download_limit{30 * 60'000};
  InstallObserver observer;
};

class Updater {
public:
  // Throws bv::Error: kNoEndpoint when the endpoint or the key is empty, "the release
  // endpoint must be an https address ending in /releases/latest.json", the key's sentence.
  explicit Updater(Config config);

  // Reads and verifies the manifest. None when the release is not newer than the
  // running version. Throws bv::Error with the failing check's text.
  std::optional<Release> check() const;

  // Downloads, checks and installs the release (one at a time in the process); returns
  // the new program. Throws bv::Error with the failing step's text; a refused release
  // leaves the installed tree as it was.
  std::filesystem::path install(const Release& release) const;

  const Config& config() const { return config_; }

private:
  Config config_;
  PublicKey key_;
};

// The install root of a program at `program` (as /proc/self/exe gives it): the folder
// three levels up when the program is root/versions/{v}/bin/brindlecot-vuzi and
// root/current is a link; none otherwise.
std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& program);

// ---- restart ----

// Where an install hands the new program until the shell has finished quitting.
class RestartSlot {
public:
  void hand_over(std::filesystem::path program);
  std::optional<std::filesystem::path> taken() const;

private:
  mutable std::mutex mu_;  // guards program_, between the install's worker and the quitting shell
  std::optional<std::filesystem::path> program_;
};

// Starts `program` with `args` in place of the running process.
using Restarter = std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Replaces the process with the program (every descriptor above 2 closed on exec).
// Returns only when the exec failed, with its text.
std::string exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

// Called once the shell's run has returned (exit steps done): hands a program waiting in
// the slot to the restarter with the original arguments. True when one was waiting.
bool restart_if_requested(const RestartSlot& slot, const std::vector<std::string>& args, const Restarter& restarter);

}  // namespace bv::app_update
