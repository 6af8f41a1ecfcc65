/*
 * Gathers this machine's virtual-port, DNS-SD and MIDI device services into one tEngineServices
 * value for the engine.
 */
#include "engine/SystemServices.h"

#include "engine/DnsSdServices.h"
#include "engine/MidiServices.h"

namespace orvanet {

tEngineServices SystemEngineServices() {
  return {SystemVirtualPorts(), SystemDnsSd(), SystemMidiDevices()};
}

} // namespace orvanet
