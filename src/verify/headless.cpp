#include "verify/headless.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_descriptor.hpp"
#include "core/hash.hpp"
#include "core/ids.hpp"
#include "core/process.hpp"
#include "core/utf8.hpp"

namespace bv::web_verify {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
// Protocol messages: a plain (sorted) object puts the keys in ascending byte order.
using Message = nlohmann::json;

constexpr std::size_t kConsoleChars = 400;
// The largest screenshot side, in CSS pixels (at scale 1, also in bitmap pixels): the
// bitmap's cost grows with its area, and a page's top is what a reviewer looks at.
constexpr double kMaxScreenshotSide = 16384;
constexpr std::size_t kReadBuffer = 8192;
// A message past this is no DevTools message this side could use.
constexpr std::size_t kMaxMessage = 256u * 1024 * 1024;

std::string system_error(int err) { return std::strerror(err); }

struct PipeEnds {
  FileDescriptor read, write;
};

// Close-on-exec, so a child another thread starts meanwhile never holds an end.
PipeEnds cdp_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error(system_error(errno));
  return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// A close-on-exec copy at 10 or above: the child places it on 3 or 4, which must not
// overwrite a copy still to be placed.
FileDescriptor duplicate_fd(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) throw Error(system_error(errno));
  return FileDescriptor(copy);
}

// Creates every missing folder of `dir`, private ones.
void make_private_dirs(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) throw Error(system_error(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw Error(system_error(errno));
  if (!S_ISDIR(st.st_mode)) throw Error(system_error(ENOTDIR));
}

struct Viewport {
  const char* name;
  int width;
  int height;
  bool mobile;
  fs::path file;
};

std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
  return text;
}

std::vector<Viewport> viewports_in(const fs::path& dir) {
  std::vector<Viewport> out = {{"desktop", 1280, 800, false, {}}, {"mobile", 390, 844, true, {}}};
  for (auto& v : out) v.file = dir / ("smoke-" + local_timestamp() + "-" + v.name + ".png");
  return out;
}

// Runs that start in the same second name their files alike: a name that is taken gets
// "-2", "-3", … before ".png", so no run overwrites another's evidence.
std::pair<FileDescriptor, fs::path> create_exclusively(const fs::path& wanted) {
  const std::string stem = wanted.stem().string();
  for (int n = 1;; ++n) {
    fs::path candidate = n == 1 ? wanted : wanted.parent_path() / (stem + "-" + std::to_string(n) + ".png");
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return {FileDescriptor(fd), candidate};
    if (errno != EEXIST || n >= 1000) throw Error(system_error(errno));
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = process::write_without_sigpipe(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw Error(system_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void append_cut(std::vector<std::string>& console, const Message& message, const char* pointer) {
  Message::json_pointer at(pointer);
  if (!message.contains(at)) return;
  const Message& value = message.at(at);
  if (value.is_string()) console.emplace_back(utf8::take_chars(value.get_ref<const std::string&>(), kConsoleChars));
}

// Keeps console errors, warnings and uncaught exceptions; everything else is passed over.
void collect_cdp_console(const Message& message, std::vector<std::string>& console) {
  if (!message.is_object()) return;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return;
  if (*method == "Runtime.consoleAPICalled") {
    Message::json_pointer type("/params/type");
    if (!message.contains(type) || !message.at(type).is_string()) return;
    const auto& kind = message.at(type).get_ref<const std::string&>();
    if (kind == "error" || kind == "warning") append_cut(console, message, "/params/args/0/value");
  } else if (*method == "Runtime.exceptionThrown") {
    append_cut(console, message, "/params/exceptionDetails/exception/description");
  }
}

// This side of one conversation. Owns both its descriptors.
class Conversation {
public:
  Conversation(FileDescriptor commands, FileDescriptor events) : commands_(std::move(commands)), events_(std::move(events)) {}

  // One message: compact JSON, keys in ascending order, then one NUL byte.
  void send(std::uint64_t id, const std::string& method, Message params, const std::string* session) {
    Message command = Message::object();
    command["id"] = id;
    command["method"] = method;
    command["params"] = std::move(params);
    if (session) command["sessionId"] = *session;
    std::string text = command.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    text.push_back('\0');
    write_all(commands_.get(), text);
  }

  Message receive() {
    std::string bytes;
    for (;;) {
      if (start_ == end_) {
        ssize_t n = ::read(events_.get(), buffer_, kReadBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error("Could not read Chrome DevTools response: " + system_error(errno));
        // A message cut off by the end of the stream is no message either.
        if (n == 0) throw Error("Chrome closed its DevTools pipe unexpectedly");
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* from = buffer_ + start_;
      const void* nul = std::memchr(from, '\0', end_ - start_);
      std::size_t take = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - from) : end_ - start_;
      bytes.append(from, take);
      start_ += take;
      if (bytes.size() > kMaxMessage) throw Error("Invalid Chrome DevTools response: message too large");
      if (nul) {
        ++start_;
        break;
      }
    }
    try {
      return Message::parse(bytes);
    } catch (const nlohmann::json::exception& e) {
      throw Error(std::string("Invalid Chrome DevTools response: ") + e.what());
    }
  }

  // Sends a command and reads until its reply; whatever comes before it still reaches the
  // console list.
  Message command(const std::string& method, Message params = Message::object(),
                  const std::string* session = nullptr) {
    const std::uint64_t id = ++counter_;
    send(id, method, std::move(params), session);
    for (;;) {
      Message message = receive();
      if (message.is_object()) {
        auto got = message.find("id");
        if (got != message.end() && got->is_number_unsigned() && got->get<std::uint64_t>() == id) {
          if (auto error = message.find("error"); error != message.end())
            throw Error("Chrome DevTools command failed: " +
                        error->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
          auto result = message.find("result");
          return result == message.end() ? Message(nullptr) : *result;
        }
      }
      collect_cdp_console(message, console_);
    }
  }

  void wait_for_load(const std::string& session) {
    for (;;) {
      Message message = receive();
      collect_cdp_console(message, console_);
      if (!message.is_object()) continue;
      auto method = message.find("method");
      auto id = message.find("sessionId");
      if (method != message.end() && *method == "Page.loadEventFired" && id != message.end() && id->is_string() &&
          id->get_ref<const std::string&>() == session)
        return;
    }
  }

  // Sent after success and after any failure alike; no reply is read and a failure to
  // send is of no consequence: the exit wait settles it.
  void close() {
    try {
      send(counter_ + 1, "Browser.close", Message::object(), nullptr);
    } catch (const Error&) {
    }
    commands_.reset();
    events_.reset();
  }

  std::vector<std::string>& console() { return console_; }

private:
  FileDescriptor commands_;
  FileDescriptor events_;
  std::uint64_t counter_ = 0;
  char buffer_[kReadBuffer];
  std::size_t start_ = 0, end_ = 0;
  std::vector<std::string> console_;
};

// The page's size in CSS pixels as the layout reports it: `cssContentSize`, else the older
// `contentSize` (the same figures at a device scale factor of 1), else the viewport itself.
std::pair<double, double> content_size(const Message& layout, const Viewport& viewport) {
  for (const char* key : {"cssContentSize", "contentSize"}) {
    if (!layout.is_object() || !layout.contains(key)) continue;
    const Message& size = layout[key];
    if (size.is_object() && size.contains("width") && size["width"].is_number() && size.contains("height") &&
        size["height"].is_number())
      return {size["width"].get<double>(), size["height"].get<double>()};
  }
  return {viewport.width, viewport.height};
}

// The page's full width and the top of its height, and at least the viewport (the page's
// size leaves out the scroll bars). Beyond the viewport the browser renders the whole clip
// into one bitmap: without a clip a long page's bitmap, tens of thousands of pixels tall,
// outlasted the conversation's bound.
Message screenshot_clip(const Message& layout, const Viewport& viewport) {
  auto [width, height] = content_size(layout, viewport);
  // Whole pixels, so a fractional edge is kept rather than cut.
  const auto side = [](double page, int view) {
    return static_cast<std::int64_t>(std::min(std::max(std::ceil(page), static_cast<double>(view)), kMaxScreenshotSide));
  };
  return {{"x", 0},
          {"y", 0},
          {"width", side(width, viewport.width)},
          {"height", side(height, viewport.height)},
          {"scale", 1}};
}

void take_screenshot(Conversation& cdp, const std::string& session, const Viewport& viewport,
                     std::vector<std::string>& screenshots) {
  Message metrics = {{"width", viewport.width},
                     {"height", viewport.height},
                     {"deviceScaleFactor", 1},
                     {"mobile", viewport.mobile}};
  cdp.command("Emulation.setDeviceMetricsOverride", std::move(metrics), &session);
  const Message layout = cdp.command("Page.getLayoutMetrics", Message::object(), &session);
  Message shot = cdp.command("Page.captureScreenshot",
                             {{"format", "png"}, {"captureBeyondViewport", true}, {"clip", screenshot_clip(layout, viewport)}},
                             &session);
  const std::string name = viewport.name;
  if (!shot.is_object() || !shot.contains("data") || !shot["data"].is_string())
    throw Error("Chrome did not return the " + name + " screenshot");
  auto png = hash::base64_decode(shot["data"].get_ref<const std::string&>());
  if (!png) throw Error("Could not decode the " + name + " screenshot: not canonical padded Base64");
  try {
    auto [fd, path] = create_exclusively(viewport.file);
    write_all(fd.get(), *png);
    screenshots.push_back(utf8::path_text(path));
  } catch (const Error& e) {
    throw Error("Could not save the " + name + " screenshot: " + e.what());
  }
}

struct Outcome {
  std::optional<HeadlessResult> result;
  std::string error;  // the sentence when there is no result
};

// The whole conversation, on a thread of its own. The command pipe's write end and the
// event pipe's read end are its own and closed when it ends.
Outcome run_cdp(FileDescriptor commands, FileDescriptor events, const std::string& url, const std::vector<Viewport>& viewports) {
  Conversation cdp(std::move(commands), std::move(events));
  Outcome outcome;
  try {
    cdp.command("Browser.getVersion");
    Message targets = cdp.command("Target.getTargets");
    std::optional<std::string> target;
    if (targets.is_object() && targets.contains("targetInfos") && targets["targetInfos"].is_array())
      for (const auto& info : targets["targetInfos"])
        if (info.is_object() && info.contains("type") && info["type"] == "page" && info.contains("targetId") &&
            info["targetId"].is_string()) {
          target = info["targetId"].get<std::string>();
          break;
        }
    if (!target) throw Error("Chrome did not create a page target");
    Message attached = cdp.command("Target.attachToTarget", {{"targetId", *target}, {"flatten", true}});
    if (!attached.is_object() || !attached.contains("sessionId") || !attached["sessionId"].is_string())
      throw Error("Chrome did not attach to its page target");
    const std::string session = attached["sessionId"].get<std::string>();

    cdp.command("Page.enable", Message::object(), &session);
    cdp.command("Runtime.enable", Message::object(), &session);
    cdp.command("Page.navigate", {{"url", url}}, &session);
    cdp.wait_for_load(session);
    Message rendered = cdp.command(
        "Runtime.evaluate", {{"expression", "document.documentElement.outerHTML"}, {"returnByValue", true}}, &session);
    HeadlessResult result;
    Message::json_pointer value("/result/value");
    if (rendered.is_object() && rendered.contains(value) && rendered.at(value).is_string())
      result.html = rendered.at(value).get<std::string>();
    for (const auto& viewport : viewports) take_screenshot(cdp, session, viewport, result.screenshots);
    result.console = std::move(cdp.console());
    outcome.result = std::move(result);
  } catch (const Error& e) {
    outcome.error = e.what();
  }
  cdp.close();
  return outcome;
}

std::vector<std::string> browser_arguments(const fs::path& profile) {
  std::vector<std::string> args = {"--headless=new",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--disable-extensions",
                                   "--metrics-recording-only",
                                   "--use-mock-keychain",
                                   "--password-store=basic",
                                   "--no-service-autorun",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile.string()};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) args.emplace_back("--no-sandbox");
  args.emplace_back("about:blank");
  return args;
}

std::string describe_exit(const process::Result& status) {
  if (status.exit_code) return "exit code " + std::to_string(*status.exit_code);
  if (status.signal) {
    const char* name = ::strsignal(*status.signal);
    return "signal " + std::to_string(*status.signal) + (name ? std::string(" (") + name + ")" : std::string());
  }
  return "an unknown status";
}

}  // namespace

std::optional<fs::path> find_browser() {
  if (const char* named = std::getenv("BRINDLECOT_CHROME"); named && *named) {
    struct stat st {};
    if (::stat(named, &st) == 0 && S_ISREG(st.st_mode)) {
      std::error_code ec;
      fs::path absolute = fs::absolute(named, ec);
      if (!ec) return absolute;
    }
  }
  for (const auto& candidate : browser_candidates()) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

fs::path fresh_profile() { return fs::temp_directory_path() / ("brindlecot-browser-" + ids::new_uuid()); }

HeadlessResult headless_run(const fs::path& browser, const fs::path& profile, const std::string& url,
                            const std::optional<fs::path>& screenshot_dir, const HeadlessLimits& limits,
                            const CancelToken* cancel) {
  // Exclusive and private: a folder someone else made first is never used as the profile.
  if (profile.has_parent_path()) make_private_dirs(profile.parent_path());
  if (::mkdir(profile.c_str(), 0700) != 0) throw Error(system_error(errno));

  PipeEnds command_pipe = cdp_pipe();
  PipeEnds event_pipe = cdp_pipe();
  FileDescriptor browser_reads = duplicate_fd(command_pipe.read.get());
  FileDescriptor browser_writes = duplicate_fd(event_pipe.write.get());

  std::vector<Viewport> viewports;
  if (screenshot_dir) {
    viewports = viewports_in(*screenshot_dir);
    make_private_dirs(*screenshot_dir);
  }

  process::Command command;
  command.program = browser.string();
  command.args = browser_arguments(profile);
  command.own_group = true;
  command.discard_output = true;
  command.pass_fds = {browser_reads.get(), browser_writes.get()};
  std::optional<process::Child> child;
  try {
    child.emplace(std::move(command));
  } catch (const process::SpawnError& e) {
    throw Error(std::string("Could not start headless browser: ") + e.what());
  }
  // Only the browser holds its ends from here on, so a browser that dies ends the
  // conversation at once: reads see the end of the stream, writes fail with EPIPE.
  browser_reads.reset();
  browser_writes.reset();
  command_pipe.read.reset();
  event_pipe.write.reset();

  // The worker owns its descriptors and its promise: abandoned after a time-out, it ends by
  // itself once the killed browser's pipes fail.
  std::promise<Outcome> promise;
  std::future<Outcome> future = promise.get_future();
  auto end_browser = [&](const std::string& sentence) -> HeadlessResult {
    child->kill();
    try {
      child->wait_for_exit(std::chrono::hours(24));
    } catch (const Error&) {
    }
    child.reset();
    throw Error(sentence);
  };

  try {
    std::thread([promise = std::move(promise), commands = std::move(command_pipe.write),
                 events = std::move(event_pipe.read), url, viewports]() mutable {
      try {
        promise.set_value(run_cdp(std::move(commands), std::move(events), url, viewports));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return end_browser(std::string("Headless browser worker failed: ") + e.what());
  }

  const auto deadline = std::chrono::steady_clock::now() + limits.conversation;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (future.wait_for(std::max(0ms, std::min(left, 100ms))) == std::future_status::ready) break;
    if (cancel::requested(cancel)) return end_browser(std::string(kHeadlessStopped));
    if (std::chrono::steady_clock::now() >= deadline) return end_browser("Headless browser timed out");
  }

  Outcome outcome;
  try {
    outcome = future.get();
  } catch (const std::exception& e) {
    return end_browser(std::string("Headless browser worker failed: ") + e.what());
  }

  // In slices, so a cancel is still seen while the browser takes its time to exit.
  std::optional<process::Result> status;
  const auto exit_deadline = std::chrono::steady_clock::now() + limits.exit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(exit_deadline - std::chrono::steady_clock::now());
    try {
      status = child->wait_for_exit(std::max(0ms, std::min(left, 100ms)));
    } catch (const Error& e) {
      throw Error(std::string("Could not wait for Chrome: ") + e.what());
    }
    if (status || std::chrono::steady_clock::now() >= exit_deadline) break;
    if (cancel::requested(cancel)) return end_browser(std::string(kHeadlessStopped));
  }
  // A browser still running is killed with its group as its handle goes.
  if (!status) throw Error("Chrome did not exit after Browser.close");
  // Helpers the browser left behind go with its group.
  child.reset();
  if (!status->success()) throw Error("Headless browser exited with " + describe_exit(*status));
  if (!outcome.result) throw Error(outcome.error);
  return std::move(*outcome.result);
}

}  // namespace bv::web_verify
