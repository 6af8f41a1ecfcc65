/*
 * Builds and parses the control channel's byte stream. Integers are packed little-endian by PutLE
 * and taken apart by GetLE. Strings convert UTF-8 to UTF-16 on write and back on read, with U+FFFD
 * standing in for anything malformed. Every read goes through Read or a bounds check that calls
 * Fail, so one short read drains the stream for all later reads.
 */
#include "control/PipeStream.h"

#include <algorithm>
#include <cstring>

namespace orvanet {
namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at `i`; malformed input yields U+FFFD and skips one byte.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  // The length is chosen from the lead byte. 0xC2–0xDF gives 2 bytes, 0xE0–0xEF gives 3 and
  // 0xF0–0xF4 gives 4. 0x80–0xC1 (stray continuation bytes and the always-overlong 0xC0/0xC1) gets
  // len 0, and leads above 0xF4 are caught by the next test.
  size_t len = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  // A sequence cut off by the end of the input yields one U+FFFD for the lead byte; each
  // continuation byte after it then yields its own U+FFFD.
  if (len == 0 || lead > 0xF4 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  // Keeps the lead's payload bits: 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4. For example, C3 A9
  // gives 0x03, then (0x03<<6)|0x29 = U+00E9.
  char32_t cp = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Two-byte overlongs are already excluded by the lead being at least 0xC2, so only the 3- and
  // 4-byte cases are tested here.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

template <typename T> void PutLE(tPipeStream& s, T value) {
  uint8_t bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  s.Write(bytes, sizeof(T));
}

template <typename T> bool GetLE(tPipeStream& s, T& value) {
  uint8_t bytes[sizeof(T)];
  // The value is zeroed first, so a failed read leaves it 0.
  value = 0;
  if (!s.Read(bytes, sizeof(T))) return false;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  return true;
}
} // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // The reserve always suffices, because no UTF-8 sequence yields more UTF-16 units than it has
  // bytes.
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = NextCodePoint(utf8, i);
    // Splits a code point into a surrogate pair. For example, U+1F600 gives 0xF600, then 0xD83D
    // (0xD800 + 0x3D) and 0xDE00 (0xDC00 + 0x200).
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t unit = utf16[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (utf16[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

void tPipeStream::Assign(std::span<const uint8_t> bytes) {
  fData.assign(bytes.begin(), bytes.end());
  fPos = 0;
}

void tPipeStream::Write(const void* data, size_t count) {
  // An empty write returns before memcpy, so a null pointer is never passed to it.
  if (count == 0) return;
  if (fPos + count > fData.size()) fData.resize(fPos + count);
  std::memcpy(fData.data() + fPos, data, count);
  fPos += count;
}

bool tPipeStream::Read(void* data, size_t count) {
  if (count > Remaining()) return Fail();
  if (count > 0) std::memcpy(data, fData.data() + fPos, count);
  fPos += count;
  return true;
}

bool tPipeStream::Fail() {
  fPos = fData.size();
  return false;
}

void tPipeStream::WriteWord(uint16_t value) {
  PutLE(*this, value);
}
void tPipeStream::WriteDWord(uint32_t value) {
  PutLE(*this, value);
}
void tPipeStream::WriteQword(uint64_t value) {
  PutLE(*this, value);
}
bool tPipeStream::ReadWord(uint16_t& value) {
  return GetLE(*this, value);
}
bool tPipeStream::ReadDWord(uint32_t& value) {
  return GetLE(*this, value);
}
bool tPipeStream::ReadQword(uint64_t& value) {
  return GetLE(*this, value);
}

void tPipeStream::WriteString(std::string_view utf8) {
  std::u16string units = Utf8ToUtf16(utf8);
  if (units.size() > PIPE_STRING_MAX_UNITS) {
    size_t cut = PIPE_STRING_MAX_UNITS;
    // The cap of 32767 units keeps the byte count (at most 65534) inside the 16-bit length field.
    if (units[cut - 1] >= 0xD800 && units[cut - 1] <= 0xDBFF) --cut; // never split a surrogate pair
    units.resize(cut);
  }
  WriteWord(static_cast<uint16_t>(units.size() * 2));
  std::vector<uint8_t> bytes(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(units[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  Write(bytes.data(), bytes.size());
}

bool tPipeStream::ReadString(std::string& value) {
  value.clear();
  uint16_t count = 0;
  if (!ReadWord(count)) return false;
  // On failure the output was already cleared, and Fail has moved the position to the end.
  if (count % 2 != 0 || count > Remaining()) return Fail();
  std::u16string units(count / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(fData[fPos + 2 * i] | (fData[fPos + 2 * i + 1] << 8));
  fPos += count;
  value = Utf16ToUtf8(units);
  return true;
}

void tPipeStream::WriteData(std::string_view bytes) {
  WriteDWord(static_cast<uint32_t>(bytes.size()));
  Write(bytes.data(), bytes.size());
}

bool tPipeStream::ReadData(std::string& value) {
  value.clear();
  uint32_t count = 0;
  if (!ReadDWord(count)) return false;
  if (count > Remaining()) return Fail();
  value.assign(reinterpret_cast<const char*>(fData.data() + fPos), count);
  fPos += count;
  return true;
}

void tPipeStream::WriteStream(tPipeStream& source, size_t len) {
  if (len == 0) source.Rewind();
  // For example, a source of size 10 at position 4 with len 8 gives min(8,10) = 8, then min(8,6) =
  // 6 bytes. With len 0 the source is rewound and all of it is taken.
  size_t count = len == 0 ? source.Size() : std::min(len, source.Size());
  count = std::min(count, source.Remaining());
  // A copy first: the source may be this stream.
  std::vector<uint8_t> bytes(source.fData.begin() + source.fPos,
                             source.fData.begin() + source.fPos + count);
  source.fPos += count;
  WriteDWord(static_cast<uint32_t>(count));
  Write(bytes.data(), bytes.size());
}

} // namespace orvanet
