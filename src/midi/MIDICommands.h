#pragma once
// Utilities that take MIDI command lists apart: status lengths, running status,
// delta times and whole commands. Used on lists received from the network, so
// every function stays within the array it is given.

#include "midi/ByteArray.h"

#include <cstdint>

namespace orvanet {

// Length in bytes of the message a status byte begins: 3, 2 or 1; 0 for data
// bytes, 0xF0 and 0xF7.
int MidiStatusLength(uint8_t status);

// The message's first byte if it is a channel status (0x80-0xEF), else 0.
uint8_t RunningStatusOf(const tByteArray& message);

// Removes a delta time (up to four 7-bit groups, most significant first) from
// the front of `list` and returns it; 0 for an empty list. A fifth continuation
// byte is removed too and makes the result 0.
uint32_t ReadDeltaTime(tByteArray& list);

// Removes the first complete command from the front of `list` into `command`.
// `runningState` (empty or one status byte) belongs to the caller and carries
// running status from one call to the next on the same list. False when no
// command could be taken; `list` is then unchanged.
bool ExtractCommand(tByteArray& list, tByteArray& command, tByteArray& runningState);

// True if the array is exactly one complete command.
bool IsCommandComplete(const tByteArray& command);

// True if the array begins with 0xF0 or 0xF7 and ends with 0xF0, 0xF4, 0xF5 or
// 0xF7: a SysEx block or one of its segments.
bool IsSysexSegment(const tByteArray& command);

} // namespace orvanet
