#pragma once
// 128-bit identifiers of MIDI devices (manufacturer, product, name) and the
// fixed ones of this system's own virtual ports.

#include <cstdint>
#include <string>

namespace orvanet {

struct tGUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};

  friend bool operator==(const tGUID&, const tGUID&) = default;
  bool IsNull() const { return *this == tGUID{}; }
};
static_assert(sizeof(tGUID) == 16);

// Manufacturer of the virtual-port driver and the products built on it. The
// driver library is given the first two when this system creates its ports.
inline constexpr tGUID ORVANET_MANUFACTURER_GUID{
    0x6d3c41a2, 0x8e17, 0x4b50, {0x9a, 0x2f, 0x51, 0x0c, 0x77, 0xe4, 0x13, 0xb8}};
inline constexpr tGUID ORVANET_PRODUCT_GUID{
    0x1f0b9e64, 0x2c5d, 0x4a83, {0xb6, 0x41, 0x0e, 0x9d, 0x3a, 0x72, 0xc5, 0x16}};
inline constexpr tGUID VARNISK_PRODUCT_GUID{
    0xa84e2d17, 0x5b93, 0x4c0e, {0x8f, 0x66, 0x2d, 0xb1, 0x04, 0x9e, 0x7a, 0x35}};

// Registry form: "{6D3C41A2-8E17-4B50-9A2F-510C77E413B8}".
std::string GUIDToString(const tGUID& guid);

// A stable identifier made from a name (the same name gives the same GUID).
tGUID GUIDFromName(const std::string& name);

} // namespace orvanet

namespace orvanet {

// On the ALSA sequencer a virtual port of the driver library belongs to a
// client named after its product; the device lists read the product back from
// the client name.
inline const char* PortavixClientName(const tGUID& product) {
  if (product == ORVANET_PRODUCT_GUID) return "Orvanet";
  if (product == VARNISK_PRODUCT_GUID) return "Varnisk";
  return "Portavix";
}

// True if `clientName` is a client of the driver library; `product` is then
// its product GUID (zero for the library's own name).
inline bool PortavixProductOfClient(const std::string& clientName, tGUID& product) {
  if (clientName == "Orvanet")
    product = ORVANET_PRODUCT_GUID;
  else if (clientName == "Varnisk")
    product = VARNISK_PRODUCT_GUID;
  else if (clientName == "Portavix")
    product = tGUID{};
  else
    return false;
  return true;
}

} // namespace orvanet
