/*
 * Shares one 64-bit Mersenne Twister, seeded from std::random_device on first use unless
 * SeedRandomDWord reseeds it. One mutex serialises every seeding and draw.
 */
#include "engine/RandomDWord.h"

#include <mutex>
#include <random>

namespace orvanet {
namespace {

std::mutex gRandomLock;

std::mt19937_64& Generator() {
  static std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

} // namespace

void SeedRandomDWord(uint64_t seed) {
  std::lock_guard lock(gRandomLock);
  Generator().seed(seed);
}

uint32_t RandomDWord() {
  std::lock_guard lock(gRandomLock);
  std::uniform_int_distribution<uint32_t> byte(0, 255);
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = v << 8 | byte(Generator());
  return v;
}

} // namespace orvanet
