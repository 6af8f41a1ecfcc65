#pragma once
// The byte array in which all MIDI data travels, and the small helpers that
// build and take apart such arrays. Helpers that make "a new array" leave their
// argument alone.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvanet {

using tByteArray = std::vector<uint8_t>;

// A one-byte array.
tByteArray ByteArrayOf(uint8_t b);
// A new array with `b` added at the end / at the front.
tByteArray AppendByte(const tByteArray& array, uint8_t b);
tByteArray PrependByte(const tByteArray& array, uint8_t b);
// A new array with `count` bytes of `source` from position `from` added at the
// end. The range is clipped to `source`; a range outside it adds nothing.
tByteArray AppendRange(const tByteArray& array, const tByteArray& source, std::ptrdiff_t from,
                       std::ptrdiff_t count);
// Removes and returns the first byte; 0 and the array untouched when it is empty.
uint8_t PopFirstByte(tByteArray& array);
// The byte at `pos`, or 0 when `pos` is negative or not below the length.
uint8_t ByteAt(const tByteArray& array, std::ptrdiff_t pos);

} // namespace orvanet
