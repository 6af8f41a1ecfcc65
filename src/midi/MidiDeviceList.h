#pragma once
// The machine's MIDI devices as lists of names with their identifiers, the
// physical ones among them, a short description of a device by its
// identifiers, and the texts of the device interface's error codes.

#include "midi/MidiDevices.h"

#include <string>

namespace orvanet {

// One entry per device, in device order; `layer` null: the process's layer.
tMidiDeviceList ListMidiInDevices(std::shared_ptr<tMidiDeviceLayer> layer = {});
tMidiDeviceList ListMidiOutDevices(std::shared_ptr<tMidiDeviceLayer> layer = {});

// Inputs whose manufacturer or product differs from the given ones: all but
// this system's own virtual ports.
tMidiDeviceList ListPhysicalMidiIn(const tGUID& manufacturer, const tGUID& product,
                                   std::shared_ptr<tMidiDeviceLayer> layer = {});
// Outputs whose manufacturer and product both differ: no port of the
// virtual-port driver's manufacturer at all.
tMidiDeviceList ListPhysicalMidiOut(const tGUID& manufacturer, const tGUID& product,
                                    std::shared_ptr<tMidiDeviceLayer> layer = {});

// "Orvanet n:{...}", "Varnisk n:{...}", "Portavix: p:{...}, n:{...}", "null",
// or empty when the device is none of these.
std::string DescribeMidiDevice(const tGUID& manufacturer, const tGUID& product, const tGUID& name);

// The text of a device-interface error code.
std::string MmsystemErrorText(int code);

} // namespace orvanet
