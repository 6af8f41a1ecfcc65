/*
 * Adapts the MIDI core to the engine's interfaces. Virtual ports are TPortavixPort objects wrapped
 * in an object that forwards SendData. Version, path and error text come from the driver library
 * binding. Physical devices use the process's shared device layer.
 */
#include "engine/MidiServices.h"

#include "midi/PortavixPort.h"
#include "midi/Portavixdll.h"

namespace orvanet {
namespace {

class tVirtualPort : public IVirtualPortDriver::IPort {
public:
  explicit tVirtualPort(std::unique_ptr<TPortavixPort> port) : fPort(std::move(port)) {}
  bool SendData(const uint8_t* data, size_t length, uint32_t& error) override {
    return fPort->SendData(data, length, error);
  }

private:
  std::unique_ptr<TPortavixPort> fPort;
};

class tVirtualPorts : public IVirtualPortDriver {
public:
  std::unique_ptr<IPort> CreatePort(const std::string& name, tDataCallback callback,
                                    uint32_t maxSysex, uint32_t& error) override {
    auto port = TPortavixPort::Create(name, std::move(callback), maxSysex, error);
    // When creation fails, `error` holds the code that Create filled in.
    if (!port) return nullptr;
    return std::make_unique<tVirtualPort>(std::move(port));
  }
  std::string GetVersionText() override { return Portavixdll().GetVersionText(); }
  std::string GetLibraryPath() override { return Portavixdll().GetLibraryPath(); }
  // Error text is a static call, so it does not depend on a loaded library instance.
  std::string ErrorText(uint32_t code) override { return TPortavixDll::ErrorText(code); }
};

} // namespace

std::shared_ptr<IVirtualPortDriver> SystemVirtualPorts() {
  return std::make_shared<tVirtualPorts>();
}
std::shared_ptr<tMidiDeviceLayer> SystemMidiDevices() {
  return MidiDeviceLayer();
}

} // namespace orvanet
