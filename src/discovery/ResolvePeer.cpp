/*
 * Resolves a DNS-SD instance in two phases through the back end's operations. First, a resolve
 * whose callback writes the host, port, TXT text and interface straight into the caller's record.
 * Then A and/or AAAA record queries for that host, whose callback adds an address. Both callbacks
 * reach the shared tPeerResolve through the context pointer, and ServeReferences serves each phase
 * until its condition on that state turns false, the timeout passes or the stop signal ends it.
 */
#include "discovery/ResolvePeer.h"

#include "common/CrashReport.h"
#include "discovery/DnsSdServe.h"

#include <arpa/inet.h>

namespace orvanet {
namespace {

// Shared with the callbacks; `record` is the caller's hostRecord itself, so nothing is copied
// back.
struct tPeerResolve {
  tHostRecord& record;
  bool resolved = false;
  bool gotAddress = false;
};

extern "C" void PeerResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t iface,
                                 DNSServiceErrorType error, const char*, const char* host,
                                 uint16_t port, uint16_t txtLen, const unsigned char* txt,
                                 void* context) {
  // The callbacks are called through the C interface, so no exception may leave them.
  try {
    auto* r = static_cast<tPeerResolve*>(context);
    // Set before the error check so a failed resolve also ends the wait; the host then stays as it
    // was.
    r->resolved = true;
    if (error != kDNSServiceErr_NoError) return;
    r->record.Host = WithoutFinalDot(host);
    // The port arrives in network byte order.
    r->record.Port = ntohs(port);
    r->record.Text = TxtText(txt, txtLen);
    r->record.InterfaceIndex = iface;
  } catch (...) {
    ReportCaughtException("ResolvePeer resolve reply");
  }
}

extern "C" void PeerAddressReply(DNSServiceRef, DNSServiceFlags, uint32_t,
                                 DNSServiceErrorType error, const char*, uint16_t rrtype, uint16_t,
                                 uint16_t rdlen, const void* rdata, uint32_t, void* context) {
  try {
    auto* r = static_cast<tPeerResolve*>(context);
    // Only the first address that AddAddress accepts counts; later replies leave the record alone.
    if (error == kDNSServiceErr_NoError && !r->gotAddress &&
        r->record.AddAddress(AddressText(rrtype, rdata, rdlen)))
      r->gotAddress = true;
  } catch (...) {
    ReportCaughtException("ResolvePeer address reply");
  }
}

} // namespace

bool ResolvePeer(uint32_t interfaceIndex, const std::string& name, const std::string& service,
                 bjAddressType addrType, uint32_t timeoutMs, tHostRecord& hostRecord,
                 const std::string& domain, const tServeStop* stop,
                 std::shared_ptr<const tDnsSdBackEnd> backEnd) {
  hostRecord.Addresses.clear();
  hostRecord.haveV4 = hostRecord.haveV6 = false;
  if (!backEnd) return false;
  const auto& ops = backEnd->Ops();
  tServeStop ownStop;
  // Without a caller's stop, the waits use a local one that nothing else can reach.
  const tServeStop& halt = stop ? *stop : ownStop;
  tPeerResolve state{hostRecord};
  // Resolving, unlike browsing, needs the domain itself (Avahi's library
  // takes no null domain here).
  const std::string where = domain.empty() ? "local" : domain;
  {
    // The scope releases the resolve reference before the address queries begin.
    tServiceRef ref(backEnd);
    if (ops.DNSServiceResolve(ref.Out(), 0, interfaceIndex, name.c_str(), service.c_str(),
                              where.c_str(), PeerResolveReply, &state) != kDNSServiceErr_NoError)
      return false;
    ServeReferences(
        *backEnd, ref.Get(), nullptr, halt, [&] { return !state.resolved; }, timeoutMs);
  }
  if (hostRecord.Host.empty()) return false;
  tServiceRef v6(backEnd), v4(backEnd);
  // bjIPV4 skips the AAAA query and bjIPV6 skips the A query; any other value asks both, on the
  // interface the resolve reply named.
  if (addrType != bjIPV4 &&
      ops.DNSServiceQueryRecord(v6.Out(), 0, hostRecord.InterfaceIndex, hostRecord.Host.c_str(),
                                kDNSServiceType_AAAA, kDNSServiceClass_IN, PeerAddressReply,
                                &state) != kDNSServiceErr_NoError)
    return false;
  if (addrType != bjIPV6 &&
      ops.DNSServiceQueryRecord(v4.Out(), 0, hostRecord.InterfaceIndex, hostRecord.Host.c_str(),
                                kDNSServiceType_A, kDNSServiceClass_IN, PeerAddressReply,
                                &state) != kDNSServiceErr_NoError)
    return false;
  // The wait ends as soon as the first address is taken.
  ServeReferences(
      *backEnd, v6.Get(), v4.Get(), halt, [&] { return !state.gotAddress; }, timeoutMs);
  return state.gotAddress;
}

} // namespace orvanet
