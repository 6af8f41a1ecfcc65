/*
 * Takes one found service from its name to its addresses in steps, each with a time limit. Begin
 * opens a resolve, and Advance turns its answer into AAAA and/or A queries; that step ends once
 * addresses stop coming or its time runs out. The reply callbacks only record what came in: the
 * flags, fLastAddress, and fHostRecord under the parent's lock. They also push complete records to
 * the parent, while Advance acts on the rest when the directory calls it by Deadline. Fail drops
 * every open reference and either schedules another attempt with a growing wait or gives up.
 */
#include "discovery/BJService.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "common/NetworkName.h"
#include "discovery/BJEnum.h"

#include <arpa/inet.h>

namespace orvanet {

namespace {

using namespace std::chrono_literals;

// A step that hears nothing in this time has failed.
constexpr auto kStepTime = 5s;
// Addresses of a host come together; the queries end this long after the latest.
constexpr auto kAddressQuiet = 100ms;
// Attempts at resolving a service, and the wait before the next one (times the attempts made).
constexpr int kAttempts = 3;
constexpr auto kRetryAfter = 10s;

} // namespace

tBJService::tBJService(tBJEnum& parent, std::string name, std::string service, std::string domain,
                       uint32_t interfaceIndex, bjAddressType addressType)
    : fName(std::move(name)), fFriendlyName(CleanNetworkName(fName)), fService(std::move(service)),
      fDomain(std::move(domain)), fInterface(interfaceIndex), fAddressType(addressType),
      fParent(parent) {}

tBJService::~tBJService() = default;

bool tBJService::Begin(tClock::time_point now) {
  const auto& backEnd = fParent.BackEnd();
  // A new attempt starts clean; without this, a flag left by an earlier attempt would make Advance
  // act at once on the old answer.
  fResolved = fResolveFailed = false;
  fStep = tStep::Resolving;
  fStepEnd = now + kStepTime;
  // The reference exists before the call so the call can fill its slot; if the call fails, Fail
  // releases it.
  fResolve = std::make_unique<tServiceRef>(backEnd);
  if (backEnd->Ops().DNSServiceResolve(fResolve->Out(), 0, fInterface, fName.c_str(),
                                       fService.c_str(),
                                       fDomain.empty() ? nullptr : fDomain.c_str(), ResolveReply,
                                       this) != kDNSServiceErr_NoError) {
    DebugOutput("could not resolve: " + fFriendlyName);
    Fail(now);
    return false;
  }
  return true;
}

std::vector<DNSServiceRef> tBJService::Refs() const {
  std::vector<DNSServiceRef> refs;
  for (const auto* ref : {fResolve.get(), fV6.get(), fV4.get()})
    if (ref && ref->Get()) refs.push_back(ref->Get());
  return refs;
}

tBJService::tClock::time_point tBJService::Deadline() const {
  if (fStep == tStep::Waiting) return fRetryAt;
  if (fStep == tStep::Querying && fLastAddress != tClock::time_point{})
    return std::min(fStepEnd, fLastAddress + kAddressQuiet);
  // An answered or failed resolve returns the earliest time point, so the directory calls Advance
  // at once.
  if (fStep == tStep::Resolving && (fResolved || fResolveFailed)) return tClock::time_point{};
  return fStepEnd;
}

void tBJService::Fail(tClock::time_point now) {
  fResolve.reset();
  fV4.reset();
  fV6.reset();
  ++fAttempts;
  if (fAttempts < kAttempts) {
    fStep = tStep::Waiting;
    // The wait grows with each failure: 10 s after the first and 20 s after the second. The third
    // failure reaches kAttempts and ends in Done.
    fRetryAt = now + kRetryAfter * fAttempts;
  } else {
    fStep = tStep::Done; // stays in the directory without an address until seen again
  }
}

bool tBJService::Advance(tClock::time_point now) {
  if (fStep == tStep::Resolving) {
    // A reported failure fails at once; silence fails only when the step's time is up.
    if (fResolveFailed || (!fResolved && now >= fStepEnd)) {
      Fail(now);
      return false;
    }
    if (!fResolved) return true;
    // The resolve is released as soon as it has answered, so only the address queries stay open.
    fResolve.reset();
    std::string host;
    {
      // The host is copied under the parent's lock because the reply callbacks write fHostRecord
      // under it.
      std::lock_guard<std::mutex> lock(fParent.fCritical);
      host = fHostRecord.Host;
    }
    fStep = tStep::Querying;
    fStepEnd = now + kStepTime;
    // Cleared so Deadline and the quiet test wait for the step end until a first address arrives.
    fLastAddress = {};
    const auto query = [&](std::unique_ptr<tServiceRef>& ref, uint16_t type) {
      ref = std::make_unique<tServiceRef>(fParent.BackEnd());
      return fParent.BackEnd()->Ops().DNSServiceQueryRecord(ref->Out(), 0, fInterface, host.c_str(),
                                                            type, kDNSServiceClass_IN, AddressReply,
                                                            this) == kDNSServiceErr_NoError;
    };
    // bjIPV4 opens only the A query and bjIPV6 only the AAAA one; any other type opens both, AAAA
    // first. If AAAA cannot start, A is not tried.
    if ((fAddressType != bjIPV4 && !query(fV6, kDNSServiceType_AAAA)) ||
        (fAddressType != bjIPV6 && !query(fV4, kDNSServiceType_A))) {
      Fail(now);
      return false;
    }
    return true;
  }
  if (fStep == tStep::Querying) {
    const bool quiet = fLastAddress != tClock::time_point{} && now >= fLastAddress + kAddressQuiet;
    // The step stays open until addresses have been quiet for 100 ms or the step's time is up.
    if (!quiet && now < fStepEnd) return true;
    if (fLastAddress == tClock::time_point{}) {
      Fail(now);
      return false;
    }
    fV4.reset();
    fV6.reset();
    fStep = tStep::Done;
    // Success resets the count, so a later attempt gets the full number of tries.
    fAttempts = 0;
    return false;
  }
  return false;
}

void tBJService::OnResolved(DNSServiceErrorType error, const char* host, uint16_t port,
                            uint16_t txtLen, const unsigned char* txt) {
  // Later answers on the same reference are ignored.
  if (fResolved || fResolveFailed) return; // the first answer counts
  // An error or an empty host name only sets the flag; Advance then calls Fail on the directory's
  // thread.
  if (error != kDNSServiceErr_NoError || !host || !*host) {
    DebugOutput("could not resolve: " + fFriendlyName);
    fResolveFailed = true;
    return;
  }
  fResolved = true;
  std::lock_guard<std::mutex> lock(fParent.fCritical);
  fHostRecord.Host = WithoutFinalDot(host);
  fHostRecord.Port = ntohs(port);
  fHostRecord.Text = TxtText(txt, txtLen);
  fHostRecord.InterfaceIndex = fInterface;
}

void tBJService::OnAddress(DNSServiceErrorType error, uint16_t rrtype, uint16_t rdlen,
                           const void* rdata) {
  if (error != kDNSServiceErr_NoError) return;
  std::string address = AddressText(rrtype, rdata, rdlen);
  if (address.empty()) return;
  if (!fParent.OnLink(address, fFriendlyName)) return;
  // Set before the duplicate check, so a repeated address also extends the quiet period.
  fLastAddress = tClock::now();
  bool push = false;
  tHostRecord record;
  {
    std::lock_guard<std::mutex> lock(fParent.fCritical);
    // When AddAddress refuses the address, nothing is marked changed and nothing is pushed.
    if (!fHostRecord.AddAddress(address)) return;
    fParent.fChanged = true;
    fSeen = ++fParent.fEvents;
    push = fHostRecord.HasWanted(fParent.AddressType());
    // A copy is taken under the lock, so PushAdded runs outside the lock on a snapshot.
    record = fHostRecord;
  }
  if (push)
    fParent.PushAdded(record.InterfaceIndex, record.Port, record.Addresses, record.Host,
                      fFriendlyName);
}

void tBJService::ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                              const char*, const char* host, uint16_t port, uint16_t txtLen,
                              const unsigned char* txt, void* context) {
  // The exception is caught here so none passes back through the back end's C callback.
  try {
    static_cast<tBJService*>(context)->OnResolved(error, host, port, txtLen, txt);
  } catch (...) {
    ReportCaughtException("bjEnum resolve reply");
  }
}

void tBJService::AddressReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                              DNSServiceErrorType error, const char*, uint16_t rrtype, uint16_t,
                              uint16_t rdlen, const void* rdata, uint32_t, void* context) {
  try {
    auto* self = static_cast<tBJService*>(context);
    // The library tells removed addresses apart (flag Add clear); the
    // built-in responder reports every answer with flags 0.
    if (self->fParent.BackEnd()->Kind() == DNSSD_LIBRARY && !(flags & kDNSServiceFlagsAdd)) return;
    self->OnAddress(error, rrtype, rdlen, rdata);
  } catch (...) {
    ReportCaughtException("bjEnum address reply");
  }
}

} // namespace orvanet
