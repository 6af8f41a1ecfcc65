#pragma once
// The callback through which parsers, the merger and the event queues hand on
// MIDI messages.

#include "midi/ByteArray.h"

#include <cstdint>
#include <functional>

namespace orvanet {

// error:        false: MidiData is one complete message; true: a fragment that
//               was cut off, or a stray byte.
// MidiData:     the bytes, lent for the duration of the call.
// RunningState: 0 if MidiData begins with its own status byte (or has none to
//               give); otherwise the running status byte that MidiData
//               continues (MidiData then holds only the data bytes).
using tMIDIDataCallback =
    std::function<void(bool error, const tByteArray& MidiData, uint8_t RunningState)>;

} // namespace orvanet
