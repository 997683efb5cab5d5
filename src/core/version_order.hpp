#pragma once
// How two release versions compare: shared by the signed packages and the
// application's own updater, so both call the same release newer.
#include <cstdint>
#include <string_view>
#include <vector>

namespace bv::version_order {

// A version text cut at every "." and "-", each piece an unsigned decimal number (one
// leading "+" allowed); a piece that is empty, holds anything else or passes 64 bits is
// 0. No piece is dropped.
std::vector<std::uint64_t> parts(std::string_view version);

// Compares two versions position by position, a missing position counting as 0:
// negative, zero or positive as `a` is older, the same or newer than `b`.
int compare(std::string_view a, std::string_view b);

}  // namespace bv::version_order
