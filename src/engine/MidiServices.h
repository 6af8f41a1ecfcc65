#pragma once
// The engine's seams over the MIDI core: virtual ports through the driver
// library binding, physical inputs and outputs through the device layer.

#include "engine/EngineServices.h"

#include <memory>

namespace orvanet {

std::shared_ptr<IVirtualPortDriver> SystemVirtualPorts();
std::shared_ptr<IMidiDevices> SystemMidiDevices();

} // namespace orvanet
