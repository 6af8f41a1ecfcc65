/*
 * Gives both DNS-SD back ends one set of C declarations, so a loaded library and the built-in
 * responder can fill the same table of function pointers. An operation such as browse, resolve or
 * register writes a new DNSServiceRef through its first argument. The caller then waits on the
 * descriptor from the socket-descriptor operation and calls the process-result operation, which
 * runs the reply callback given to the operation with the context pointer given with it. The
 * deallocate operation ends the operation and frees the handle. TXT records are built in a
 * caller-owned TXTRecordRef and read back from raw length-and-pointer pairs by the lookup
 * operations.
 */
#pragma once
// The DNS-SD C API as the binding uses it: opaque references, flags, error
// codes, constants, reply callbacks and the types of the operations held by
// the binding table. The layout matches the published API, so the pointers
// looked up with dlsym in the system's libdns_sd.so.1 (Avahi's compatibility
// build or mDNSResponder's) can be called through these types, and the
// built-in responder implements the same signatures.
//
// Calling convention: plain C (the API's DNSSD_API is empty on Linux).

#include <cstdint>

// Only declared, because it appears solely as a pointer in the address-info reply, so this header
// needs no socket header.
struct sockaddr;

namespace orvanet {

// Opaque handle of one operation. The library's handles are never looked
// into; the built-in responder derives its reference objects from
// tDNSServiceObject and turns the handle back with static_cast.
struct tDNSServiceObject {
  // The virtual destructor lets a reference object of the built-in responder be destroyed through
  // a DNSServiceRef. A handle from the loaded library is a different object behind the same
  // pointer type and goes back only through that library's deallocate operation.
  virtual ~tDNSServiceObject() = default;
};
// Never defined here: record references are only stored and handed back to the operations that
// take a DNSRecordRef.
struct tDNSRecordObject;

using DNSServiceRef = tDNSServiceObject*;
using DNSRecordRef = tDNSRecordObject*;
using DNSServiceFlags = uint32_t;
using DNSServiceErrorType = int32_t;
using DNSServiceProtocol = uint32_t;
using dnssd_sock_t = int;

// TXT record builder state: 16 opaque bytes, pointer aligned.
union TXTRecordRef {
  // The create operation keeps its state in these bytes, so the union must outlive every set,
  // length and bytes call made on it and must be passed to the deallocate operation at the end.
  uint8_t PrivateData[16];
  // Gives the union a pointer's alignment, 8 bytes on 64-bit Linux, without changing its 16-byte
  // size.
  char* ForceNaturalAlignment;
};

// Flags.
inline constexpr DNSServiceFlags kDNSServiceFlagsMoreComing = 0x1;
// Set in a reply when further replies are already waiting, so a caller can hold back work until a
// reply arrives without it.
inline constexpr DNSServiceFlags kDNSServiceFlagsAdd = 0x2;
// In a browse, domain or query reply, Add means the item appeared; a reply without it means the
// item went away.
inline constexpr DNSServiceFlags kDNSServiceFlagsDefault = 0x4;
// For registration: report a name conflict instead of choosing a new name.
inline constexpr DNSServiceFlags kDNSServiceFlagsNoAutoRename = 0x8;
inline constexpr DNSServiceFlags kDNSServiceFlagsShared = 0x10;
// Shared and Unique choose, for a record registered on a connection, whether other hosts may hold
// the same name and type.
inline constexpr DNSServiceFlags kDNSServiceFlagsUnique = 0x20;
// These two pick which list of domains domain enumeration returns.
inline constexpr DNSServiceFlags kDNSServiceFlagsBrowseDomains = 0x40;
inline constexpr DNSServiceFlags kDNSServiceFlagsRegistrationDomains = 0x80;
inline constexpr DNSServiceFlags kDNSServiceFlagsLongLivedQuery = 0x100;
inline constexpr DNSServiceFlags kDNSServiceFlagsAllowRemoteQuery = 0x200;
// Sends a query over multicast even for a name outside the local domain.
inline constexpr DNSServiceFlags kDNSServiceFlagsForceMulticast = 0x400;
// Lets several operations share the socket of one reference made by the create-connection
// operation; the bits from 0x800 to 0x2000 have no name here.
inline constexpr DNSServiceFlags kDNSServiceFlagsShareConnection = 0x4000;

// Error codes.
inline constexpr DNSServiceErrorType kDNSServiceErr_NoError = 0;
// The codes count down by one from -65537, so each fits an int32_t and none can be taken for 0,
// success; -65546 has no name in this list.
inline constexpr DNSServiceErrorType kDNSServiceErr_Unknown = -65537;
inline constexpr DNSServiceErrorType kDNSServiceErr_NoSuchName = -65538;
inline constexpr DNSServiceErrorType kDNSServiceErr_NoMemory = -65539;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadParam = -65540;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadReference = -65541;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadState = -65542;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadFlags = -65543;
inline constexpr DNSServiceErrorType kDNSServiceErr_Unsupported = -65544;
inline constexpr DNSServiceErrorType kDNSServiceErr_NotInitialized = -65545;
inline constexpr DNSServiceErrorType kDNSServiceErr_AlreadyRegistered = -65547;
inline constexpr DNSServiceErrorType kDNSServiceErr_NameConflict = -65548;
inline constexpr DNSServiceErrorType kDNSServiceErr_Invalid = -65549;
inline constexpr DNSServiceErrorType kDNSServiceErr_Firewall = -65550;
inline constexpr DNSServiceErrorType kDNSServiceErr_Incompatible = -65551;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadInterfaceIndex = -65552;
inline constexpr DNSServiceErrorType kDNSServiceErr_Refused = -65553;
inline constexpr DNSServiceErrorType kDNSServiceErr_NoSuchRecord = -65554;
inline constexpr DNSServiceErrorType kDNSServiceErr_NoAuth = -65555;
inline constexpr DNSServiceErrorType kDNSServiceErr_NoSuchKey = -65556;
inline constexpr DNSServiceErrorType kDNSServiceErr_NATTraversal = -65557;
inline constexpr DNSServiceErrorType kDNSServiceErr_DoubleNAT = -65558;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadTime = -65559;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadSig = -65560;
inline constexpr DNSServiceErrorType kDNSServiceErr_BadKey = -65561;
inline constexpr DNSServiceErrorType kDNSServiceErr_Transient = -65562;
// Returned when the library finds no daemon to talk to.
inline constexpr DNSServiceErrorType kDNSServiceErr_ServiceNotRunning = -65563;
inline constexpr DNSServiceErrorType kDNSServiceErr_NATPortMappingUnsupported = -65564;
inline constexpr DNSServiceErrorType kDNSServiceErr_NATPortMappingDisabled = -65565;
inline constexpr DNSServiceErrorType kDNSServiceErr_NoRouter = -65566;
inline constexpr DNSServiceErrorType kDNSServiceErr_PollingMode = -65567;
inline constexpr DNSServiceErrorType kDNSServiceErr_Timeout = -65568;

// Interface indexes with a special meaning.
inline constexpr uint32_t kDNSServiceInterfaceIndexAny = 0;
// These sit at the top of the 32-bit range, one below another, so they cannot clash with a kernel
// interface index, which counts up from 1; Any (0) means every interface.
inline constexpr uint32_t kDNSServiceInterfaceIndexLocalOnly = 0xFFFFFFFFu;
inline constexpr uint32_t kDNSServiceInterfaceIndexUnicast = 0xFFFFFFFEu;
inline constexpr uint32_t kDNSServiceInterfaceIndexP2P = 0xFFFFFFFDu;

// Address families and transports.
inline constexpr DNSServiceProtocol kDNSServiceProtocol_IPv4 = 0x01;
// Bits, so a request for both families passes 0x03; the transport bits start at 0x10, apart from
// the family bits.
inline constexpr DNSServiceProtocol kDNSServiceProtocol_IPv6 = 0x02;
inline constexpr DNSServiceProtocol kDNSServiceProtocol_UDP = 0x10;
inline constexpr DNSServiceProtocol kDNSServiceProtocol_TCP = 0x20;

// Record classes and types used here.
inline constexpr uint16_t kDNSServiceClass_IN = 1;
// The DNS class and type numbers as sent on the wire, so rrtype values in replies compare with
// them directly; ANY (255) belongs in questions only.
inline constexpr uint16_t kDNSServiceType_A = 1;
inline constexpr uint16_t kDNSServiceType_NS = 2;
inline constexpr uint16_t kDNSServiceType_CNAME = 5;
inline constexpr uint16_t kDNSServiceType_PTR = 12;
inline constexpr uint16_t kDNSServiceType_TXT = 16;
inline constexpr uint16_t kDNSServiceType_AAAA = 28;
inline constexpr uint16_t kDNSServiceType_SRV = 33;
inline constexpr uint16_t kDNSServiceType_ANY = 255;

// Buffer sizes of the API.
inline constexpr unsigned kDNSServiceMaxServiceName = 64;
// A service instance name holds at most 63 bytes plus its terminating zero; the
// construct-full-name operation writes a full name, escapes included, into a buffer of the second
// size.
inline constexpr unsigned kDNSServiceMaxDomainName = 1009;

// Property names for DNSServiceGetProperty.
inline constexpr const char* kDNSServiceProperty_DaemonVersion = "DaemonVersion";

extern "C" {

// Reply callbacks. Ports are in network order; names are UTF-8.
using DNSServiceDomainEnumReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                           uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                           const char* replyDomain, void* context);

using DNSServiceRegisterReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                         DNSServiceErrorType errorCode, const char* name,
                                         const char* regtype, const char* domain, void* context);

using DNSServiceBrowseReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                       uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                       const char* serviceName, const char* regtype,
                                       const char* replyDomain, void* context);

using DNSServiceResolveReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                        uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                        const char* fullname, const char* hosttarget, uint16_t port,
                                        uint16_t txtLen, const unsigned char* txtRecord,
                                        void* context);

using DNSServiceRegisterRecordReply = void (*)(DNSServiceRef sdRef, DNSRecordRef RecordRef,
                                               DNSServiceFlags flags, DNSServiceErrorType errorCode,
                                               void* context);

using DNSServiceQueryRecordReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                            uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                            const char* fullname, uint16_t rrtype, uint16_t rrclass,
                                            uint16_t rdlen, const void* rdata, uint32_t ttl,
                                            void* context);

using DNSServiceGetAddrInfoReply = void (*)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                            uint32_t interfaceIndex, DNSServiceErrorType errorCode,
                                            const char* hostname, const struct sockaddr* address,
                                            uint32_t ttl, void* context);

// The operations, one type per slot of the binding table, in table order.
using tDNSServiceRefSockFD = dnssd_sock_t (*)(DNSServiceRef sdRef);
using tDNSServiceProcessResult = DNSServiceErrorType (*)(DNSServiceRef sdRef);
using tDNSServiceRefDeallocate = void (*)(DNSServiceRef sdRef);
using tDNSServiceEnumerateDomains = DNSServiceErrorType (*)(DNSServiceRef* sdRef,
                                                            DNSServiceFlags flags,
                                                            uint32_t interfaceIndex,
                                                            DNSServiceDomainEnumReply callBack,
                                                            void* context);
using tDNSServiceRegister = DNSServiceErrorType (*)(
    DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char* name,
    const char* regtype, const char* domain, const char* host, uint16_t port, uint16_t txtLen,
    const void* txtRecord, DNSServiceRegisterReply callBack, void* context);
using tDNSServiceAddRecord = DNSServiceErrorType (*)(DNSServiceRef sdRef, DNSRecordRef* RecordRef,
                                                     DNSServiceFlags flags, uint16_t rrtype,
                                                     uint16_t rdlen, const void* rdata,
                                                     uint32_t ttl);
using tDNSServiceUpdateRecord = DNSServiceErrorType (*)(DNSServiceRef sdRef, DNSRecordRef RecordRef,
                                                        DNSServiceFlags flags, uint16_t rdlen,
                                                        const void* rdata, uint32_t ttl);
using tDNSServiceRemoveRecord = DNSServiceErrorType (*)(DNSServiceRef sdRef, DNSRecordRef RecordRef,
                                                        DNSServiceFlags flags);
using tDNSServiceBrowse = DNSServiceErrorType (*)(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                  uint32_t interfaceIndex, const char* regtype,
                                                  const char* domain,
                                                  DNSServiceBrowseReply callBack, void* context);
using tDNSServiceResolve = DNSServiceErrorType (*)(DNSServiceRef* sdRef, DNSServiceFlags flags,
                                                   uint32_t interfaceIndex, const char* name,
                                                   const char* regtype, const char* domain,
                                                   DNSServiceResolveReply callBack, void* context);
using tDNSServiceCreateConnection = DNSServiceErrorType (*)(DNSServiceRef* sdRef);
using tDNSServiceRegisterRecord = DNSServiceErrorType (*)(
    DNSServiceRef sdRef, DNSRecordRef* RecordRef, DNSServiceFlags flags, uint32_t interfaceIndex,
    const char* fullname, uint16_t rrtype, uint16_t rrclass, uint16_t rdlen, const void* rdata,
    uint32_t ttl, DNSServiceRegisterRecordReply callBack, void* context);
using tDNSServiceQueryRecord = DNSServiceErrorType (*)(
    DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char* fullname,
    uint16_t rrtype, uint16_t rrclass, DNSServiceQueryRecordReply callBack, void* context);
using tDNSServiceReconfirmRecord = DNSServiceErrorType (*)(DNSServiceFlags flags,
                                                           uint32_t interfaceIndex,
                                                           const char* fullname, uint16_t rrtype,
                                                           uint16_t rrclass, uint16_t rdlen,
                                                           const void* rdata);
using tDNSServiceConstructFullName = DNSServiceErrorType (*)(char* fullName, const char* service,
                                                             const char* regtype,
                                                             const char* domain);
using tDNSServiceGetProperty = DNSServiceErrorType (*)(const char* property, void* result,
                                                       uint32_t* size);
using tTXTRecordCreate = void (*)(TXTRecordRef* txtRecord, uint16_t bufferLen, void* buffer);
using tTXTRecordDeallocate = void (*)(TXTRecordRef* txtRecord);
using tTXTRecordSetValue = DNSServiceErrorType (*)(TXTRecordRef* txtRecord, const char* key,
                                                   uint8_t valueSize, const void* value);
using tTXTRecordRemoveValue = DNSServiceErrorType (*)(TXTRecordRef* txtRecord, const char* key);
using tTXTRecordGetLength = uint16_t (*)(const TXTRecordRef* txtRecord);
using tTXTRecordGetBytesPtr = const void* (*)(const TXTRecordRef* txtRecord);
using tTXTRecordContainsKey = int (*)(uint16_t txtLen, const void* txtRecord, const char* key);
using tTXTRecordGetValuePtr = const void* (*)(uint16_t txtLen, const void* txtRecord,
                                              const char* key, uint8_t* valueLen);
using tTXTRecordGetCount = uint16_t (*)(uint16_t txtLen, const void* txtRecord);
using tTXTRecordGetItemAtIndex = DNSServiceErrorType (*)(uint16_t txtLen, const void* txtRecord,
                                                         uint16_t itemIndex, uint16_t keyBufLen,
                                                         char* key, uint8_t* valueLen,
                                                         const void** value);

} // extern "C"

} // namespace orvanet
