#pragma once
// The directory of DNS-SD services of one type: browses on its own thread
// ("bjEnum::tServiceEnumThread"), keeps one tBJService per instance name and
// interface, and tells its owner about services that can be reached (a new
// address of the wanted family) and services that left.
//
// Callbacks come on the directory's and the services' threads, never with the
// lock held. No callback runs after the destructor returns; a callback must not
// destroy the directory that calls it.

#include "discovery/BJService.h"
#include "discovery/DnsSd.h"
#include "discovery/DnsSdServe.h"
#include "discovery/HostRecord.h"
#include "platform/MessageLoop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvanet {

// A directory entry as GetEntry reports it.
struct tBJEntry {
  std::string Name; // empty when the entry has no address of the wanted family
  std::string Host;
  uint16_t Port = 0;
  std::vector<std::string> Addresses;
  std::string Text;
  uint32_t InterfaceIndex = 0;
};

class tBJEnum {
public:
  using tAddCallback =
      std::function<void(tBJEnum& sender, uint32_t interfaceIndex, uint16_t port,
                         const std::vector<std::string>& addresses, const std::string& host,
                         const std::string& friendlyName)>;
  using tRemoveCallback = std::function<void(tBJEnum& sender, uint32_t interfaceIndex,
                                             const std::string& friendlyName)>;

  // Starts browsing at once (empty domain: the default domain).
  tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
          bjAddressType addrType, std::string service, std::string domain,
          std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd());
  // The same, telling changes by posting `notify` to `loop` (which must
  // outlive the directory) instead of callbacks.
  tBJEnum(uint32_t iface, TMessageLoop& loop, TMessageLoop::Task notify, bjAddressType addrType,
          std::string service, std::string domain,
          std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd());
  // Both ways at once (loop may be null).
  tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
          TMessageLoop* loop, TMessageLoop::Task notify, bjAddressType addrType,
          std::string service, std::string domain,
          std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd());
  // Stops browsing, then destroys every entry.
  ~tBJEnum();
  tBJEnum(const tBJEnum&) = delete;
  tBJEnum& operator=(const tBJEnum&) = delete;

  // Number of entries; the lock stays held until UnlockEntries.
  int LockEntries();
  // With the lock held: entry `index` (Name empty when it has no address of
  // the wanted family, or index is out of range).
  tBJEntry GetEntry(int index) const;
  // Clears Changed and releases the lock.
  void UnlockEntries();
  bool Changed() const;
  // False once the browse could not start or has ended (the directory is
  // stopping, or the back end failed).
  bool Running() const { return fRunning.load(); }

  const std::shared_ptr<const tDnsSdBackEnd>& BackEnd() const { return fBackEnd; }
  bjAddressType AddressType() const { return fAddressType; }

private:
  friend class tBJService;

  void Start();
  void Browse();
  void OnBrowse(DNSServiceFlags flags, uint32_t iface, DNSServiceErrorType error, const char* name,
                const char* type, const char* domain);
  // Tells the owner that a service gained an address (when it has one of the
  // wanted family). Called without the lock.
  void PushAdded(uint32_t iface, uint16_t port, const std::vector<std::string>& addresses,
                 const std::string& host, const std::string& name);
  void Notify();
  static void BrowseReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                          const char*, const char*, const char*, void*);

  const std::shared_ptr<const tDnsSdBackEnd> fBackEnd;
  const std::string fDomain;
  const std::string fService;
  const uint32_t fInterface;
  const bjAddressType fAddressType;
  const tAddCallback fAddCallback;
  const tRemoveCallback fRemoveCallback;
  TMessageLoop* const fLoop;
  const TMessageLoop::Task fMessage;

  mutable std::mutex fCritical;
  std::vector<std::unique_ptr<tBJService>> fServices;
  bool fChanged = false;

  std::atomic<bool> fRunning{true};
  tServeStop fStop;
  std::thread fThread;
};

} // namespace orvanet
