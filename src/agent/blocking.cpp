#include "agent/blocking.hpp"

namespace bv::agent::blocking {

WorkerPool& pool() {
  // Never destroyed: a job that outlives its waiter may still be running at exit.
  static WorkerPool* p = new WorkerPool(64);
  return *p;
}

}  // namespace bv::agent::blocking
