#pragma once
// Helpers shared by the MIDI tests: hex fixtures and a recording callback.

#include "midi/ByteArray.h"
#include "midi/MIDIDataCallback.h"

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace orvanet::test {

// "90 3C 40" -> {0x90, 0x3C, 0x40}
inline tByteArray Hex(const std::string& text) {
  tByteArray out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return out;
}

inline std::string ToHex(const tByteArray& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : data) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// One callback as text: "90 3C 40" for a complete message, "!90 3C" for a
// fragment, "3E 40 @90" for a message continuing running status 0x90.
inline std::string Describe(bool error, const tByteArray& data, uint8_t state) {
  std::string text = (error ? "!" : "") + ToHex(data);
  if (state != 0) text += " @" + ToHex(ByteArrayOf(state));
  return text;
}

// Records every callback it receives, thread-safe.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> calls;
  std::vector<tByteArray> data;

  tMIDIDataCallback Callback() {
    return [this](bool error, const tByteArray& d, uint8_t state) {
      std::lock_guard guard(lock);
      calls.push_back(Describe(error, d, state));
      data.push_back(d);
    };
  }
  std::vector<std::string> Calls() {
    std::lock_guard guard(lock);
    return calls;
  }
};

} // namespace orvanet::test
