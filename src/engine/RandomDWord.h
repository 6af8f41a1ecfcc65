#pragma once
// The process's pseudo-random generator for SSRCs and invitation tokens.

#include <cstdint>

namespace orvanet {

// Seeds the generator; the session controller does it once, from the clock.
void SeedRandomDWord(uint64_t seed);
// Four random bytes b1..b4 as b1·2^24 + b2·2^16 + b3·2^8 + b4. Any thread.
uint32_t RandomDWord();

} // namespace orvanet
