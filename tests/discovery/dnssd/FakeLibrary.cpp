// A stand-in for libdns_sd.so.1 to test loading: every operation of the
// published API as a stub. Built in variants: FAKE_OMIT_GETITEM leaves out
// TXTRecordGetItemAtIndex, FAKE_OMIT_GETPROPERTY leaves out
// DNSServiceGetProperty (as Avahi's library does), FAKE_NO_DAEMON answers as
// a library whose daemon is not running.

#include "discovery/DnsSdApi.h"

using namespace orvanet;

namespace {
#ifdef FAKE_NO_DAEMON
// In the no-daemon build, register, browse, resolve, query and the property read all return this
// error, so a loader sees a library that loads but cannot reach its daemon.
constexpr DNSServiceErrorType kAnswer = kDNSServiceErr_ServiceNotRunning;
#else
// Otherwise those calls succeed; browse is the only one that also hands back a reference.
constexpr DNSServiceErrorType kAnswer = kDNSServiceErr_NoError;
#endif
// The single reference every successful browse returns; it is never allocated, so deallocating
// does nothing.
tDNSServiceObject gRef;
} // namespace

extern "C" {
// No socket is offered, so a caller has nothing to poll and no reply ever arrives.
int DNSServiceRefSockFD(DNSServiceRef) {
  return -1;
}
// Nothing is ever pending, so processing just reports success.
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef) {
  return 0;
}
void DNSServiceRefDeallocate(DNSServiceRef) {}
// Calls outside register, browse, resolve, query and the property read answer Unsupported in every
// build.
DNSServiceErrorType DNSServiceEnumerateDomains(DNSServiceRef*, DNSServiceFlags, uint32_t,
                                               DNSServiceDomainEnumReply, void*) {
  return kDNSServiceErr_Unsupported;
}
DNSServiceErrorType DNSServiceRegister(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                       const char*, const char*, const char*, uint16_t, uint16_t,
                                       const void*, DNSServiceRegisterReply, void*) {
  return kAnswer;
}
DNSServiceErrorType DNSServiceAddRecord(DNSServiceRef, DNSRecordRef*, DNSServiceFlags, uint16_t,
                                        uint16_t, const void*, uint32_t) {
  return kDNSServiceErr_Unsupported;
}
DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef, DNSRecordRef, DNSServiceFlags, uint16_t,
                                           const void*, uint32_t) {
  return kDNSServiceErr_Unsupported;
}
DNSServiceErrorType DNSServiceRemoveRecord(DNSServiceRef, DNSRecordRef, DNSServiceFlags) {
  return kDNSServiceErr_Unsupported;
}
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags, uint32_t, const char*,
                                     const char*, DNSServiceBrowseReply, void*) {
  // The out reference is written only on success; in the no-daemon build *ref is left as the
  // caller set it.
  if (kAnswer == kDNSServiceErr_NoError) *ref = &gRef;
  return kAnswer;
}
DNSServiceErrorType DNSServiceResolve(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                      const char*, const char*, DNSServiceResolveReply, void*) {
  // Resolve and query return kAnswer without writing *ref.
  return kAnswer;
}
DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef*) {
  return kDNSServiceErr_Unsupported;
}
DNSServiceErrorType DNSServiceRegisterRecord(DNSServiceRef, DNSRecordRef*, DNSServiceFlags,
                                             uint32_t, const char*, uint16_t, uint16_t, uint16_t,
                                             const void*, uint32_t, DNSServiceRegisterRecordReply,
                                             void*) {
  return kDNSServiceErr_Unsupported;
}
DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*,
                                          uint16_t, uint16_t, DNSServiceQueryRecordReply, void*) {
  return kAnswer;
}
DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags, uint32_t, const char*, uint16_t,
                                              uint16_t, uint16_t, const void*) {
  return kDNSServiceErr_Unsupported;
}
DNSServiceErrorType DNSServiceConstructFullName(char*, const char*, const char*, const char*) {
  return kDNSServiceErr_Unsupported;
}
#ifndef FAKE_OMIT_GETPROPERTY
DNSServiceErrorType DNSServiceGetProperty(const char*, void* result, uint32_t* size) {
  // In the no-daemon build the error returns before either buffer is touched.
  if (kAnswer != kDNSServiceErr_NoError) return kAnswer;
  *static_cast<uint32_t*>(result) = 3201500;
  *size = 4;
  return 0;
}
#endif
// TXT helpers do nothing and describe an empty record: length 0, no bytes, no keys, no values.
void TXTRecordCreate(TXTRecordRef*, uint16_t, void*) {}
void TXTRecordDeallocate(TXTRecordRef*) {}
DNSServiceErrorType TXTRecordSetValue(TXTRecordRef*, const char*, uint8_t, const void*) {
  return 0;
}
DNSServiceErrorType TXTRecordRemoveValue(TXTRecordRef*, const char*) {
  return 0;
}
uint16_t TXTRecordGetLength(const TXTRecordRef*) {
  return 0;
}
const void* TXTRecordGetBytesPtr(const TXTRecordRef*) {
  return nullptr;
}
int TXTRecordContainsKey(uint16_t, const void*, const char*) {
  return 0;
}
const void* TXTRecordGetValuePtr(uint16_t, const void*, const char*, uint8_t*) {
  return nullptr;
}
uint16_t TXTRecordGetCount(uint16_t, const void*) {
  return 0;
}
#ifndef FAKE_OMIT_GETITEM
DNSServiceErrorType TXTRecordGetItemAtIndex(uint16_t, const void*, uint16_t, uint16_t, char*,
                                            uint8_t*, const void**) {
  // Every index lookup fails with Invalid, consistent with TXTRecordGetCount reporting no items.
  return kDNSServiceErr_Invalid;
}
#endif
}
