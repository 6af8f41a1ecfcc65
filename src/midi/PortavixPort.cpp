/*
 * Wraps one virtual port of the driver library. Create opens it under this system's manufacturer
 * and product, SendData passes bytes to it, and the destructor closes it. Data the library
 * delivers reaches the port's callback through Trampoline.
 */
#include "midi/PortavixPort.h"

#include "common/CrashReport.h"

namespace orvanet {

std::unique_ptr<TPortavixPort> TPortavixPort::Create(const std::string& name,
                                                     tDataCallback callback, uint32_t maxSysex,
                                                     uint32_t& error, TPortavixDll& dll) {
  auto port = std::make_unique<TPortavixPort>(tKey{}, std::move(callback), dll);
  // The port's own address is the instance pointer that Trampoline gets back, so the object must
  // live as long as the library port.
  port->fPort = dll.CreatePort(name, &Trampoline, port.get(), maxSysex, 0,
                               ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID);
  // On failure the object is freed with fPort null, so its destructor closes nothing.
  if (!port->fPort) {
    error = TPortavixDll::LastError();
    return nullptr;
  }
  error = 0;
  return port;
}

TPortavixPort::~TPortavixPort() {
  if (fPort) fDll.ClosePort(fPort);
}

bool TPortavixPort::SendData(const uint8_t* data, size_t length, uint32_t& error) {
  if (fDll.SendData(fPort, data, static_cast<uint32_t>(length))) {
    error = 0;
    return true;
  }
  error = TPortavixDll::LastError();
  return false;
}

// The library's thread calls in here: exceptions end at this boundary.
void TPortavixPort::Trampoline(PORTAVIX_PORT*, const uint8_t* bytes, uint32_t length,
                               void* instance) {
  try {
    auto* self = static_cast<TPortavixPort*>(instance);
    if (self->fCallback) self->fCallback(bytes, length);
  } catch (...) {
    ReportCaughtException("virtual port data callback");
  }
}

} // namespace orvanet
