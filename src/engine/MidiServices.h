#pragma once
// The engine's seams over the MIDI core: virtual ports through the driver
// library binding, physical inputs and outputs on the device layer itself.

#include "engine/EngineServices.h"

#include <memory>

namespace orvanet {

std::shared_ptr<IVirtualPortDriver> SystemVirtualPorts();
// The process's device layer, shared with whoever else lists the machine's
// ports, so that one sequencer client serves them all.
std::shared_ptr<tMidiDeviceLayer> SystemMidiDevices();

} // namespace orvanet
