/*
 * Keeps the open device's name under fNameLock and carries out Enable through the subclass's
 * Devices, Open and Close.
 */
#include "midi/MIDIPort.h"

#include <algorithm>

namespace orvanet {

tMIDIPort::tMIDIPort(std::shared_ptr<tMidiDeviceLayer> layer)
    : fLayer(layer ? std::move(layer) : MidiDeviceLayer()) {}

std::string tMIDIPort::PortName() {
  std::lock_guard lock(fNameLock);
  return fPortName;
}

void tMIDIPort::ClearPortName() {
  std::lock_guard lock(fNameLock);
  fPortName.clear();
}

int tMIDIPort::Enable(const std::string& PortName) {
  // The same name, including empty when already closed, returns 0 without touching the device.
  if (PortName == this->PortName()) return MMSYSERR_NOERROR;
  Close();
  if (PortName.empty()) return MMSYSERR_NOERROR;
  const tMidiDeviceList devices = Devices();
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const tMidiDeviceEntry& d) { return d.Name == PortName; });
  if (it == devices.end()) return MMSYSERR_BADDEVICEID;
  const int result = Open(*it);
  // The name is stored only after a successful open, so PortName stays empty when opening fails.
  if (result == MMSYSERR_NOERROR) {
    std::lock_guard lock(fNameLock);
    fPortName = PortName;
  }
  return result;
}

} // namespace orvanet
