/*
 * Lets concurrent callers share one run of a reading per key. Each caller takes a ticket under the
 * mutex, then either runs the reading itself with the mutex released or waits until an answer
 * covers its ticket.
 */
#include "core/shared_reading.hpp"

#include <chrono>
#include <utility>

#include "core/error.hpp"

namespace bv {

Json SharedReading::read(const std::string& key, const std::function<Json()>& reading, const std::string& stopped,
                         const CancelToken* cancel) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Flight> f = flights_[key];
  if (!f) f = flights_[key] = std::make_shared<Flight>();
  ++f->calls;
  struct Leave {
    SharedReading& self;
    const std::string& key;
    Flight& f;
    ~Leave() {
      // Runs with the mutex held on every exit, since `lock` was declared first and is released
      // last.
      if (--f.calls == 0) self.flights_.erase(key);
    }
  } leave{*this, key, *f};
  const std::uint64_t ticket = ++f->asked;
  while (f->answered < ticket) {
    if (!f->reading) {
      f->reading = true;
      // Later tickets are not covered: if 3 arrives while a reading for 1 and 2 runs, it waits for
      // the next.
      const std::uint64_t covers = f->asked;
      Json answer;
      std::optional<std::string> error;
      lock.unlock();
      try {
        answer = reading();
      } catch (const Error& e) {
        error = e.what();
      } catch (...) {
        lock.lock();
        // `answered` stays put, so a woken waiter runs its own reading.
        f->reading = false;
        f->changed.notify_all();
        throw;
      }
      lock.lock();
      f->reading = false;
      f->answered = covers;
      f->answer = std::move(answer);
      f->error = std::move(error);
      f->changed.notify_all();
      break;
    }
    f->changed.wait_for(lock, std::chrono::milliseconds(200));
    if (f->answered < ticket && cancel::requested(cancel)) throw Error(stopped);
  }
  if (f->error) throw Error(*f->error);
  return f->answer;
}

std::size_t SharedReading::waiting(const std::string& key) {
  std::lock_guard lock(mu_);
  auto at = flights_.find(key);
  if (at == flights_.end()) return 0;
  const Flight& f = *at->second;
  return static_cast<std::size_t>(f.calls - (f.reading ? 1 : 0));
}

}  // namespace bv
