/*
 * Asks the device layer for MIDI inputs and outputs with this product's manufacturer and product
 * identifiers, and keeps only each entry's name, in list order.
 */
#include "service/PhysicalMidiPorts.h"

#include "midi/MidiDeviceList.h"

namespace orvanet {
namespace {

tNameList Names(const tMidiDeviceList& list) {
  tNameList names;
  for (const auto& entry : list) names.push_back(entry.Name);
  return names;
}

} // namespace

tNameList PhysicalMidiInNames() {
  return Names(ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID));
}

tNameList PhysicalMidiOutNames() {
  return Names(ListPhysicalMidiOut(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID));
}

} // namespace orvanet
