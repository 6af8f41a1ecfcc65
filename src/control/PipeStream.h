#pragma once
// The serialisation buffer of the control channel: a growable byte stream with
// a position. Integers are little-endian; strings travel as a 16-bit byte
// count followed by UTF-16LE code units (UTF-8 on our side, converted here);
// data blocks as a 32-bit count followed by the bytes.
//
// Reads never go past the end: a read that lacks bytes returns false with a
// zero value or an empty string and leaves the position at the end, so every
// later read of the same stream fails as well.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanet {

// Longest string a stream carries, in UTF-16 code units.
inline constexpr size_t PIPE_STRING_MAX_UNITS = 32767;

class tPipeStream {
public:
  tPipeStream() = default;
  explicit tPipeStream(std::span<const uint8_t> bytes) : fData(bytes.begin(), bytes.end()) {}

  // Raw access.
  const std::vector<uint8_t>& Bytes() const { return fData; }
  size_t Size() const { return fData.size(); }
  size_t Position() const { return fPos; }
  size_t Remaining() const { return fData.size() - fPos; }
  void SetPosition(size_t pos) { fPos = pos < fData.size() ? pos : fData.size(); }
  void Rewind() { fPos = 0; }
  void Clear() {
    fData.clear();
    fPos = 0;
  }
  // Replaces the whole content; the position goes to 0.
  void Assign(std::span<const uint8_t> bytes);

  // Writes at the position, overwriting and growing as needed.
  void Write(const void* data, size_t count);
  // Reads count bytes, or nothing (false) when fewer remain.
  bool Read(void* data, size_t count);

  void WriteWord(uint16_t value);
  void WriteDWord(uint32_t value);
  void WriteQword(uint64_t value);
  // UTF-8 in; malformed sequences become U+FFFD. A string longer than
  // PIPE_STRING_MAX_UNITS code units is cut at a character boundary.
  void WriteString(std::string_view utf8);
  // 32-bit count, then the bytes as they are.
  void WriteData(std::string_view bytes);
  // 32-bit count, then `len` bytes of `source` from its position (0: all of
  // it, more than the source's size: its size).
  void WriteStream(tPipeStream& source, size_t len = 0);

  bool ReadWord(uint16_t& value);
  bool ReadDWord(uint32_t& value);
  bool ReadQword(uint64_t& value);
  // UTF-8 out; unpaired surrogates become U+FFFD. An odd byte count is
  // malformed (no writer makes one): false and an empty string.
  bool ReadString(std::string& value);
  bool ReadData(std::string& value);

private:
  bool Fail();
  std::vector<uint8_t> fData;
  size_t fPos = 0;
};

// The conversions ReadString and WriteString use.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

} // namespace orvanet
