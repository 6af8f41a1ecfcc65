#pragma once
// The physical MIDI ports as the service's port check sees them: every input
// and output of the device layer except this system's own virtual ports.

#include "service/MidiDeviceCheck.h"

namespace orvanet {

tNameList PhysicalMidiInNames();
tNameList PhysicalMidiOutNames();

inline TMidiDeviceCheck::tSource PhysicalMidiPorts() {
  return {PhysicalMidiInNames, PhysicalMidiOutNames};
}

} // namespace orvanet
