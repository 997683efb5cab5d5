/*
 * Routes named commands from callers to bound handlers and returns one reply per call. A call
 * waits in a held list until the dispatcher is opened, then goes to the serial, input or pool
 * executor according to its command's mode. There it is matched, its JSON arguments are decoded
 * against the command's spec, and the handler reads them through typed accessors. One mutex guards
 * handlers, gate and sink; a second guards the count and cancel tokens of running calls. Shutdown
 * refuses new calls, answers held ones and cancels running ones, and destruction then waits for
 * the count to reach zero.
 */
#include "ipc/dispatcher.hpp"

#include <condition_variable>
#include <cstdio>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "core/error.hpp"
#include "core/executor.hpp"
#include "core/log.hpp"

namespace bv::ipc {

// Best effort: a null or gone channel is skipped, and a send that throws is logged and swallowed,
// so a handler streaming pieces carries on when its listener disappears.
void send_ignoring_failure(const ChannelPtr& channel, std::string_view piece) {
  if (!channel || channel->gone()) return;
  try {
    channel->send(Json(std::string(piece)));
  } catch (...) {
    log::ignored_failure("sending a streamed piece");
  }
}

std::string not_found_sentence(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string invalid_args_sentence(std::string_view key, std::string_view command,
                                  std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

namespace {

// Lengths in bytes, both ends included: a name of 7 or 36 bytes is reported as not found without a
// table lookup. A command added to the table needs a name within 8 to 35 to be callable.
constexpr std::size_t kMinNameLength = 8;
constexpr std::size_t kMaxNameLength = 35;
constexpr const char* kShuttingDown = "The application is shutting down";

// "router::ModelProfile" is reported as "struct ModelProfile".
std::string struct_name(std::string_view type) {
  // Cutting at the last separator drops nested namespaces too. An empty type, or one ending in the
  // separator, leaves nothing and is reported as "struct record".
  auto pos = type.rfind("::");
  if (pos != std::string_view::npos) type.remove_prefix(pos + 2);
  return "struct " + std::string(type.empty() ? "record" : type);
}

// Meant for the three integer kinds only, since the default branch names everything else u64.
// check_value calls it, and int_max, just for those kinds.
std::string_view int_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::U16:
      return "u16";
    case ArgKind::U32:
      return "u32";
    default:
      return "u64";
  }
}

std::uint64_t int_max(ArgKind kind) {
  switch (kind) {
    case ArgKind::U16:
      return std::numeric_limits<std::uint16_t>::max();
    case ArgKind::U32:
      return std::numeric_limits<std::uint32_t>::max();
    default:
      return std::numeric_limits<std::uint64_t>::max();
  }
}

// Records whose readers also take their fields as an array in declaration order; the
// handler's own reader checks the array's length and elements.
bool takes_sequence_form(std::string_view type) {
  return type == "vision::ImageInput" || type == "engine_commands::FindingInput";
}

// JSON integers may be stored as signed or unsigned; a value built from a C++ int of 5 is signed.
// Both forms are accepted as long as the number is not negative, so the later read as uint64
// cannot wrap.
bool is_uint(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Checks one present, non-null value against its kind; returns the reason on mismatch.
std::optional<std::string> check_value(const ArgSpec& spec, const Json& v) {
  switch (spec.kind) {
    case ArgKind::Text:
      if (!v.is_string()) return invalid_type(v, "a string");
      return std::nullopt;
    case ArgKind::Bool:
      if (!v.is_boolean()) return invalid_type(v, "a boolean");
      return std::nullopt;
    case ArgKind::U16:
    case ArgKind::U32:
    case ArgKind::U64: {
      // Whole numbers only: a fraction, a negative or an out-of-range value is refused,
      // never rounded or wrapped.
      std::string expected(int_name(spec.kind));
      // Negatives have to be caught before the range test below, because reading -1 as uint64
      // would wrap to a huge number. They get "invalid value", while 1.5 fails the next test and
      // gets "invalid type" wording instead.
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
        return "invalid value: " + json_kind(v) + ", expected " + expected;
      if (!v.is_number_integer()) return invalid_type(v, expected);
      // For U16, 65535 passes and 70000 is refused. For U64 the limit is the type's own maximum,
      // so this test never refuses anything.
      if (v.get<std::uint64_t>() > int_max(spec.kind))
        return "invalid value: " + json_kind(v) + ", expected " + expected;
      return std::nullopt;
    }
    case ArgKind::TextList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      // The first bad element decides the reason. An empty list has none and passes.
      for (const auto& e : v)
        if (!e.is_string()) return invalid_type(e, "a string");
      return std::nullopt;
    case ArgKind::RecordList:
      if (!v.is_array()) return invalid_type(v, "a sequence");
      for (const auto& e : v)
        if (!e.is_object() && !(e.is_array() && takes_sequence_form(spec.type)))
          return invalid_type(e, struct_name(spec.type));
      return std::nullopt;
    case ArgKind::Record:
      if (!v.is_object() && !(v.is_array() && takes_sequence_form(spec.type)))
        return invalid_type(v, struct_name(spec.type));
      return std::nullopt;
    case ArgKind::RecordOrRow:
      // Accepts either an object or an array made only of numbers. The row's length is not checked
      // here, so an empty array passes too.
      if (v.is_object()) return std::nullopt;
      if (!v.is_array()) return invalid_type(v, struct_name(spec.type));
      for (const auto& e : v)
        if (!e.is_number()) return invalid_type(e, "a number");
      return std::nullopt;
    case ArgKind::Channel:
      return std::nullopt;  // opened separately
  }
  return std::nullopt;
}

// The first argument that failed and why; run turns the pair into the caller's error text with
// invalid_args_sentence.
struct DecodeFailure {
  std::string key;
  std::string reason;
};

// Decodes in declaration order; the first failing key ends decoding.
std::optional<DecodeFailure> decode(const CommandSpec& spec, const Json& args,
                                    const ChannelOpener& opener,
                                    std::vector<std::pair<std::string, ChannelPtr>>& channels) {
  if (spec.args.empty()) return std::nullopt;  // any argument value is ignored
  // Null counts as an empty map, so it fails only if some key is required. Any other non-object is
  // blamed on the first declared key, since no single key is at fault.
  if (!args.is_null() && !args.is_object())
    return DecodeFailure{std::string(spec.args.front().key), invalid_type(args, "a map")};
  for (const auto& a : spec.args) {
    std::string key(a.key);
    const Json* v = nullptr;
    if (args.is_object()) {
      auto it = args.find(key);
      if (it != args.end()) v = &*it;
    }
    // Null stands for "absent" only on optional arguments. A required key holding null goes on to
    // the opener or to check_value, and is reported there as a wrong type rather than a missing
    // key.
    if (v == nullptr || (a.optional && v->is_null())) {
      if (a.optional) continue;
      // For key path of command load_model the reason reads "command load_model missing required
      // key path". Keys in args that the spec does not declare are not reported at all.
      return DecodeFailure{key,
                           "command " + std::string(spec.name) + " missing required key " + key};
    }
    if (a.kind == ArgKind::Channel) {
      ChannelPtr ch = opener ? opener(*v) : nullptr;
      if (!ch) return DecodeFailure{key, "invalid channel handle"};
      // If a later key fails, channels opened so far are let go when run's local vector is
      // destroyed.
      channels.emplace_back(key, std::move(ch));
      continue;
    }
    if (auto reason = check_value(a, *v)) return DecodeFailure{key, *reason};
  }
  return std::nullopt;
}

class NullSink : public EventSink {
public:
  void emit(std::string_view, const Json&) override {}
};

// Signals a mismatch between a handler and its command's spec, not bad user input. The logic_error
// ends up in run's std::exception branch, so the detail goes to stderr and the caller sees only
// "failed unexpectedly".
[[noreturn]] void not_decoded(const std::string& command, std::string_view key) {
  throw std::logic_error("argument " + std::string(key) + " of command " + command +
                         " was not decoded as requested");
}

}  // namespace

// ---- Args ----

namespace {
const Json* find_key(const Json& raw, std::string_view key) {
  if (!raw.is_object()) return nullptr;
  auto it = raw.find(std::string(key));
  return it == raw.end() ? nullptr : &*it;
}
}  // namespace

std::string Args::text(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || !v->is_string()) not_decoded(command_, key);
  return v->get<std::string>();
}

// A missing key and an explicit null both give nullopt, matching how decode treats optional
// arguments; a value of another type still throws. The other opt_ accessors follow the same rule.
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) not_decoded(command_, key);
  return v->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || !v->is_boolean()) not_decoded(command_, key);
  return v->get<bool>();
}

// Returns 64 bits whatever the declared width. The U16 and U32 limits were enforced by
// check_value, so a handler may narrow the result only to the width its spec declares.
std::uint64_t Args::uint(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || !is_uint(*v)) not_decoded(command_, key);
  return v->get<std::uint64_t>();
}

std::optional<std::uint64_t> Args::opt_uint(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!is_uint(*v)) not_decoded(command_, key);
  return v->get<std::uint64_t>();
}

std::vector<std::string> Args::text_list(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || !v->is_array()) not_decoded(command_, key);
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) not_decoded(command_, key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Arrays are allowed because some record kinds may arrive as a sequence or a row. The reference
// points into raw_, so it must not outlive these arguments; opt_record hands out a copy instead.
const Json& Args::record(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || !(v->is_object() || v->is_array())) not_decoded(command_, key);
  return *v;
}

std::optional<Json> Args::opt_record(std::string_view key) const {
  const Json* v = find_key(raw_, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!(v->is_object() || v->is_array())) not_decoded(command_, key);
  return *v;
}

ChannelPtr Args::channel(std::string_view key) const {
  for (const auto& [k, ch] : channels_)
    if (k == key && ch) return ch;
  // Declared noreturn, which is why no return statement follows it.
  not_decoded(command_, key);
}

// ---- Dispatcher ----

struct Dispatcher::Impl {
  // Everything needed to run a call later. The same struct carries a call through the gate and
  // into its executor task.
  struct HeldCall {
    std::string name;
    Json args;
    ChannelOpener opener;
    ReplyFn reply;
  };
  using Token = std::shared_ptr<CancelToken>;

  mutable std::mutex mu;  // handlers, open, held, sink
  // Handlers are shared and const, so run can copy the pointer, release the mutex and then
  // execute; a handler can therefore call back into the dispatcher without deadlocking on it.
  std::unordered_map<std::string, std::shared_ptr<const Handler>> handlers;
  bool is_open = false;
  bool closing = false;  // the dispatcher is being destroyed: new calls are refused
  std::vector<HeldCall> held;
  // Starts as a sink that does nothing, so event_sink never returns null.
  std::shared_ptr<EventSink> sink = std::make_shared<NullSink>();

  std::mutex flight_mu;  // in_flight, running, cancelling; never taken with `mu` held
  std::condition_variable flight_cv;
  std::size_t in_flight = 0;
  std::set<Token> running;  // the cancel of every dispatched call not yet answered
  bool cancelling = false;  // shutdown raised the cancels: later calls start cancelled

  // Declared last: destroyed first, so running calls finish while the rest is alive.
  SerialExecutor serial;
  SerialExecutor input;
  WorkerPool pool;

  static const CommandSpec* match(std::string_view name) {
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
    return find_command(name);
  }

  std::shared_ptr<const Handler> handler_of(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu);
    auto it = handlers.find(std::string(name));
    return it == handlers.end() ? nullptr : it->second;
  }

  // Matches, decodes, runs and answers one call on the current thread.
  void run(const std::string& name, const Json& args, const ChannelOpener& opener,
           const ReplyFn& reply, std::shared_ptr<const CancelToken> token) {
    Reply out{false, Json(nullptr), {}};
    const CommandSpec* spec = match(name);
    // A known command with nothing bound gets the same "not found" answer as an unknown name.
    auto handler = spec ? handler_of(name) : nullptr;
    if (!handler) {
      out.error = not_found_sentence(name);
    } else {
      try {
        std::vector<std::pair<std::string, ChannelPtr>> channels;
        if (auto failure = decode(*spec, args, opener, channels)) {
          out.error = invalid_args_sentence(failure->key, name, failure->reason);
        } else {
          // A command without arguments accepts any value, and null may pass when all keys are
          // optional; the handler then sees an empty object, so the accessors always search a map.
          Args decoded(name, args.is_object() ? args : Json::object(), std::move(channels), token);
          out.value = (*handler)(decoded);
          // Set only after the handler has returned, so every exception path leaves the reply
          // marked as failed.
          out.ok = true;
        }
      } catch (const Error& e) {
        // This sentence is meant for the user and is passed on unchanged, unlike the two cases
        // below.
        out.error = e.sentence();
      } catch (const std::exception& e) {
        // A fault, not a sentence for the user: its detail is for the log only.
        std::fprintf(stderr, "command %s failed: %s\n", name.c_str(), e.what());
        out.error = "Command " + name + " failed unexpectedly";
      } catch (...) {
        std::fprintf(stderr, "command %s failed with an unknown exception\n", name.c_str());
        out.error = "Command " + name + " failed unexpectedly";
      }
      if (!out.ok) out.value = Json(nullptr);
    }
    answer(reply, std::move(out));
  }

  static void answer(const ReplyFn& reply, Reply r) {
    // A call made without a reply callback still runs; only its result is dropped.
    if (!reply) return;
    try {
      reply(std::move(r));
    } catch (...) {
      // The transport owns delivery; a failing reply must not take the worker down.
    }
  }

  // Runs after the reply was delivered and the call's captures were dropped, so a count of zero
  // means every dispatched call is fully done.
  void finished(const Token& token) {
    std::lock_guard<std::mutex> lock(flight_mu);
    running.erase(token);
    if (--in_flight == 0) flight_cv.notify_all();
  }

  // Called with `mu` held, so synchronous calls keep their arrival order.
  void dispatch(HeldCall call) {
    auto token = std::make_shared<CancelToken>();
    {
      std::lock_guard<std::mutex> lock(flight_mu);
      // Counted before the task is submitted, so drain cannot see zero while a call is still
      // queued. This lock is taken inside mu, so code holding flight_mu must not lock mu.
      ++in_flight;
      running.insert(token);
      if (cancelling) token->cancel();
    }
    // Looked up before the next statement moves the call and leaves its name unspecified.
    const CommandSpec* spec = match(call.name);
    auto task = [this, c = std::move(call), token]() mutable {
      {
        cancel::Scope scope(token.get());
        run(c.name, c.args, c.opener, c.reply, token);
      }
      c = HeldCall{};  // drop captured channels and callbacks before counting the call done
      finished(token);
    };
    // Unknown names fall through to the serial executor, where run answers them in order with the
    // synchronous calls.
    if (spec && spec->mode == Mode::Async)
      pool.submit(std::move(task));
    else if (spec && spec->mode == Mode::Input)
      input.submit(std::move(task));
    else
      serial.submit(std::move(task));
  }
};

Dispatcher::Dispatcher() : impl_(std::make_unique<Impl>()) {}

Dispatcher::~Dispatcher() {
  shutdown(std::chrono::milliseconds(0));
  // Running calls finish (and may still make calls of their own, which are refused)
  // before the executors and handlers go away.
  drain();
  impl_.reset();
}

// Returns true if all running calls ended within the wait, false if some are still going; those
// carry on with their cancel raised. Nothing resets closing, so a later open does not make calls
// possible again.
bool Dispatcher::shutdown(std::chrono::milliseconds wait) {
  std::vector<Impl::HeldCall> held;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->closing = true;
    // Swapped out under the same lock that sets closing, so no call can join the list afterwards,
    // and the replies below run with the mutex free.
    held.swap(impl_->held);
  }
  // Calls that never got past the gate are still answered exactly once.
  for (auto& c : held) Impl::answer(c.reply, Reply{false, Json(nullptr), kShuttingDown});
  std::unique_lock<std::mutex> lock(impl_->flight_mu);
  impl_->cancelling = true;
  for (const auto& token : impl_->running) token->cancel();
  return impl_->flight_cv.wait_for(lock, wait, [this] { return impl_->in_flight == 0; });
}

// Each command is bound once: an unknown name, an empty handler or a second binding throws, and
// the first handler stays in place.
void Dispatcher::bind(std::string_view name, Handler handler) {
  if (find_command(name) == nullptr)
    throw std::logic_error("cannot bind " + std::string(name) + ": no such command");
  if (!handler) throw std::logic_error("cannot bind " + std::string(name) + ": empty handler");
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto [it, inserted] = impl_->handlers.emplace(
      std::string(name), std::make_shared<const Handler>(std::move(handler)));
  if (!inserted) throw std::logic_error("command " + std::string(name) + " is already bound");
}

bool Dispatcher::is_bound(std::string_view name) const {
  return impl_->handler_of(name) != nullptr;
}

void Dispatcher::open() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->is_open) return;
  impl_->is_open = true;
  // The mutex stays locked for the whole loop, so a call arriving now cannot get ahead of the held
  // ones. A second open returns above and dispatches nothing.
  for (auto& c : impl_->held) impl_->dispatch(std::move(c));
  impl_->held.clear();
}

void Dispatcher::call(std::string name, Json args, ChannelOpener opener, ReplyFn reply) {
  Impl::HeldCall c{std::move(name), std::move(args), std::move(opener), std::move(reply)};
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->closing) {
      if (!impl_->is_open)
        impl_->held.push_back(std::move(c));
      else
        impl_->dispatch(std::move(c));
      return;
    }
  }
  // The call is moved away only in the branch that returns, so its reply is still intact here. It
  // runs on the caller's thread, with the mutex released.
  Impl::answer(c.reply, Reply{false, Json(nullptr), kShuttingDown});
}

Reply Dispatcher::call_and_wait(std::string name, Json args, ChannelOpener opener) {
  // From inside a synchronous command, queueing another synchronous call behind
  // ourselves would never finish: run it in place instead.
  if (impl_->serial.on_worker_thread()) {
    const CommandSpec* spec = Impl::match(name);
    // Unknown names are included because they would also be queued on the serial executor. Async
    // and Input commands run elsewhere, so waiting for them below does not block on this thread.
    if (!spec || spec->mode == Mode::Sync) {
      Reply out;
      // Runs inside the outer call, under its cancel (borrowed: the outer call outlives it).
      std::shared_ptr<const CancelToken> outer(std::shared_ptr<void>(), cancel::current());
      // Bypasses the gate and the in-flight count; the outer call is already counted, so drain
      // still covers this one. run answers before it returns, which makes capturing the local by
      // reference valid.
      impl_->run(name, args, opener, [&out](Reply r) { out = std::move(r); }, std::move(outer));
      return out;
    }
  }
  // A promise cannot be copied, so sharing it keeps the reply lambda copyable.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  call(std::move(name), std::move(args), std::move(opener),
       [promise](Reply r) { promise->set_value(std::move(r)); });
  // Before open, this blocks until another thread opens the dispatcher or shuts it down, since
  // either one answers the held call.
  return future.get();
}

void Dispatcher::set_event_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->sink = sink ? std::move(sink) : std::make_shared<NullSink>();
}

// Returns a shared copy, so the caller can emit without the mutex and the sink stays alive even if
// it is replaced meanwhile.
std::shared_ptr<EventSink> Dispatcher::event_sink() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->sink;
}

// Waits without a time limit and does not stop new calls from arriving. Held calls are not
// counted. A dispatched command must not call this, because its own call stays in the count until
// it returns.
void Dispatcher::drain() {
  std::unique_lock<std::mutex> lock(impl_->flight_mu);
  impl_->flight_cv.wait(lock, [this] { return impl_->in_flight == 0; });
}

}  // namespace bv::ipc
