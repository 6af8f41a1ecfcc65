/*
 * Builds new byte arrays from old ones and reads single bytes, with requests out of range giving
 * an empty range or 0 instead of failing.
 */
#include "midi/ByteArray.h"

#include <algorithm>

namespace orvanet {

tByteArray ByteArrayOf(uint8_t b) {
  return tByteArray{b};
}

tByteArray AppendByte(const tByteArray& array, uint8_t b) {
  tByteArray result;
  result.reserve(array.size() + 1);
  result = array;
  result.push_back(b);
  return result;
}

tByteArray PrependByte(const tByteArray& array, uint8_t b) {
  tByteArray result;
  result.reserve(array.size() + 1);
  result.push_back(b);
  result.insert(result.end(), array.begin(), array.end());
  return result;
}

tByteArray AppendRange(const tByteArray& array, const tByteArray& source, std::ptrdiff_t from,
                       std::ptrdiff_t count) {
  tByteArray result = array;
  const auto size = static_cast<std::ptrdiff_t>(source.size());
  // Both ends are clamped into the source, and end never falls below begin. Example: a source of
  // 5, from 3 and count 10 give begin 3 and end 5, adding two bytes; from -2 and count 4 give
  // begin 0 and end 2.
  const std::ptrdiff_t begin = std::clamp<std::ptrdiff_t>(from, 0, size);
  const std::ptrdiff_t end =
      count <= 0 ? begin : std::clamp<std::ptrdiff_t>(from + count, begin, size);
  result.insert(result.end(), source.begin() + begin, source.begin() + end);
  return result;
}

uint8_t PopFirstByte(tByteArray& array) {
  // 0 doubles as the result for an empty array, so a real leading 0 byte cannot be told apart by
  // the return value alone.
  if (array.empty()) return 0;
  const uint8_t b = array.front();
  array.erase(array.begin());
  return b;
}

uint8_t ByteAt(const tByteArray& array, std::ptrdiff_t pos) {
  if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(array.size())) return 0;
  return array[static_cast<size_t>(pos)];
}

} // namespace orvanet
