# Headers that nearly every source of bv_core parses, compiled once instead. JSON
# (nlohmann) is the heaviest: core/json.hpp reaches most of src/. Measured on two cores,
# this took bv_core's compile steps from 1,485 to 1,203 core-seconds; the same for the
# test targets (adding GoogleTest) made them slower, so they have none.
set(BV_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <utility> <vector>)
set(BV_PCH_JSON <nlohmann/json.hpp>)
