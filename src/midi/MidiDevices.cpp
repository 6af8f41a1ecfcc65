/*
 * Holds the process's single lazily created device layer and packs short messages.
 */
#include "midi/MidiDevices.h"

#include "midi/AlsaMidiDevices.h"

#include <mutex>

namespace orvanet {
namespace {
std::mutex gLayerLock;
std::shared_ptr<tMidiDeviceLayer> gLayer;
} // namespace

std::shared_ptr<tMidiDeviceLayer> MidiDeviceLayer() {
  std::lock_guard lock(gLayerLock);
  if (!gLayer) gLayer = std::make_shared<tAlsaMidiDevices>();
  return gLayer;
}

uint32_t PackShortMessage(const uint8_t* bytes, size_t length) {
  uint32_t message = 0;
  // Byte i goes to bits 8i to 8i+7; bytes past the third are ignored, and length 0 gives 0.
  for (size_t i = 0; i < length && i < 3; ++i)
    message |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  return message;
}

} // namespace orvanet
