#pragma once
// One service found by a directory (tBJEnum) and its resolution into host,
// port, TXT text and addresses. The directory's one thread runs every
// resolution: a service owns at most the references of its current step (the
// resolve, then the address queries) and none once it is resolved, so what
// the link announces costs no thread and no socket per entry.

#include "discovery/DnsSd.h"
#include "discovery/DnsSdServe.h"
#include "discovery/HostRecord.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvanet {

class tBJEnum;

class tBJService {
public:
  using tClock = std::chrono::steady_clock;

  tBJService(tBJEnum& parent, std::string name, std::string service, std::string domain,
             uint32_t interfaceIndex, bjAddressType addressType);
  // Releases the references still open (on the directory's thread, or once it ended).
  ~tBJService();
  tBJService(const tBJService&) = delete;
  tBJService& operator=(const tBJService&) = delete;

  // Fields below fHostRecord are fixed; fHostRecord is guarded by the
  // parent's lock.
  tHostRecord fHostRecord;
  const std::string fName;         // as the back end gave it: resolved by it
  const std::string fFriendlyName; // cut and cleaned: what the owner sees and logs
  const std::string fService;
  const std::string fDomain;
  const uint32_t fInterface;
  const bjAddressType fAddressType;

private:
  friend class tBJEnum;

  enum class tStep { Waiting, Resolving, Querying, Done };

  // All of these run on the directory's thread.
  // Opens the resolve; false when it could not start (the attempt counts as failed).
  bool Begin(tClock::time_point now);
  // The open references of the current step.
  std::vector<DNSServiceRef> Refs() const;
  // Moves on when the step is complete or its time is up; true while a step is open.
  bool Advance(tClock::time_point now);
  // A step failed: waits for another attempt, or gives up after the last.
  void Fail(tClock::time_point now);
  bool Active() const { return fStep == tStep::Resolving || fStep == tStep::Querying; }
  bool Due(tClock::time_point now) const { return fStep == tStep::Waiting && fRetryAt <= now; }
  // When Advance has something to do at the latest.
  tClock::time_point Deadline() const;

  void OnResolved(DNSServiceErrorType error, const char* host, uint16_t port, uint16_t txtLen,
                  const unsigned char* txt);
  void OnAddress(DNSServiceErrorType error, uint16_t rrtype, uint16_t rdlen, const void* rdata);

  static void ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                           const char*, const char*, uint16_t, uint16_t, const unsigned char*,
                           void*);
  static void AddressReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                           const char*, uint16_t, uint16_t, uint16_t, const void*, uint32_t, void*);

  tBJEnum& fParent;
  tStep fStep = tStep::Waiting;
  int fAttempts = 0;
  bool fResolved = false;
  bool fResolveFailed = false;
  tClock::time_point fRetryAt{};
  tClock::time_point fStepEnd{};
  tClock::time_point fLastAddress{};
  uint64_t fSeen = 0; // when last heard of, in the directory's order of events
  std::unique_ptr<tServiceRef> fResolve, fV4, fV6;
};

} // namespace orvanet
