// The program's reaper (src/core/reaper.hpp): the program starts it with its end of their
// socket at descriptor 3 and the folder for its records as the argument.
#include "core/reaper.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  return bv::reaper::run(3, argv[1]);
}
