#pragma once
// The outside facilities the engine drives: the virtual-port driver library,
// DNS-SD and the physical MIDI ports. Each is a narrow interface; the engine
// is handed one implementation of each (the real bindings in the service, fakes
// in tests). NullEngineServices() stands for a machine that has none of them.

#include "midi/MidiDevices.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvanet {

// Virtual MIDI ports of the driver library (codes: 126 not loadable, 122
// queue full, ...).
class IVirtualPortDriver {
public:
  class IPort {
  public:
    virtual ~IPort() = default; // closes the port; no callback after it returns
    // One complete message; false with the driver's code when refused.
    virtual bool SendData(const uint8_t* data, size_t length, uint32_t& error) = 0;
  };
  // length > 0: bytes applications wrote; length 0: the port stopped working.
  using tDataCallback = std::function<void(const uint8_t* data, size_t length)>;

  virtual ~IVirtualPortDriver() = default;
  // The port, or null with the driver's code in `error`.
  virtual std::unique_ptr<IPort> CreatePort(const std::string& name, tDataCallback callback,
                                            uint32_t maxSysex, uint32_t& error) = 0;
  virtual std::string GetVersionText() = 0;
  virtual std::string GetLibraryPath() = 0;
  virtual std::string ErrorText(uint32_t code) = 0;
};

// DNS-SD through whichever back end is selected.
class IDnsSd {
public:
  class IRegistration {
  public:
    virtual ~IRegistration() = default; // withdraws the registration
    using tDone = std::function<void(int32_t result)>;
    // Starts registering and returns at once: probing takes a while, and a
    // service with many sessions must not wait for each in turn. `done` gets
    // 0 when registered, else the DNS-SD error code, on the thread that
    // serves the registrations, never after the object is gone.
    virtual void Activate(tDone done) = 0;
  };
  class IBrowser {
  public:
    virtual ~IBrowser() = default; // stops browsing
  };
  // Ends a resolve in progress at once; once cancelled, stays cancelled.
  class ICancel {
  public:
    virtual ~ICancel() = default;
    virtual void Cancel() = 0;
  };
  using tAdded =
      std::function<void(uint32_t iface, uint16_t port, const std::vector<std::string>& addresses,
                         const std::string& host, const std::string& name)>;
  using tRemoved = std::function<void(uint32_t iface, const std::string& name)>;

  virtual ~IDnsSd() = default;
  // 1 the DNS-SD library, 2 the built-in responder, 0 none.
  virtual uint32_t SelectBackEnd(uint16_t type) = 0;
  virtual uint32_t CurrentBackEnd() = 0;
  virtual void ReleaseBackEnd() = 0;
  virtual std::string LastLoadError() = 0;
  virtual uint32_t DaemonVersion() = 0;
  virtual std::unique_ptr<IRegistration> CreateRegistration(const std::string& name,
                                                            uint16_t port) = 0;
  // Browses "_apple-midi._udp" for IPv4 services.
  virtual std::unique_ptr<IBrowser> Browse(tAdded added, tRemoved removed) = 0;
  virtual std::unique_ptr<ICancel> NewCancel() = 0;
  // One-shot resolve of an "_apple-midi._udp" service to IPv4 addresses and
  // its port, waiting at most `timeoutMs` (cut short by `cancel`).
  virtual bool ResolvePeer(const std::string& name, uint32_t timeoutMs, ICancel* cancel,
                           std::vector<std::string>& addresses, uint16_t& port) = 0;
};

struct tEngineServices {
  std::shared_ptr<IVirtualPortDriver> virtualPorts;
  std::shared_ptr<IDnsSd> dnssd;
  // Physical MIDI inputs and outputs: the MIDI core's device layer, which the
  // session's ports open by name.
  std::shared_ptr<tMidiDeviceLayer> midiDevices;
};

// A driver that is not installed, no DNS-SD, no MIDI devices.
tEngineServices NullEngineServices();

} // namespace orvanet
