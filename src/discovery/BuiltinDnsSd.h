#pragma once
// The built-in responder's implementations of the DNS-SD operations, with the
// signatures of the published API, for the binding table to point at when no
// DNS-SD library is used. Every reference is a client of the process's one
// responder (one socket on 5353, one engine, one thread; IPv4 only). Interface
// indexes, TXT arguments and the class of a record query are ignored.
//
// Replies come only from DNSServiceProcessResult, on the thread that calls it;
// DNSServiceRefSockFD becomes readable when it has something to do. A reply
// callback may call DNSServiceRefDeallocate on its own reference.

#include "discovery/DnsSdApi.h"

namespace orvanet::builtin {

// Version reported as "DaemonVersion".
inline constexpr uint32_t BUILTIN_DAEMON_VERSION = 99999999;

dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef);
void DNSServiceRefDeallocate(DNSServiceRef sdRef);
// A connection that references made with kDNSServiceFlagsShareConnection (and
// the connection in *sdRef) share: their replies come from its
// DNSServiceProcessResult, and they cost no file of their own. Each is
// deallocated on its own, before the connection.
DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef* sdRef);

// Host defaults to the local host name, domain to "local.". Flag 0x8
// (kDNSServiceFlagsNoAutoRename) reports a name conflict instead of trying
// "Name (1)" to "Name (20)".
DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, const char* name,
                                       const char* regtype, const char* domain, const char* host,
                                       uint16_t port, uint16_t txtLen, const void* txtRecord,
                                       DNSServiceRegisterReply callBack, void* context);
DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char* regtype,
                                     const char* domain, DNSServiceBrowseReply callBack,
                                     void* context);
DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char* name,
                                      const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context);
DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char* fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void* context);
DNSServiceErrorType DNSServiceGetProperty(const char* property, void* result, uint32_t* size);

} // namespace orvanet::builtin
