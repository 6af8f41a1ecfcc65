#pragma once
// One service found by a directory (tBJEnum): its resolution into host, port
// and TXT text, then the continuing A/AAAA queries of that host, on its own
// thread ("bjEnum::tServiceResolveThread") until the entry is destroyed.

#include "discovery/DnsSd.h"
#include "discovery/DnsSdServe.h"
#include "discovery/HostRecord.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace orvanet {

class tBJEnum;

class tBJService {
public:
  tBJService(tBJEnum& parent, std::string name, std::string service, std::string domain,
             uint32_t interfaceIndex, bjAddressType addressType);
  // Stops and waits for the resolve thread.
  ~tBJService();
  tBJService(const tBJService&) = delete;
  tBJService& operator=(const tBJService&) = delete;

  // Starts the resolve thread.
  void Start();

  // Fields below fHostRecord are fixed; fHostRecord is guarded by the
  // parent's lock.
  tHostRecord fHostRecord;
  const std::string fName;
  const std::string fService;
  const std::string fDomain;
  const uint32_t fInterface;
  const bjAddressType fAddressType;

private:
  void Resolve();
  void OnResolved(DNSServiceErrorType error, const char* host, uint16_t port, uint16_t txtLen,
                  const unsigned char* txt);
  void OnAddress(DNSServiceErrorType error, uint16_t rrtype, uint16_t rdlen, const void* rdata);

  static void ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                           const char*, const char*, uint16_t, uint16_t, const unsigned char*,
                           void*);
  static void AddressReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                           const char*, uint16_t, uint16_t, uint16_t, const void*, uint32_t, void*);

  tBJEnum& fParent;
  tServeStop fStop;
  bool fResolved = false;
  std::thread fThread;
};

} // namespace orvanet
