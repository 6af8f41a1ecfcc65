#pragma once
// What physical input and output ports share: a device chosen by name on a
// device layer, reopened only when the name changes.

#include "midi/MidiDevices.h"

#include <memory>
#include <mutex>
#include <string>

namespace orvanet {

class tMIDIPort {
public:
  tMIDIPort(const tMIDIPort&) = delete;
  tMIDIPort& operator=(const tMIDIPort&) = delete;
  virtual ~tMIDIPort() = default;

  // Opens the device named `PortName` (first exact match). The open device's
  // name: nothing happens. Another name: the port closes first; an empty name
  // leaves it closed. 0 or a device-interface error code (2: no such device).
  int Enable(const std::string& PortName);
  // Name of the open device; empty when closed.
  std::string PortName();

protected:
  explicit tMIDIPort(std::shared_ptr<tMidiDeviceLayer> layer);

  // The devices this kind of port opens.
  virtual tMidiDeviceList Devices() = 0;
  // Opens `device`: 0 or an error code.
  virtual int Open(const tMidiDeviceEntry& device) = 0;
  virtual void Close() = 0;
  // Closing forgets the name.
  void ClearPortName();

  std::shared_ptr<tMidiDeviceLayer> fLayer;

private:
  std::mutex fNameLock;
  std::string fPortName;
};

} // namespace orvanet
