#pragma once
// The IPC command dispatcher: matches a call to a command of the command table,
// decodes its arguments strictly, runs the bound handler (synchronous commands in
// arrival order on one serial worker, input commands in arrival order on a serial worker of
// their own, asynchronous ones on the pool) and answers
// exactly once. Transport-agnostic: the desktop shell and the tests both feed it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/json.hpp"

namespace bv::ipc {

// Input: keystrokes and the page's acknowledgements of a terminal's output, in arrival order
// on a serial worker of their own, so that they never wait behind other synchronous commands.
enum class Mode { Sync, Async, Input };

enum class ArgKind {
  Text,        // JSON string
  Bool,        // JSON boolean
  U16,         // JSON number, whole, 0..65535
  U32,         // JSON number, whole, 0..2^32-1
  U64,         // JSON number, whole, 0..2^64-1
  TextList,    // JSON array of strings
  RecordList,  // JSON array of objects (record type in ArgSpec::type)
  Record,      // JSON object (record type in ArgSpec::type)
  RecordOrRow, // JSON object, or the record's numbers as an array in field order
  Channel,     // a channel handle created by the page for this call
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
  std::string_view type;  // record or payload type name, informational
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;  // in decoding order
  std::string_view result;    // informational
  Mode mode;
  int subsystem;              // the number of the subsystem that serves it
  bool ui;                    // the interface calls it
};

// Every command, in table order.
const std::vector<CommandSpec>& command_table();
const CommandSpec* find_command(std::string_view name);

// The shell's own rejection sentences, for callers that decode further (for example
// the fields of a record argument) and must answer in the same words.
std::string not_found_sentence(std::string_view name);
std::string invalid_args_sentence(std::string_view key, std::string_view command,
                                  std::string_view reason);

// One streaming channel of a call. send() may be called from any thread; the
// transport delivers the values of one channel in the order they were sent.
class Channel {
public:
  virtual ~Channel() = default;
  virtual void send(const Json& value) = 0;
  // True once nobody can receive the values any more (the page that created the
  // channel was reloaded or closed); sends are then dropped.
  virtual bool gone() const { return false; }
};
using ChannelPtr = std::shared_ptr<Channel>;

// Sends a piece of streamed text unless nobody receives it any more; a failing send is
// ignored, so that a page gone mid-stream does not end the work behind it.
void send_ignoring_failure(const ChannelPtr& channel, std::string_view piece);

// Broadcast events to the main window ("terminal://data", "browser://state", ...).
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

// Decoded arguments of one call. Accessors only return what decoding already
// checked, so a handler never sees a value of the wrong kind.
class Args {
public:
  Args(std::string command, Json raw, std::vector<std::pair<std::string, ChannelPtr>> channels,
       std::shared_ptr<const CancelToken> cancel = nullptr)
      : command_(std::move(command)), raw_(std::move(raw)), channels_(std::move(channels)),
        cancel_(std::move(cancel)) {}

  const std::string& command() const { return command_; }
  const Json& raw() const { return raw_; }
  // Raised when the application quits; long work ends early with its cancel sentence.
  // The same token is cancel::current() on the thread running the handler.
  bool cancelled() const { return cancel_ && cancel_->cancelled(); }
  const CancelToken* cancel_token() const { return cancel_.get(); }

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint64_t uint(std::string_view key) const;
  std::optional<std::uint64_t> opt_uint(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  const Json& record(std::string_view key) const;            // object or array of objects
  std::optional<Json> opt_record(std::string_view key) const;
  ChannelPtr channel(std::string_view key) const;             // never null for a declared channel

private:
  std::string command_;
  Json raw_;
  std::vector<std::pair<std::string, ChannelPtr>> channels_;
  std::shared_ptr<const CancelToken> cancel_;
};

// A handler returns the success value (Json(nullptr) for "no value") or throws
// bv::Error with the user sentence. Any other exception is a fault: the page gets
// "Command <name> failed unexpectedly" and the detail goes to standard error only.
using Handler = std::function<Json(const Args&)>;

// Outcome of one call: ok with a value, or a rejection sentence.
struct Reply {
  bool ok;
  Json value;          // when ok
  std::string error;   // when !ok
};
using ReplyFn = std::function<void(Reply)>;

// Turns the page's channel handle (the JSON value under a channel key) into a
// Channel. Returns null when the value is not a valid handle.
using ChannelOpener = std::function<ChannelPtr(const Json& handle)>;

class Dispatcher {
public:
  Dispatcher();
  // Shuts down (see shutdown) and waits, without a bound, until every running call has
  // been answered.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Binds the serving operation of a table command. Throws std::logic_error for a
  // name that is not in the table or is bound twice.
  void bind(std::string_view name, Handler handler);
  bool is_bound(std::string_view name) const;

  // Calls are held until open() (the setup hook has finished).
  void open();

  // Handles one call; `reply` is invoked exactly once, on a worker thread.
  void call(std::string name, Json args, ChannelOpener opener, ReplyFn reply);

  // Synchronous convenience for tests and in-process callers: waits for the answer.
  Reply call_and_wait(std::string name, Json args, ChannelOpener opener = {});

  // Broadcast events go through this sink (set by the shell; tests set their own).
  void set_event_sink(std::shared_ptr<EventSink> sink);
  std::shared_ptr<EventSink> event_sink() const;

  // Waits until every call that passed the open() gate has been answered.
  void drain();

  // The application quits: refuses new calls, answers calls still held at the gate
  // with a shutdown sentence, raises the cancel of every running call and waits at most
  // `wait` for them to be answered. True when none is left running.
  bool shutdown(std::chrono::milliseconds wait);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bv::ipc
