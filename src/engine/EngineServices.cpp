/*
 * Stands in for a machine without the outside facilities. The driver refuses every port with code
 * 126. DNS-SD reports no back end, zero versions and empty text, and gives null registrations and
 * browsers, though it still returns a cancel object that does nothing. The MIDI device layer lists
 * no devices and refuses every open.
 */
#include "engine/EngineServices.h"

namespace orvanet {
namespace {

class tNoDriver : public IVirtualPortDriver {
public:
  std::unique_ptr<IPort> CreatePort(const std::string&, tDataCallback, uint32_t,
                                    uint32_t& error) override {
    // 126 is the driver code for a library that cannot be loaded.
    error = 126;
    return nullptr;
  }
  std::string GetVersionText() override { return {}; }
  std::string GetLibraryPath() override { return {}; }
  // Any code still formats as readable text, since there is no library to ask.
  std::string ErrorText(uint32_t code) override {
    return "Portavix-Operation failed with errorcode " + std::to_string(code);
  }
};

class tNoDnsSd : public IDnsSd {
public:
  uint32_t SelectBackEnd(uint16_t) override { return 0; }
  uint32_t CurrentBackEnd() override { return 0; }
  void ReleaseBackEnd() override {}
  std::string LastLoadError() override { return {}; }
  uint32_t DaemonVersion() override { return 0; }
  // Returns null instead of an object.
  std::unique_ptr<IRegistration> CreateRegistration(const std::string&, uint16_t) override {
    return nullptr;
  }
  std::unique_ptr<IBrowser> Browse(tAdded, tRemoved) override { return nullptr; }
  struct tNoCancel : ICancel {
    void Cancel() override {}
  };
  // Unlike the other factories, this one returns an object, so Cancel can be called even on a
  // machine without DNS-SD.
  std::unique_ptr<ICancel> NewCancel() override { return std::make_unique<tNoCancel>(); }
  bool ResolvePeer(const std::string&, uint32_t, ICancel*, std::vector<std::string>&,
                   uint16_t&) override {
    // No resolve ever succeeds, and the output arguments are left unchanged.
    return false;
  }
};

// A machine without MIDI: no devices, so nothing opens.
class tNoMidiDevices : public tMidiDeviceLayer {
public:
  tMidiDeviceList InputDevices() override { return {}; }
  tMidiDeviceList OutputDevices() override { return {}; }
  int OpenInput(const tMidiDeviceEntry&, tMidiInSink&, std::unique_ptr<tMidiInHandle>&) override {
    return MMSYSERR_BADDEVICEID;
  }
  int OpenOutput(const tMidiDeviceEntry&, std::unique_ptr<tMidiOutHandle>&) override {
    return MMSYSERR_BADDEVICEID;
  }
};

} // namespace

// Each call makes new instances.
tEngineServices NullEngineServices() {
  return {std::make_shared<tNoDriver>(), std::make_shared<tNoDnsSd>(),
          std::make_shared<tNoMidiDevices>()};
}

} // namespace orvanet
