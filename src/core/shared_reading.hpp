#pragma once
// At most one reading of a thing at a time (a workspace's git state): a call that arrives
// while one reads waits for the next reading, which answers every call waiting by then.
// Calls made in quick succession (a refresh after each task) never pile up work, and each
// answer was read after its call arrived.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/cancel.hpp"
#include "core/json.hpp"

namespace bv {

class SharedReading {
public:
  // `reading`'s answer, or its bv::Error, for this call. While waiting for another call's
  // reading, a raised `cancel` or thread token ends the wait within a second with
  // bv::Error(`stopped`).
  Json read(const std::string& key, const std::function<Json()>& reading, const std::string& stopped,
            const CancelToken* cancel = nullptr);

  // Calls waiting for a reading of `key` that has not begun yet.
  std::size_t waiting(const std::string& key);

private:
  struct Flight {
    std::condition_variable changed;
    bool reading = false;
    std::uint64_t asked = 0, answered = 0;  // call numbers: the last to arrive, the last answered
    Json answer;
    std::optional<std::string> error;
    int calls = 0;  // in read() now; the flight goes with the last
  };
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace bv
