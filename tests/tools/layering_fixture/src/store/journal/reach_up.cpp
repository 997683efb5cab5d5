// A file one folder down inside store belongs to store's layer: reaching into the agent from
// here is refused like it is from store itself.
#include "agent/loop.hpp"
#include "core/ok.hpp"
