/*
 * Takes a screenshot through the desktop portal over D-Bus and returns it base64-encoded under a
 * name made from the local time. capture_screen connects, subscribes to the Response signal, makes
 * the Screenshot call, then runs a private main context until on_response fills the shared
 * Response or a cancel is requested. If the bus or the portal is absent, the configured fallback
 * is tried instead, and other call failures throw. A cancel, a refusal by the user or a result
 * without a usable file gives an empty optional.
 */
#include "media/capture.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"

namespace bv::media {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr std::string_view kStartFailed = "Could not start screen capture: ";
// The portal answers the call itself at once (the user's choice comes as a signal).
constexpr int kCallTimeoutMs = 25000;
constexpr guint kCancelPollMs = 50;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A main context of this call's own, the thread's default while the call runs, so the
// portal's signal is dispatched here and nowhere else.
class OwnContext {
public:
  // GDBus delivers a signal to the context that was the thread's default when the subscription was
  // made, so the push must come before any Subscription.
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;
  GMainContext* get() const { return context_; }

private:
  GMainContext* context_;
};

// Written by on_response and read by the wait loop on the same thread, so it needs no lock. The
// code starts as a failure value; only 0 means success.
struct Response {
  bool arrived = false;
  guint32 code = 2;
  VariantPtr results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* response = static_cast<Response*>(data);
  // The first well-formed answer wins; a later or wrongly typed one is ignored and the wait goes
  // on.
  if (response->arrived || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The "@a{sv}" format hands over a new reference, which the Response then owns.
  g_variant_get(parameters, "(u@a{sv})", &response->code, &results);
  response->results.reset(results);
  response->arrived = true;
}

// Holds one signal subscription for its lifetime.
class Subscription {
public:
  // Keeps raw pointers to the bus and the Response, so both must outlive it; capture_screen
  // declares them earlier for that reason.
  Subscription(GDBusConnection* bus, const std::string& path, Response* response)
      : bus_(bus),
        id_(g_dbus_connection_signal_subscribe(bus, kPortalName, kRequestInterface, "Response", path.c_str(), nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, on_response, response, nullptr)) {}
  ~Subscription() { g_dbus_connection_signal_unsubscribe(bus_, id_); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

private:
  GDBusConnection* bus_;
  guint id_;
};

// The errors that mean nobody serves the Screenshot call on this bus (or there is no
// bus); a portal that refuses or fails answers with an error of its own.
bool means_no_portal(const GError* error) {
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string remote = name ? name : "";
    g_free(name);
    for (const char* absent : {"org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
                               "org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownInterface",
                               "org.freedesktop.DBus.Error.UnknownObject"}) {
      if (remote == absent) return true;
    }
    return false;
  }
  // Errors raised locally by GLib, such as a refused connection or a call timeout, also lead to
  // the fallback.
  return error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR;
}

std::string error_text(GError* error) {
  // Strips the D-Bus error name from the message in place. means_no_portal relies on that prefix,
  // so it has to run before this.
  if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
  return error->message ? error->message : "unknown error";
}

// An empty address means the session bus shared by the process, any other a connection of its own.
// On failure the result is null and the error is left in `failure`.
ConnectionPtr connect(const CaptureConfig& config, ErrorPtr& failure) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (config.bus_address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    // The message bus flag makes GDBus register with the bus, which yields the unique name that
    // request_path needs.
    bus = g_dbus_connection_new_for_address_sync(
        config.bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  failure.reset(error);
  return ConnectionPtr(bus);
}

// The request object the portal will answer on, from our unique name and the token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // With unique name ":1.42" and token "bvab" the path ends in "/request/1_42/bvab".
  std::string sender = g_dbus_connection_get_unique_name(bus) ? g_dbus_connection_get_unique_name(bus) : "";
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Best effort: the error is not collected, and the wait is limited to one second.
void close_request(GDBusConnection* bus, const std::string& handle) {
  GVariant* r = g_dbus_connection_call_sync(bus, kPortalName, handle.c_str(), kRequestInterface, "Close", nullptr,
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  if (r) g_variant_unref(r);
}

std::string read_whole(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the path names a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Error(std::strerror(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      throw Error(std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string name_now() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return capture_name(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// When the fallback is unset or yields nothing, the portal's own error is what the caller sees.
std::optional<vision::ImageInput> without_portal(const CaptureConfig& config, const std::string& portal_error) {
  std::optional<std::string> png;
  if (config.without_portal) png = config.without_portal();
  if (!png) throw Error(std::string(kStartFailed) + portal_error);
  return vision::ImageInput{name_now(), hash::base64_encode(*png)};
}

}  // namespace

// Two digits each, so 9, 5 and 3 give "Screenshot 09.05.03.png".
std::string capture_name(int hour, int minute, int second) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Screenshot %02d.%02d.%02d.png", hour, minute, second);
  return buf;
}

std::optional<vision::ImageInput> capture_screen(const CaptureConfig& config) {
  // Declared first so that it is destroyed last, after the subscription and the connection.
  OwnContext context;
  ErrorPtr failure;
  ConnectionPtr bus = connect(config, failure);
  if (!bus) return without_portal(config, error_text(failure.get()));

  std::string token = "bv" + ids::new_uuid();
  // The token becomes one element of an object path, where dashes are not allowed.
  std::erase(token, '-');
  std::string handle = request_path(bus.get(), token);
  Response response;
  // Subscribed before the call, so an answer that comes at once is not missed.
  auto subscription = std::make_unique<Subscription>(bus.get(), handle, &response);

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // Lets the portal build the same request path that was subscribed to above.
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  GError* error = nullptr;
  // The call consumes the floating argument tuple, and g_variant_new consumes the builder, so
  // neither is released here.
  VariantPtr reply(g_dbus_connection_call_sync(bus.get(), kPortalName, kPortalPath, "org.freedesktop.portal.Screenshot",
                                               "Screenshot", g_variant_new("(sa{sv})", "", &options),
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                               nullptr, &error));
  if (!reply) {
    failure.reset(error);
    // Classified before error_text alters the message.
    const bool no_portal = means_no_portal(failure.get());
    const std::string text = error_text(failure.get());
    if (no_portal) return without_portal(config, text);
    throw Error(std::string(kStartFailed) + text);
  }
  const gchar* returned = nullptr;
  // "&o" borrows the string from the reply, so it is copied into `handle` before use beyond this
  // block.
  g_variant_get(reply.get(), "(&o)", &returned);
  if (returned && handle != returned) {
    // An older portal chose its own request path.
    handle = returned;
    // The new subscription exists before the old one is dropped; both fill the same Response, and
    // its `arrived` flag keeps the first answer.
    subscription = std::make_unique<Subscription>(bus.get(), handle, &response);
  }

  // Wakes the loop regularly so a cancel is seen while the user is still choosing.
  GSource* tick = g_timeout_source_new(kCancelPollMs);
  // The callback does nothing but stay installed; its firing ends the blocking iteration below, so
  // a cancel is noticed within about 50 ms.
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context.get());
  while (!response.arrived && !cancel::requested()) g_main_context_iteration(context.get(), TRUE);
  g_source_destroy(tick);
  g_source_unref(tick);
  // An answer that arrived together with a cancel is still used. Without one, closing the request
  // tells the portal to drop its dialog.
  if (!response.arrived) {
    close_request(bus.get(), handle);
    return std::nullopt;
  }
  subscription.reset();

  // The portal sends 0 for success, 1 when the user cancelled and 2 for any other ending.
  if (response.code != 0 || !response.results) return std::nullopt;
  const gchar* uri = nullptr;
  // The borrowed string lives inside `results`; a missing key or a value that is not a string ends
  // the capture without an image.
  if (!g_variant_lookup(response.results.get(), "uri", "&s", &uri) || !uri) return std::nullopt;
  gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
  if (!file) return std::nullopt;
  const std::string path = file;
  g_free(file);
  // A file that is gone counts as no capture, whereas one that exists but cannot be read makes
  // read_whole throw.
  if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
  // The file stays where the desktop saved it: it is the user's, not ours.
  return vision::ImageInput{name_now(), hash::base64_encode(read_whole(path))};
}

}  // namespace bv::media
