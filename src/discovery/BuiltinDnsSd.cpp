/*
 * Implements the DNS-SD entry points over the built-in responder's objects. Each function checks
 * its arguments and fills in defaults: "local." for the domain, the local host name, and final
 * dots on names. Start then builds the matching object, starts it, and hands it out as the opaque
 * DNSServiceRef. The reference functions cast that pointer back to TmDNS, and a reference made
 * with kDNSServiceFlagsShareConnection gets the connection found in *sdRef as its primary.
 */
#include "discovery/BuiltinDnsSd.h"

#include "common/Diag.h"
#include "discovery/mDNSServices.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvanet::builtin {

namespace {

bool Empty(const char* text) {
  return !text || !*text;
}

// TXT data as DNS-SD passes it: length-prefixed strings that end with the data.
// Kept within the size that RFC 6763 (6.2) recommends, so that every message
// carrying it fits one unfragmented datagram.
bool WellFormedTxt(const std::vector<uint8_t>& txt) {
  // 1300 bytes is the size limit the comment above refers to.
  constexpr size_t maxTxt = 1300;
  if (txt.size() > maxTxt) {
    DebugOutput("mDNS: TXT data of " + std::to_string(txt.size()) + " bytes refused (at most " +
                std::to_string(maxTxt) + ")");
    return false;
  }
  size_t at = 0;
  while (at < txt.size()) at += 1 + txt[at];
  if (at != txt.size()) {
    DebugOutput("mDNS: TXT data refused: a string runs past its end");
    return false;
  }
  return true;
}

std::string DomainOrLocal(const char* domain) {
  return Empty(domain) ? "local." : domain;
}

// Creates an object, turning every failure into the API's general error.
template <class T, class... Args> DNSServiceErrorType Start(DNSServiceRef* sdRef, Args&&... args) {
  // The object is held in a unique_ptr so that a Start that throws frees it; only a started object
  // is released into *sdRef.
  std::unique_ptr<T> object;
  try {
    object = std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const EmDNSSocketError&) {
    // *sdRef stays untouched on every failure path.
    return kDNSServiceErr_Unknown; // the shared responder said why, once
  } catch (const std::exception& e) {
    DebugOutput(std::string("mDNS: ") + e.what());
    return kDNSServiceErr_Unknown;
  } catch (...) {
    return kDNSServiceErr_Unknown;
  }
  object->Start();
  *sdRef = object.release();
  return kDNSServiceErr_NoError;
}

// The connection a reference made with kDNSServiceFlagsShareConnection goes on:
// the one *sdRef holds. False when the flag is given without one.
bool SharedWith(DNSServiceRef* sdRef, DNSServiceFlags flags, TmDNS*& primary) {
  primary = nullptr;
  if (!(flags & kDNSServiceFlagsShareConnection)) return true;
  if (!sdRef || !*sdRef) return false;
  // The cast assumes *sdRef holds a reference made by these functions.
  primary = static_cast<TmDNS*>(*sdRef);
  return true;
}

} // namespace

dnssd_sock_t DNSServiceRefSockFD(DNSServiceRef sdRef) {
  // A null reference yields -1, which no file descriptor uses.
  return sdRef ? static_cast<TmDNS*>(sdRef)->SockFD() : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  if (!sdRef) return kDNSServiceErr_BadParam;
  return static_cast<TmDNS*>(sdRef)->ProcessResult();
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  TmDNS::Deallocate(static_cast<TmDNS*>(sdRef));
}

DNSServiceErrorType DNSServiceCreateConnection(DNSServiceRef* sdRef) {
  if (!sdRef) return kDNSServiceErr_BadParam;
  return Start<TmDNSConnection>(sdRef);
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t,
                                       const char* name, const char* regtype, const char* domain,
                                       const char* host, uint16_t port, uint16_t txtLen,
                                       const void* txtRecord, DNSServiceRegisterReply callBack,
                                       void* context) {
  // Without a callback, a refused name could not be reported, so NoAutoRename requires one.
  const bool noAutoRename = flags & kDNSServiceFlagsNoAutoRename;
  TmDNS* primary;
  if (!sdRef || Empty(name) || Empty(regtype) || (noAutoRename && !callBack) ||
      !SharedWith(sdRef, flags, primary))
    return kDNSServiceErr_BadParam;
  // A length without data is refused before any bytes are copied.
  if (txtLen && !txtRecord) return kDNSServiceErr_BadParam;
  const auto* txtBytes = static_cast<const uint8_t*>(txtRecord);
  std::vector<uint8_t> txt(txtBytes, txtBytes + txtLen);
  if (!WellFormedTxt(txt)) return kDNSServiceErr_BadParam;
  // An instance name is one label.
  if (std::strlen(name) > 63) return kDNSServiceErr_BadParam;
  // The port arrives in network byte order, as the API passes it, and is turned into host order
  // here.
  return Start<TmDNSServiceRegister>(sdRef, name, regtype, DomainOrLocal(domain),
                                     Empty(host) ? LocalHostName() : std::string(host), ntohs(port),
                                     std::move(txt), noAutoRename, callBack, context, primary);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t,
                                     const char* regtype, const char* domain,
                                     DNSServiceBrowseReply callBack, void* context) {
  TmDNS* primary;
  if (!sdRef || Empty(regtype) || !SharedWith(sdRef, flags, primary))
    return kDNSServiceErr_BadParam;
  return Start<TmDNSServiceBrowse>(sdRef, std::string(regtype), DomainOrLocal(domain), callBack,
                                   context, primary);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t,
                                      const char* name, const char* regtype, const char* domain,
                                      DNSServiceResolveReply callBack, void* context) {
  TmDNS* primary;
  if (!sdRef || Empty(name) || Empty(regtype) || !SharedWith(sdRef, flags, primary))
    return kDNSServiceErr_BadParam;
  // For example, "Studio", "_apple-midi._udp" and an empty domain give
  // "Studio._apple-midi._udp.local.".
  const std::string fullname =
      EnsureFinalDot(name) + EnsureFinalDot(regtype) + EnsureFinalDot(DomainOrLocal(domain));
  return Start<TmDNSServiceResolve>(sdRef, fullname, callBack, context, primary);
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef* sdRef, DNSServiceFlags flags, uint32_t,
                                          const char* fullname, uint16_t rrtype, uint16_t,
                                          DNSServiceQueryRecordReply callBack, void* context) {
  TmDNS* primary;
  if (!sdRef || Empty(fullname) || !SharedWith(sdRef, flags, primary))
    return kDNSServiceErr_BadParam;
  return Start<TmDNSServiceQueryRecord>(sdRef, EnsureFinalDot(fullname), rrtype, callBack, context,
                                        primary);
}

DNSServiceErrorType DNSServiceGetProperty(const char* property, void* result, uint32_t* size) {
  // Only "DaemonVersion" is known, and the buffer must hold at least 4 bytes.
  if (!property || !result || !size ||
      std::strcmp(property, kDNSServiceProperty_DaemonVersion) != 0 || *size < 4)
    return kDNSServiceErr_BadParam;
  const uint32_t version = BUILTIN_DAEMON_VERSION;
  // Exactly 4 bytes are written, and *size reports that count.
  std::memcpy(result, &version, 4);
  *size = 4;
  return kDNSServiceErr_NoError;
}

} // namespace orvanet::builtin
