#pragma once
// Arithmetic on 64-bit tick times that come partly from the network. A peer
// can send any clock value, so sums and differences wrap around (two's
// complement) instead of overflowing.

#include <cstdint>

namespace orvanet {

inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// (a + b) / 2 rounded toward zero, without overflow.
inline int64_t Midpoint(int64_t a, int64_t b) {
  return static_cast<int64_t>((static_cast<__int128>(a) + b) / 2);
}

} // namespace orvanet
