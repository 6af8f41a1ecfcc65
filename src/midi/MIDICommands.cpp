/*
 * Takes received MIDI command lists apart: the message length a status byte starts, the running
 * status a message sets, a variable-length delta time, and one whole command at a time.
 * ExtractCommand copies bytes into the command and checks IsCommandComplete after each one. The
 * caller's runningState carries a channel status from one call to the next, so a later command may
 * begin with bare data bytes. Every loop stops at the end of the array it is given.
 */
#include "midi/MIDICommands.h"

namespace orvanet {

// Channel status lengths by range: 0x80-0xBF take three bytes, 0xC0-0xDF two and 0xE0-0xEF three.
int MidiStatusLength(uint8_t status) {
  if (status < 0x80) return 0;
  if (status < 0xC0) return 3;
  if (status < 0xE0) return 2;
  if (status < 0xF0) return 3;
  switch (status) {
  case 0xF0:
  case 0xF7:
    return 0;
  case 0xF1:
  case 0xF3:
    return 2;
  case 0xF2:
    return 3;
  default:
    return 1; // 0xF4-0xF6 and real-time
  }
}

uint8_t RunningStatusOf(const tByteArray& message) {
  if (message.empty()) return 0;
  const uint8_t first = message.front();
  return first >= 0x80 && first <= 0xEF ? first : 0;
}

// Each byte shifts 7 more bits in while its top bit is set. For example, 0x81 0x00 gives (1 << 7)
// | 0 = 128 and removes two bytes. If the list ends while the top bit is still set, the value read
// so far is returned and all of it is removed.
uint32_t ReadDeltaTime(tByteArray& list) {
  uint32_t value = 0;
  size_t taken = 0;
  bool more = true;
  while (more && taken < 4 && taken < list.size()) {
    const uint8_t b = list[taken++];
    value = (value << 7) | (b & 0x7F);
    more = (b & 0x80) != 0;
  }
  if (more && taken == 4 && taken < list.size()) {
    ++taken; // a fifth group cannot be represented
    value = 0;
  }
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(taken));
  return value;
}

// A channel message must be exactly its status length, so an array with extra bytes does not count
// as complete.
bool IsCommandComplete(const tByteArray& command) {
  if (command.empty()) return false;
  const uint8_t first = command.front();
  const uint8_t last = command.back();
  const size_t length = command.size();
  if (first >= 0x80 && first <= 0xEF) return length == static_cast<size_t>(MidiStatusLength(first));
  switch (first) {
  case 0xF1:
  case 0xF3:
    return length == 2;
  case 0xF2:
    return length == 3;
  // A block opened by 0xF0 ends at 0xF7 or 0xF5, or at a later 0xF0 that starts the next segment.
  // A segment opened by 0xF7 ends at a second 0xF7, or at 0xF0, 0xF5 or 0xF4.
  case 0xF0:
    return last == 0xF7 || last == 0xF5 || (last == 0xF0 && length >= 2);
  case 0xF7:
    return (last == 0xF7 && length >= 2) || last == 0xF0 || last == 0xF5 || last == 0xF4;
  // 0xF6 and real-time bytes stand alone. 0xF4, 0xF5 and data bytes at the front never complete.
  default:
    return first == 0xF6 || first >= 0xF8;
  }
}

bool IsSysexSegment(const tByteArray& command) {
  if (command.empty()) return false;
  const uint8_t first = command.front();
  const uint8_t last = command.back();
  return (first == 0xF0 || first == 0xF7) &&
         (last == 0xF0 || last == 0xF4 || last == 0xF5 || last == 0xF7);
}

// Stops at the first byte that makes the command complete and erases up to it. For example, with
// runningState 0x90 and list 3C 40 …, the command becomes 90 3C 40 after two bytes and those two
// bytes are erased. A status, system common or real-time byte after the first position means the
// pending command was cut off.
bool ExtractCommand(tByteArray& list, tByteArray& command, tByteArray& runningState) {
  command.clear();
  for (size_t i = 0; i < list.size(); ++i) {
    const uint8_t b = list[i];
    if (b >= 0xF8) {
      if (i > 0) return false;
      command.assign(1, b);
    } else if (b == 0xF1 || b == 0xF2 || b == 0xF3 || b == 0xF6) {
      runningState.clear();
      if (i > 0) return false;
      command.assign(1, b);
    } else if (b >= 0xF0) { // 0xF0, 0xF4, 0xF5, 0xF7: SysEx delimiters
      runningState.clear();
      command.push_back(b);
      // A delimiter after the start must close the segment; otherwise nothing is taken.
      if (i > 0 && !IsCommandComplete(command)) return false;
    } else if (b >= 0x80) {
      runningState.assign(1, b);
      if (i > 0) return false;
      command.assign(1, b);
    } else {
      // A data byte at the front borrows the running status; with none, it cannot be placed.
      if (i == 0) {
        if (runningState.empty()) return false;
        command.assign(1, runningState.front());
      }
      command.push_back(b);
    }
    if (IsCommandComplete(command)) {
      list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i + 1));
      return true;
    }
  }
  return false;
}

} // namespace orvanet
