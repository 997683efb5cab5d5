# Headers that nearly every translation unit parses, compiled once per target instead.
# JSON (nlohmann) is the heaviest: core/json.hpp reaches most of src/ and tests/.
# Lists only; each target picks what its sources actually use.
set(BV_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <utility> <vector>)
set(BV_PCH_JSON <nlohmann/json.hpp>)
set(BV_PCH_TEST <gtest/gtest.h> <fstream> <thread> <future> <set> <sstream>)
