#pragma once
// The service's re-check of the physical MIDI ports: on every eleventh tick
// of the one-second timer, and at once when the device tree changed. A list
// that differs from the last one seen (order ignored) replaces it and is
// reported; equal lists are discarded.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvanet {

using tNameList = std::vector<std::string>;

// Same count, and every name of either list found in the other.
bool SameNames(const tNameList& a, const tNameList& b);

class TMidiDeviceCheck {
public:
  struct tSource {
    std::function<tNameList()> inputs;  // the physical MIDI inputs now
    std::function<tNameList()> outputs; // the physical MIDI outputs now
  };
  struct tTarget {
    // Each told the new list when it changed: the session controller and the clients.
    std::function<void(const tNameList&)> inputsChanged;
    std::function<void(const tNameList&)> outputsChanged;
  };

  // Takes the current lists as the last seen ones.
  TMidiDeviceCheck(tSource source, tTarget target);

  // With force the check runs now; otherwise every eleventh call does it.
  // Exceptions of the source or target reach only the debugger output.
  void CheckMidiDevices(bool force);

  uint32_t Ticks() const { return fTicks; }
  const tNameList& CurrentPhysicalMidiIn() const { return fCurrentPhysicalMidiIn; }
  const tNameList& CurrentPhysicalMidiOut() const { return fCurrentPhysicalMidiOut; }

private:
  tSource fSource;
  tTarget fTarget;
  tNameList fCurrentPhysicalMidiIn;
  tNameList fCurrentPhysicalMidiOut;
  uint32_t fTicks = 0;
};

} // namespace orvanet
