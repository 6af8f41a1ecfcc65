#pragma once
// The DNS-SD binding: a table of the 26 DNS-SD operations, pointed either at
// the system's DNS-SD client library (libdns_sd.so.1, loaded by name) or at
// the built-in responder, and the selection between the two.
//
// A back end is shared: every user takes CurrentDnsSd() once and keeps the
// pointer while it has references open, so releasing or switching the back end
// never unloads a library under a running operation.

#include "discovery/DnsSdApi.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvanet {

// Back ends (CurrentBackEnd) and selection types (SelectBackEnd).
inline constexpr int DNSSD_NONE = 0;
inline constexpr int DNSSD_LIBRARY = 1;
inline constexpr int DNSSD_BUILTIN = 2;

inline constexpr int DNSSD_SELECT_PREFER_LIBRARY = 1; // current, else library, else built-in
inline constexpr int DNSSD_SELECT_PREFER_BUILTIN = 2; // current, else built-in
inline constexpr int DNSSD_SELECT_LIBRARY_ONLY = 3;
inline constexpr int DNSSD_SELECT_BUILTIN_ONLY = 4;

// Name of the library; the environment variable ORVANET_DNSSD_LIBRARY may
// name another file (tests, unusual installations).
inline constexpr const char* DNSSD_LIBRARY_NAME = "libdns_sd.so.1";

// The 26 operation slots, in table order. A slot the back end does not offer
// is empty.
struct tDnsSdOperations {
  tDNSServiceRefSockFD DNSServiceRefSockFD = nullptr;
  tDNSServiceProcessResult DNSServiceProcessResult = nullptr;
  tDNSServiceRefDeallocate DNSServiceRefDeallocate = nullptr;
  tDNSServiceEnumerateDomains DNSServiceEnumerateDomains = nullptr;
  tDNSServiceRegister DNSServiceRegister = nullptr;
  tDNSServiceAddRecord DNSServiceAddRecord = nullptr;
  tDNSServiceUpdateRecord DNSServiceUpdateRecord = nullptr;
  tDNSServiceRemoveRecord DNSServiceRemoveRecord = nullptr;
  tDNSServiceBrowse DNSServiceBrowse = nullptr;
  tDNSServiceResolve DNSServiceResolve = nullptr;
  tDNSServiceCreateConnection DNSServiceCreateConnection = nullptr;
  tDNSServiceRegisterRecord DNSServiceRegisterRecord = nullptr;
  tDNSServiceQueryRecord DNSServiceQueryRecord = nullptr;
  tDNSServiceReconfirmRecord DNSServiceReconfirmRecord = nullptr;
  tDNSServiceConstructFullName DNSServiceConstructFullName = nullptr;
  tDNSServiceGetProperty DNSServiceGetProperty = nullptr;
  tTXTRecordCreate TXTRecordCreate = nullptr;
  tTXTRecordDeallocate TXTRecordDeallocate = nullptr;
  tTXTRecordSetValue TXTRecordSetValue = nullptr;
  tTXTRecordRemoveValue TXTRecordRemoveValue = nullptr;
  tTXTRecordGetLength TXTRecordGetLength = nullptr;
  tTXTRecordGetBytesPtr TXTRecordGetBytesPtr = nullptr;
  tTXTRecordContainsKey TXTRecordContainsKey = nullptr;
  tTXTRecordGetValuePtr TXTRecordGetValuePtr = nullptr;
  tTXTRecordGetCount TXTRecordGetCount = nullptr;
  tTXTRecordGetItemAtIndex TXTRecordGetItemAtIndex = nullptr;
};

// One bound back end: the table and, for the library, its handle (closed when
// the last user lets go).
class tDnsSdBackEnd {
public:
  // A back end over a table of operations; `library` is a dlopen handle
  // owned from now on, or nullptr. Tests make fake back ends this way.
  tDnsSdBackEnd(int kind, const tDnsSdOperations& ops, void* library = nullptr);
  ~tDnsSdBackEnd();
  tDnsSdBackEnd(const tDnsSdBackEnd&) = delete;
  tDnsSdBackEnd& operator=(const tDnsSdBackEnd&) = delete;

  int Kind() const { return fKind; }
  const tDnsSdOperations& Ops() const { return fOps; }
  // The daemon's version number from "DaemonVersion", 0 when the back end has
  // no DNSServiceGetProperty or it fails.
  uint32_t DaemonVersion() const;

private:
  int fKind;
  tDnsSdOperations fOps;
  void* fLibrary;
};

// The back end in use (nullptr when none).
std::shared_ptr<const tDnsSdBackEnd> CurrentDnsSd();
// DNSSD_NONE, DNSSD_LIBRARY or DNSSD_BUILTIN.
int CurrentBackEnd();
// Applies a selection type (0 counts as 1; unknown types release everything)
// and returns the back end in use afterwards.
int SelectBackEnd(int type);
// Lets go of the back end (the library is closed when its last user ends).
void ReleaseBackEnd();
// Why the last load of the library or lookup of one of its operations failed.
std::string LastLoadError();

// "a.b.c (value)" with a = value / 10000, b = value / 100 % 100, c = value %
// 100; ".c" is left out when c is 0.
std::string FormatDaemonVersion(uint32_t value);

} // namespace orvanet
