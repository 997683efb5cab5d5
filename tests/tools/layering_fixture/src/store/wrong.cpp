// A store file that reaches up into the agent: the include check must refuse this tree.
#include "agent/loop.hpp"
#include "core/ok.hpp"
