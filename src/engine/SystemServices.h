#pragma once
// The facilities of this machine for the engine: the virtual-port driver
// library, DNS-SD through the discovery subsystem's binding, and the MIDI
// device layer.

#include "engine/EngineServices.h"

namespace orvanet {

tEngineServices SystemEngineServices();

} // namespace orvanet
