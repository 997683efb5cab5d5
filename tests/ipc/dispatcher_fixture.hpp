/*
 * Provides echo handlers that turn a command's decoded arguments back into JSON, driven by the
 * command's entry in the table, and a helper that turns any reply into one comparable string.
 * Binding the echo to the whole table lets a test check decoding for any command without writing a
 * handler for it.
 */
#pragma once
// Helpers of the dispatcher tests, which are split over several files so that they
// build in parallel.
#include "ipc/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "fakes/fake_channel.hpp"

namespace bv::ipc::dispatcher_fixture {
using namespace std::chrono_literals;

// Answers with what the accessors give for every declared argument, so a test sees
// exactly what a handler would.
inline Json echo_args(const CommandSpec& spec, const Args& a) {
  Json out = Json::object();
  for (const auto& arg : spec.args) {
    std::string k(arg.key);
    switch (arg.kind) {
      case ArgKind::Text:
        if (arg.optional) {
          auto v = a.opt_text(k);
          // A visible marker, so a missing optional argument cannot be mistaken for a null or
          // left-out key.
          out[k] = v ? Json(*v) : Json("absent");
        } else {
          out[k] = a.text(k);
        }
        break;
      case ArgKind::Bool:
        out[k] = a.boolean(k);
        break;
      case ArgKind::U16:
      case ArgKind::U32:
      case ArgKind::U64:
        if (arg.optional) {
          auto v = a.opt_uint(k);
          out[k] = v ? Json(*v) : Json("absent");
        } else {
          // All widths share this accessor; a value out of range was rejected before the handler
          // ran.
          out[k] = a.uint(k);
        }
        break;
      case ArgKind::TextList:
        out[k] = a.text_list(k);
        break;
      case ArgKind::Record:
      case ArgKind::RecordOrRow:
      case ArgKind::RecordList:
        if (arg.optional) {
          auto v = a.opt_record(k);
          out[k] = v ? *v : Json("absent");
        } else {
          out[k] = a.record(k);
        }
        break;
      case ArgKind::Channel:
        // Sends exactly one message, which tests count to see whether a handler ran.
        a.channel(k)->send(Json("opened"));
        out[k] = "channel";
        break;
    }
  }
  return out;
}

inline void bind_all_echo(Dispatcher& d) {
  // The handler keeps a reference to the table entry, so the table must outlive the dispatcher.
  for (const auto& spec : command_table())
    d.bind(spec.name, [&spec](const Args& a) { return echo_args(spec, a); });
}

// The prefix makes an unexpected success show its value in a failed comparison.
inline std::string rejection(const Reply& r) { return r.ok ? "ok: " + r.value.dump() : r.error; }

}  // namespace bv::ipc::dispatcher_fixture
