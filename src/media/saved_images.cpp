// Generated images leave the data folder only through these two commands: a copy into
// the workspace, or the file manager pointed at one.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "changes/journal.hpp"
#include "core/error.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/sensitive.hpp"
#include "core/utf8.hpp"
#include "ipc/startup.hpp"
#include "media/media.hpp"

namespace bv::media {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kStemChars = 60;
constexpr const char* kNoImage = "The image no longer exists";
constexpr const char* kNoFolder = "No generated images yet";
constexpr const char* kOutsideWorkspace = "The folder assets/generated must lie inside the workspace";

fs::path canonical_or(const fs::path& path, const char* sentence) {
  std::error_code ec;
  // canonical resolves links and fails on a path that does not exist, so later comparisons work on
  // real locations and a missing file gets the given sentence.
  auto c = fs::canonical(path, ec);
  if (ec) throw Error(sentence);
  return c;
}

// The canonical source file and the generated folder it must lie in.
fs::path generated_source(const std::string& path, const Services& services) {
  auto file = canonical_or(path, kNoImage);
  auto dir = services.data_dir ? services.data_dir() : ipc::resolve_data_dir();
  auto generated = canonical_or(dir / "generated", kNoFolder);
  // Both paths are resolved by now, so a link in the generated folder that points elsewhere does
  // not pass. The answer is an empty path, not an exception, because each caller has its own
  // wording for the refusal; callers must test for it.
  if (!paths::lies_within(generated, file, paths::RootItself::Excluded)) return {};
  return file;
}

// The nearest part of `path` that exists, resolved.
fs::path nearest_existing(fs::path path) {
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(path, ec)) && path.has_relative_path()) path = path.parent_path();
  // symlink_status does not follow links, so a dangling link stops the climb as something that
  // exists. canonical then fails on it and returns an empty path, which require_inside refuses.
  // With no assets folder yet, the climb ends at the workspace root.
  return fs::canonical(path, ec);
}

void require_inside(const fs::path& resolved, const fs::path& root) {
  // An empty path stands for a failed resolution. The sensitivity test gets the path relative to
  // the root, so folders above the workspace do not affect it.
  if (resolved.empty() || !paths::lies_within(root, resolved) || workspace::is_sensitive(resolved.lexically_relative(root)))
    throw Error(kOutsideWorkspace);
}

std::string read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw Error(std::string(std::strerror(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

bool name_taken(const fs::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link also counts as a taken name.
  return fs::exists(fs::symlink_status(p, ec));
}

std::string file_uri(const fs::path& file) {
  GError* error = nullptr;
  // GLib accepts only an absolute path here, and the returned text must be released with g_free.
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  if (!uri) {
    std::string message = error ? error->message : "Invalid path";
    if (error) g_error_free(error);
    throw Error(message);
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

// Asks the file manager over D-Bus; false when nobody answered.
bool show_items(const fs::path& file, const std::optional<std::string>& bus_address) {
  GError* error = nullptr;
  // The given address is duplicated so that both branches yield memory that g_free may release.
  gchar* address = bus_address ? g_strdup(bus_address->c_str())
                               : g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    if (error) g_error_free(error);
    return false;
  }
  // A connection of its own: the shared session connection is the shell's.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  const std::string uri = file_uri(file);
  const gchar* uris[] = {uri.c_str(), nullptr};
  // The "^as" part reads the array up to its closing null. The call takes over the floating
  // variant, so it is not released here, and it blocks the caller for at most 3 seconds.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
  bool shown = reply != nullptr;
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

std::string file_stem(const std::optional<std::string>& file_name) {
  std::string stem;
  if (file_name) {
    // Works on code points, so "é" becomes one dash and not two. Dots and slashes become dashes as
    // well: "My Fox.PNG" gives "my-fox-png" and "../x" gives "x", so the name cannot lead to
    // another folder.
    for (char32_t c : utf8::decode(*file_name)) {
      if (c >= 'A' && c <= 'Z') stem += static_cast<char>(c - 'A' + 'a');
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') stem += static_cast<char>(c);
      else stem += '-';
    }
  }
  auto first = stem.find_first_not_of('-');
  if (first == std::string::npos) return "image";
  stem = stem.substr(first, stem.find_last_not_of('-') - first + 1);
  // The stem is pure ASCII by now, so cutting at 60 bytes cannot split a character.
  return stem.substr(0, kStemChars);
}

std::string save_generated_image(const std::string& path, const std::string& workspace_path,
                                 const std::optional<std::string>& file_name, const Services& services) {
  const fs::path source = generated_source(path, services);
  if (source.empty() || source.extension() != ".png")
    throw Error("Only images generated by Brindlecot can be saved this way");
  if (!services.authorize_workspace) throw Error("Workspace access is unavailable");
  const fs::path root = fs::path(services.authorize_workspace(workspace_path));

  // Neither assets nor assets/generated may lead out of the workspace through a link.
  const fs::path target_dir = root / "assets" / "generated";
  // This check must precede create_directories, which would otherwise follow a link and create
  // folders outside the workspace.
  require_inside(nearest_existing(target_dir), root);
  std::error_code ec;
  fs::create_directories(target_dir, ec);
  if (ec) throw Error(ec.message());
  // Checked again on the folder that now really exists, since the first check may have seen only a
  // parent of it. If resolving fails, the path is empty and is refused.
  require_inside(fs::canonical(target_dir, ec), root);

  const std::string stem = file_stem(file_name);
  const std::string bytes = read_whole(source);
  struct stat st {};
  // The copy takes over the permission bits of the source, or 0644 when they cannot be read.
  const unsigned mode = ::stat(source.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // The names tried are fox.png, fox-2.png, fox-3.png and so on; the loop ends only with a written
  // file or an exception.
  for (std::uint64_t n = 1;; ++n) {
    const fs::path target = target_dir / (n == 1 ? stem + ".png" : stem + "-" + std::to_string(n) + ".png");
    if (name_taken(target)) continue;
    try {
      // Created without replacing: a name taken meanwhile, by a file or a link, fails here.
      changeset::write_atomic(target, bytes, changeset::WriteMode::CreateNew, mode);
    } catch (const changeset::LandedError&) {
    } catch (const Error&) {
      // If the name exists now, it is taken as lost to someone else since the check above, and the
      // next number is tried. Any other failure, such as a full disk, would repeat for every
      // number and is passed on.
      if (name_taken(target)) continue;
      throw;
    }
    // Also reached after a LandedError, which is treated as a finished write. Bytes that are not
    // UTF-8 are replaced in the returned text, so it can differ from the name on disk.
    return utf8::lossy(target.lexically_relative(root).native());
  }
}

void reveal_generated_image(const std::string& path, const Services& services) {
  const fs::path file = generated_source(path, services);
  if (file.empty()) throw Error("Only generated images can be revealed");
  if (services.reveal) services.reveal(file);
  else reveal_in_file_manager(file);
}

void reveal_in_file_manager(const fs::path& file, const std::optional<std::string>& bus_address) {
  if (show_items(file, bus_address)) return;
  process::Command cmd;
  cmd.program = "xdg-open";
  // The folder is passed, not the file, because xdg-open on the file would open the picture in a
  // viewer.
  cmd.args = {file.parent_path().native()};
  cmd.discard_output = true;
  try {
    // Shared with the waiting thread, so the child object lives until wait returns, long after
    // this function has ended.
    auto child = std::make_shared<process::Child>(std::move(cmd));
    // xdg-open hands the folder on and exits; its own thread reaps it.
    std::thread([child] { child->wait(); }).detach();
  } catch (const process::SpawnError& e) {
    throw Error(e.what());
  }
}

}  // namespace bv::media
