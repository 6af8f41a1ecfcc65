#pragma once
// The facilities of this machine for the engine: DNS-SD through the discovery
// subsystem's binding; the virtual-port driver and the MIDI device layer as
// far as their bindings exist.

#include "engine/EngineServices.h"

namespace orvanet {

tEngineServices SystemEngineServices();

} // namespace orvanet
