/*
 * Implements IDnsSd on top of the discovery binding for the "_apple-midi._udp" service type. Every
 * registration wraps a tBJInstance in the "local" domain, and all of them share one tBJRegistrar
 * that is made on first use. Browsers wrap an IPv4 tBJEnum. Resolves call ResolvePeer, which a
 * tCancel's stop object can cut short. The back-end calls are forwarded to the binding's free
 * functions.
 */
#include "engine/DnsSdServices.h"

#include "discovery/BJEnum.h"
#include "discovery/BJInstance.h"
#include "discovery/BJRegistrar.h"
#include "discovery/DnsSd.h"
#include "discovery/DnsSdServe.h"
#include "discovery/ResolvePeer.h"

#include <mutex>

namespace orvanet {
namespace {

constexpr const char* kServiceType = "_apple-midi._udp";

// Activate starts the instance and hands `done` straight through to it.
class tRegistration : public IDnsSd::IRegistration {
public:
  tRegistration(const std::string& name, uint16_t port, std::shared_ptr<tBJRegistrar> registrar)
      : fInstance(name, port, "local", kServiceType, 0, CurrentDnsSd(), std::move(registrar)) {}
  void Activate(tDone done) override { fInstance.Start(std::move(done)); }

private:
  tBJInstance fInstance;
};

// Either callback may be empty, and an event whose callback is empty is simply ignored.
class tBrowser : public IDnsSd::IBrowser {
public:
  tBrowser(IDnsSd::tAdded added, IDnsSd::tRemoved removed)
      : fEnum(
            0,
            [removed](tBJEnum&, uint32_t iface, const std::string& name) {
              if (removed) removed(iface, name);
            },
            [added](tBJEnum&, uint32_t iface, uint16_t port,
                    const std::vector<std::string>& addresses, const std::string& host,
                    const std::string& name) {
              if (added) added(iface, port, addresses, host, name);
            },
            bjIPV4, kServiceType, "") {}

private:
  tBJEnum fEnum;
};

// Exposes its tServeStop so that ResolvePeer can pass it to the blocking resolve.
class tCancel : public IDnsSd::ICancel {
public:
  void Cancel() override { fStop.Stop(); }
  const tServeStop* Stop() const { return &fStop; }

private:
  tServeStop fStop;
};

class tSystemDnsSd : public IDnsSd {
public:
  // The binding's back-end value is widened to the interface's uint32_t.
  uint32_t SelectBackEnd(uint16_t type) override {
    return static_cast<uint32_t>(orvanet::SelectBackEnd(type));
  }
  uint32_t CurrentBackEnd() override { return static_cast<uint32_t>(orvanet::CurrentBackEnd()); }
  void ReleaseBackEnd() override { orvanet::ReleaseBackEnd(); }
  std::string LastLoadError() override { return orvanet::LastLoadError(); }
  // Reports 0 when no back end is current.
  uint32_t DaemonVersion() override {
    const auto backEnd = CurrentDnsSd();
    return backEnd ? backEnd->DaemonVersion() : 0;
  }
  std::unique_ptr<IRegistration> CreateRegistration(const std::string& name,
                                                    uint16_t port) override {
    // The registrar is created under fLock on the first registration and shared with every later
    // one, so concurrent first calls still end up with a single registrar.
    std::shared_ptr<tBJRegistrar> registrar;
    {
      std::lock_guard<std::mutex> lock(fLock);
      if (!fRegistrar) fRegistrar = std::make_shared<tBJRegistrar>();
      registrar = fRegistrar;
    }
    return std::make_unique<tRegistration>(name, port, std::move(registrar));
  }
  std::unique_ptr<IBrowser> Browse(tAdded added, tRemoved removed) override {
    return std::make_unique<tBrowser>(std::move(added), std::move(removed));
  }
  std::unique_ptr<ICancel> NewCancel() override { return std::make_unique<tCancel>(); }
  bool ResolvePeer(const std::string& name, uint32_t timeoutMs, ICancel* cancel,
                   std::vector<std::string>& addresses, uint16_t& port) override {
    tHostRecord record;
    // `cancel` is cast to tCancel, so it must come from this object's NewCancel. With no cancel,
    // the resolve runs until its timeout.
    const auto* stop = cancel ? static_cast<tCancel*>(cancel)->Stop() : nullptr;
    orvanet::ResolvePeer(0, name, kServiceType, bjIPV4, timeoutMs, record, "local", stop);
    addresses = record.Addresses;
    port = record.Port;
    // Success means at least one address was found. The port is copied even when the resolve found
    // nothing.
    return !addresses.empty();
  }

private:
  // Every session's registration is served by this one thread.
  std::mutex fLock;
  // Null until the first CreateRegistration.
  std::shared_ptr<tBJRegistrar> fRegistrar;
};

} // namespace

// Each call builds a new object, and with it a separate shared registrar.
std::shared_ptr<IDnsSd> SystemDnsSd() {
  return std::make_shared<tSystemDnsSd>();
}

} // namespace orvanet
