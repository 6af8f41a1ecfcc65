#include "discovery/BJService.h"

#include "common/CrashReport.h"
#include "common/Diag.h"
#include "discovery/BJEnum.h"

#include <arpa/inet.h>

namespace orvanet {

tBJService::tBJService(tBJEnum& parent, std::string name, std::string service, std::string domain,
                       uint32_t interfaceIndex, bjAddressType addressType)
    : fName(std::move(name)), fService(std::move(service)), fDomain(std::move(domain)),
      fInterface(interfaceIndex), fAddressType(addressType), fParent(parent) {}

tBJService::~tBJService() {
  fStop.Stop();
  if (fThread.joinable()) fThread.join();
}

void tBJService::Start() {
  fThread = std::thread([this] { Resolve(); });
}

void tBJService::Resolve() {
  NameThisThread("bjEnum::tServiceResolveThread");
  try {
    {
      std::lock_guard<std::mutex> lock(fParent.fCritical);
      fHostRecord.Addresses.clear();
      fHostRecord.haveV4 = fHostRecord.haveV6 = false;
    }
    const auto& backEnd = fParent.BackEnd();
    if (!backEnd) return;
    const auto& ops = backEnd->Ops();
    {
      tServiceRef ref(backEnd);
      if (ops.DNSServiceResolve(ref.Out(), 0, fInterface, fName.c_str(), fService.c_str(),
                                fDomain.empty() ? nullptr : fDomain.c_str(), ResolveReply,
                                this) != kDNSServiceErr_NoError) {
        DebugOutput("could not resolve: " + fName);
        return;
      }
      ServeReferences(*backEnd, ref.Get(), nullptr, fStop, [this] { return !fResolved; });
    }
    std::string host;
    {
      std::lock_guard<std::mutex> lock(fParent.fCritical);
      host = fHostRecord.Host;
    }
    if (host.empty()) {
      if (!fStop.Stopped()) DebugOutput("could not resolve: " + fName);
      return;
    }
    // Both queries stay open while the entry lives, so that address changes
    // keep arriving.
    tServiceRef v6(backEnd), v4(backEnd);
    if (fAddressType != bjIPV4 &&
        ops.DNSServiceQueryRecord(v6.Out(), 0, fInterface, host.c_str(), kDNSServiceType_AAAA,
                                  kDNSServiceClass_IN, AddressReply,
                                  this) != kDNSServiceErr_NoError)
      return;
    if (fAddressType != bjIPV6 &&
        ops.DNSServiceQueryRecord(v4.Out(), 0, fInterface, host.c_str(), kDNSServiceType_A,
                                  kDNSServiceClass_IN, AddressReply,
                                  this) != kDNSServiceErr_NoError)
      return;
    ServeReferences(*backEnd, v6.Get(), v4.Get(), fStop, nullptr);
  } catch (...) {
    ReportCaughtException("bjEnum::tServiceResolveThread");
  }
}

void tBJService::OnResolved(DNSServiceErrorType error, const char* host, uint16_t port,
                            uint16_t txtLen, const unsigned char* txt) {
  fResolved = true;
  if (error != kDNSServiceErr_NoError) return;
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
  bool push = false;
  tHostRecord record;
  {
    std::lock_guard<std::mutex> lock(fParent.fCritical);
    if (!fHostRecord.AddAddress(address)) return;
    fParent.fChanged = true;
    push = fHostRecord.HasWanted(fParent.AddressType());
    record = fHostRecord;
  }
  if (push)
    fParent.PushAdded(record.InterfaceIndex, record.Port, record.Addresses, record.Host, fName);
}

void tBJService::ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                              const char*, const char* host, uint16_t port, uint16_t txtLen,
                              const unsigned char* txt, void* context) {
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
