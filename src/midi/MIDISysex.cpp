/*
 * Builds a SysEx block either as an empty input buffer of a given size or as a fully recorded copy
 * of outgoing data.
 */
#include "midi/MIDISysex.h"

namespace orvanet {

tMIDISysex::tMIDISysex(const void* owner, size_t size) : fSysExData(size), fOwner(owner) {}

tMIDISysex::tMIDISysex(const void* owner, const tByteArray& data)
    : fSysExData(data), fBytesRecorded(data.size()), fOwner(owner) {}

} // namespace orvanet
