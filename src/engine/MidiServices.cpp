#include "engine/MidiServices.h"

#include "midi/MIDIPortIn.h"
#include "midi/MIDIPortOut.h"
#include "midi/MidiDeviceList.h"
#include "midi/MidiGuid.h"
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
    if (!port) return nullptr;
    return std::make_unique<tVirtualPort>(std::move(port));
  }
  std::string GetVersionText() override { return Portavixdll().GetVersionText(); }
  std::string GetLibraryPath() override { return Portavixdll().GetLibraryPath(); }
  std::string ErrorText(uint32_t code) override { return TPortavixDll::ErrorText(code); }
};

class tInput : public IMidiDevices::IInput {
public:
  explicit tInput(std::unique_ptr<tMIDIPortIn> port) : fPort(std::move(port)) {}

private:
  std::unique_ptr<tMIDIPortIn> fPort;
};

class tOutput : public IMidiDevices::IOutput {
public:
  explicit tOutput(std::unique_ptr<tMIDIPortOut> port) : fPort(std::move(port)) {}
  uint32_t Send(const tByteArray& data) override {
    return static_cast<uint32_t>(fPort->Send(data));
  }

private:
  std::unique_ptr<tMIDIPortOut> fPort;
};

std::vector<std::string> Names(const tMidiDeviceList& list) {
  std::vector<std::string> names;
  for (const auto& d : list) names.push_back(d.Name);
  return names;
}

class tMidiDevices : public IMidiDevices {
public:
  std::unique_ptr<IInput> OpenInput(const std::string& name, tMIDIDataCallback callback,
                                    uint32_t& error) override {
    auto port = std::make_unique<tMIDIPortIn>(std::move(callback));
    if (const int r = port->Enable(name); r != 0) {
      error = static_cast<uint32_t>(r);
      return nullptr;
    }
    return std::make_unique<tInput>(std::move(port));
  }
  std::unique_ptr<IOutput> OpenOutput(const std::string& name, uint32_t& error) override {
    auto port = std::make_unique<tMIDIPortOut>();
    if (const int r = port->Enable(name); r != 0) {
      error = static_cast<uint32_t>(r);
      return nullptr;
    }
    return std::make_unique<tOutput>(std::move(port));
  }
  std::string ErrorText(uint32_t code) override {
    return MmsystemErrorText(static_cast<int>(code));
  }
  std::vector<std::string> InputNames() override {
    return Names(ListPhysicalMidiIn(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID));
  }
  std::vector<std::string> OutputNames() override {
    return Names(ListPhysicalMidiOut(ORVANET_MANUFACTURER_GUID, ORVANET_PRODUCT_GUID));
  }
};

} // namespace

std::shared_ptr<IVirtualPortDriver> SystemVirtualPorts() {
  return std::make_shared<tVirtualPorts>();
}
std::shared_ptr<IMidiDevices> SystemMidiDevices() {
  return std::make_shared<tMidiDevices>();
}

} // namespace orvanet
