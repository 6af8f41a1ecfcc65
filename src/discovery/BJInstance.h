#pragma once
// The DNS-SD registration of one session: registers on a registrar's thread
// ("bjEnum::tServiceInstanceThread"), shared by every registration given the
// same registrar, and keeps the registration while the object lives. When the
// back end reports a name conflict, before or at any time after the
// registration (a library may give up a name it cannot keep), it registers
// again under the next name, "Studio (2)", "Studio (3)" ..., as RFC 6762
// section 9 asks; from the fifteenth conflict in a row it waits five seconds
// before each new attempt.

#include "discovery/BJRegistrar.h"
#include "discovery/DnsSd.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace orvanet {

class tBJInstance {
public:
  // Nothing happens before Activate. Port in host order; names in UTF-8.
  // Without a registrar the registration has one of its own.
  tBJInstance(std::string name, uint16_t port, std::string domain, std::string service,
              uint32_t interfaceIndex,
              std::shared_ptr<const tDnsSdBackEnd> backEnd = CurrentDnsSd(),
              std::shared_ptr<tBJRegistrar> registrar = nullptr);
  ~tBJInstance();
  tBJInstance(const tBJInstance&) = delete;
  tBJInstance& operator=(const tBJInstance&) = delete;

  // Registers and waits for the outcome: 0 when registered, else the DNS-SD
  // error; kDNSServiceErr_Unknown when nothing is heard within `wait` (the
  // registration is then withdrawn).
  DNSServiceErrorType Activate(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Registers without waiting: `done` gets each outcome (0 or the DNS-SD
  // error) on the registrar's thread; never after Destroy returns.
  void Start(std::function<void(DNSServiceErrorType)> done);
  // Withdraws the registration (nothing when not active).
  void Destroy();

  // The registered name (the back end may have changed it, e.g. "Studio (1)").
  std::string Name() const;
  DNSServiceErrorType Result() const;

private:
  // These run on the registrar's thread.
  void Register();
  void Release();
  // After a conflict: the next name, after a pause when conflicts come in a burst.
  void Renew();
  static void RegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType, const char*,
                            const char*, const char*, void*);
  void Signal(DNSServiceErrorType result, const char* name);

  const std::shared_ptr<const tDnsSdBackEnd> fBackEnd;
  const std::shared_ptr<tBJRegistrar> fRegistrar;
  const std::string fDomain;
  const std::string fService;
  const uint32_t fInterfaceIndex;
  const uint16_t fPort;

  mutable std::mutex fLock;
  std::condition_variable fEvent;
  bool fSignalled = false;
  std::string fName;
  DNSServiceErrorType fResult = kDNSServiceErr_NoError;
  std::function<void(DNSServiceErrorType)> fDone; // set before the first task is posted

  // The registrar thread's own.
  DNSServiceRef fRef = nullptr;
  bool fShared = false;       // fRef is made on the registrar's connection
  std::string fBase, fTrying; // the name asked for first, and now
  int fNext = 2;              // the number of the next name
  int fConflicts = 0;         // in a row, each within ten seconds of the one before
  std::chrono::steady_clock::time_point fLastConflict{};
};

} // namespace orvanet
