#pragma once
// The directory of DNS-SD services of one type: browses on its own thread
// ("bjEnum::tServiceEnumThread"), keeps one tBJService per instance name and
// interface, and tells its owner about services that can be reached (a new
// address of the wanted family) and services that left.
//
// Whatever the link announces, the directory costs one thread: the same thread
// resolves the services, a few at a time (BJENUM_RESOLVING), and holds no
// reference for a service once it is resolved. It keeps at most `limit`
// entries: a new one pushes out the entry heard of least recently, those
// without an address first. Addresses off the local link are not taken.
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

// Entries a directory keeps at most, and services it resolves at the same time.
inline constexpr size_t BJENUM_LIMIT = 1024;
inline constexpr size_t BJENUM_RESOLVING = 4;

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
  // Whether an address (as AddressText writes it) may be taken; the default
  // takes addresses on the local link only.
  using tAddressCheck = std::function<bool(const std::string& address)>;

  // Starts browsing at once (empty domain: the default domain).
  tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
          bjAddressType addrType, std::string service, std::string domain,
          std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd(),
          size_t limit = BJENUM_LIMIT, tAddressCheck addressCheck = nullptr);
  // The same, telling changes by posting `notify` to `loop` (which must
  // outlive the directory) instead of callbacks.
  tBJEnum(uint32_t iface, TMessageLoop& loop, TMessageLoop::Task notify, bjAddressType addrType,
          std::string service, std::string domain,
          std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd());
  // Both ways at once (loop may be null).
  tBJEnum(uint32_t iface, tRemoveCallback removeCallback, tAddCallback addCallback,
          TMessageLoop* loop, TMessageLoop::Task notify, bjAddressType addrType,
          std::string service, std::string domain,
          std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd(),
          size_t limit = BJENUM_LIMIT, tAddressCheck addressCheck = nullptr);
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
  // Serves the browse and every resolution until stopped; false when the browse failed.
  bool Serve(DNSServiceRef browse);
  // Starts waiting resolutions while fewer than BJENUM_RESOLVING run.
  void StartResolving(tBJService::tClock::time_point now);
  // Makes room for one more entry (lock held); the entry pushed out, if any.
  std::unique_ptr<tBJService> Evict();
  // Whether an address of the service `name` may be taken (directory thread only).
  bool OnLink(const std::string& address, const std::string& name);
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
  const size_t fLimit;
  const tAddressCheck fAddressCheck;

  mutable std::mutex fCritical;
  std::vector<std::unique_ptr<tBJService>> fServices;
  bool fChanged = false;
  uint64_t fEvents = 0;   // counts what the directory heard; tBJService::fSeen
  bool fToldFull = false; // the diagnostic about a full directory went out
  bool fToldOffLink = false;

  std::atomic<bool> fRunning{true};
  tServeStop fStop;
  std::thread fThread;
};

} // namespace orvanet
