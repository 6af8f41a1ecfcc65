/*
 * Lists devices through a device layer, using the process's shared layer when none is given. It
 * drops this system's own virtual ports by their manufacturer and product identifiers, names known
 * devices by their identifiers, and turns device-interface result codes into text.
 */
#include "midi/MidiDeviceList.h"

#include <algorithm>

namespace orvanet {
namespace {
// Null means the shared layer from MidiDeviceLayer(), made on first use.
std::shared_ptr<tMidiDeviceLayer> Layer(std::shared_ptr<tMidiDeviceLayer> layer) {
  return layer ? std::move(layer) : MidiDeviceLayer();
}
} // namespace

tMidiDeviceList ListMidiInDevices(std::shared_ptr<tMidiDeviceLayer> layer) {
  return Layer(std::move(layer))->InputDevices();
}

tMidiDeviceList ListMidiOutDevices(std::shared_ptr<tMidiDeviceLayer> layer) {
  return Layer(std::move(layer))->OutputDevices();
}

tMidiDeviceList ListPhysicalMidiIn(const tGUID& manufacturer, const tGUID& product,
                                   std::shared_ptr<tMidiDeviceLayer> layer) {
  tMidiDeviceList list = ListMidiInDevices(std::move(layer));
  // A device is dropped only when both identifiers match, so a port of this manufacturer under
  // another product stays listed.
  std::erase_if(list, [&](const tMidiDeviceEntry& d) {
    return d.Info.Manufacturer == manufacturer && d.Info.Product == product;
  });
  return list;
}

tMidiDeviceList ListPhysicalMidiOut(const tGUID& manufacturer, const tGUID& product,
                                    std::shared_ptr<tMidiDeviceLayer> layer) {
  tMidiDeviceList list = ListMidiOutDevices(std::move(layer));
  // A device is dropped when either identifier matches, so any port of this manufacturer goes,
  // whatever its product.
  std::erase_if(list, [&](const tMidiDeviceEntry& d) {
    return d.Info.Manufacturer == manufacturer || d.Info.Product == product;
  });
  return list;
}

std::string DescribeMidiDevice(const tGUID& manufacturer, const tGUID& product, const tGUID& name) {
  // Under this system's manufacturer the product picks the prefix; an unknown product is named
  // with its product identifier as well.
  if (manufacturer == ORVANET_MANUFACTURER_GUID) {
    if (product == ORVANET_PRODUCT_GUID) return "Orvanet n:" + GUIDToString(name);
    if (product == VARNISK_PRODUCT_GUID) return "Varnisk n:" + GUIDToString(name);
    return "Portavix: p:" + GUIDToString(product) + ", n:" + GUIDToString(name);
  }
  // Any other manufacturer gives empty text unless all three identifiers are zero.
  if (manufacturer.IsNull() && product.IsNull() && name.IsNull()) return "null";
  return "";
}

std::string MmsystemErrorText(int code) {
  static const char* const texts[] = {"No error",
                                      "Unspecified Error",
                                      "Device ID out of range",
                                      "Driver failed enable",
                                      "Driver already allocated",
                                      "Device handle is invalid",
                                      "No device driver present",
                                      "Memory allocation error",
                                      "Function isn't supported",
                                      "Value out of range",
                                      "Invalid flags passed",
                                      "Invalid parameter passed",
                                      "Handle being used on another thread",
                                      "Specified alias not found",
                                      "Bad registry database",
                                      "Registry key not found",
                                      "Registry read error",
                                      "Registry write error",
                                      "Registry delete error",
                                      "Registry value not found",
                                      "Driver does not call DriverCallback"};
  // Codes index the table directly, e.g. 11 gives "Invalid parameter passed"; a negative code or
  // one past the 21 entries, e.g. 25, gives "Unspecified MMSYSTEM-error: 25".
  if (code >= 0 && code < static_cast<int>(std::size(texts))) return texts[code];
  return "Unspecified MMSYSTEM-error: " + std::to_string(code);
}

} // namespace orvanet
