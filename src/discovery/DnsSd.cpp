/*
 * Binds the DNS-SD operation table either to a client library loaded with dlopen or to the
 * built-in functions, and keeps the process's choice in gCurrent under gLock. SelectBackEnd loads
 * or replaces that choice, and CurrentDnsSd hands out shared pointers to it. A back end that is
 * released or replaced stays alive until its last holder lets go, and only then does the
 * destructor close the library handle. A library is kept only when every required symbol resolves
 * and its daemon answers; otherwise the reason is stored for LastLoadError.
 */
#include "discovery/DnsSd.h"

#include "discovery/BuiltinDnsSd.h"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace orvanet {
namespace {

std::mutex gLock;
std::shared_ptr<const tDnsSdBackEnd> gCurrent;
std::string gLastLoadError;

template <typename F> bool Lookup(void* library, const char* name, F& slot, std::string* error) {
  // Clears any earlier error, so the dlerror below reports only this lookup.
  dlerror();
  void* symbol = dlsym(library, name);
  if (!symbol) {
    const char* why = dlerror();
    *error = std::string(name) + " missing: " + (why ? why : "no such symbol");
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

bool LookupAll(void* h, tDnsSdOperations& o, std::string* e) {
  // The && chain stops at the first missing symbol, and *e then names that symbol.
  bool found = Lookup(h, "DNSServiceRefSockFD", o.DNSServiceRefSockFD, e) &&
               Lookup(h, "DNSServiceProcessResult", o.DNSServiceProcessResult, e) &&
               Lookup(h, "DNSServiceRefDeallocate", o.DNSServiceRefDeallocate, e) &&
               Lookup(h, "DNSServiceEnumerateDomains", o.DNSServiceEnumerateDomains, e) &&
               Lookup(h, "DNSServiceRegister", o.DNSServiceRegister, e) &&
               Lookup(h, "DNSServiceAddRecord", o.DNSServiceAddRecord, e) &&
               Lookup(h, "DNSServiceUpdateRecord", o.DNSServiceUpdateRecord, e) &&
               Lookup(h, "DNSServiceRemoveRecord", o.DNSServiceRemoveRecord, e) &&
               Lookup(h, "DNSServiceBrowse", o.DNSServiceBrowse, e) &&
               Lookup(h, "DNSServiceResolve", o.DNSServiceResolve, e) &&
               Lookup(h, "DNSServiceCreateConnection", o.DNSServiceCreateConnection, e) &&
               Lookup(h, "DNSServiceRegisterRecord", o.DNSServiceRegisterRecord, e) &&
               Lookup(h, "DNSServiceQueryRecord", o.DNSServiceQueryRecord, e) &&
               Lookup(h, "DNSServiceReconfirmRecord", o.DNSServiceReconfirmRecord, e) &&
               Lookup(h, "DNSServiceConstructFullName", o.DNSServiceConstructFullName, e);
  if (!found) return false;
  // Avahi's compatibility library has no DNSServiceGetProperty: the daemon
  // version is then 0.
  std::string optional;
  // A throwaway error string keeps this optional lookup from overwriting *e.
  if (!Lookup(h, "DNSServiceGetProperty", o.DNSServiceGetProperty, &optional))
    o.DNSServiceGetProperty = nullptr;
  return Lookup(h, "TXTRecordCreate", o.TXTRecordCreate, e) &&
         Lookup(h, "TXTRecordDeallocate", o.TXTRecordDeallocate, e) &&
         Lookup(h, "TXTRecordSetValue", o.TXTRecordSetValue, e) &&
         Lookup(h, "TXTRecordRemoveValue", o.TXTRecordRemoveValue, e) &&
         Lookup(h, "TXTRecordGetLength", o.TXTRecordGetLength, e) &&
         Lookup(h, "TXTRecordGetBytesPtr", o.TXTRecordGetBytesPtr, e) &&
         Lookup(h, "TXTRecordContainsKey", o.TXTRecordContainsKey, e) &&
         Lookup(h, "TXTRecordGetValuePtr", o.TXTRecordGetValuePtr, e) &&
         Lookup(h, "TXTRecordGetCount", o.TXTRecordGetCount, e) &&
         Lookup(h, "TXTRecordGetItemAtIndex", o.TXTRecordGetItemAtIndex, e);
}

extern "C" void IgnoreBrowseReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                                  const char*, const char*, const char*, void*) {}

// A library is only of use when its daemon answers. With DNSServiceGetProperty
// the version query asks the daemon; without it (Avahi) a browse that the
// service browses anyway does, and fails at once when no daemon runs.
bool DaemonAnswers(const tDnsSdBackEnd& backEnd, std::string* error) {
  const tDnsSdOperations& ops = backEnd.Ops();
  DNSServiceErrorType result;
  if (ops.DNSServiceGetProperty) {
    uint32_t version = 0, size = sizeof version;
    result = ops.DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size);
  } else {
    DNSServiceRef ref = nullptr;
    result = ops.DNSServiceBrowse(&ref, 0, kDNSServiceInterfaceIndexAny, "_apple-midi._udp", "",
                                  IgnoreBrowseReply, nullptr);
    // The browse reference only served as a probe and is released at once.
    if (result == kDNSServiceErr_NoError && ref) ops.DNSServiceRefDeallocate(ref);
  }
  if (result != kDNSServiceErr_NoError)
    *error = "the DNS-SD daemon does not answer (error " + std::to_string(result) + ")";
  return result == kDNSServiceErr_NoError;
}

std::shared_ptr<const tDnsSdBackEnd> LoadLibrary(std::string* error) {
  // Keeps Avahi's compatibility library from printing its warning when loaded.
  setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  const char* name = std::getenv("ORVANET_DNSSD_LIBRARY");
  if (!name || !*name) name = DNSSD_LIBRARY_NAME;
  dlerror();
  // The library stays mapped once loaded: it brings libdbus and friends,
  // which keep process-wide state that unloading would leave dangling.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    const char* why = dlerror();
    *error = why ? why : std::string(name) + " could not be loaded";
    return nullptr;
  }
  tDnsSdOperations ops;
  if (!LookupAll(library, ops, error)) {
    // dlclose is called on the handle from dlopen.
    dlclose(library);
    return nullptr;
  }
  auto backEnd = std::make_shared<const tDnsSdBackEnd>(DNSSD_LIBRARY, ops, library);
  // On failure backEnd is dropped, and its destructor closes the library.
  if (!DaemonAnswers(*backEnd, error)) return nullptr;
  return backEnd;
}

std::shared_ptr<const tDnsSdBackEnd> BuiltIn() {
  // Only nine slots are filled; the rest, including every TXTRecord helper, stay nullptr.
  tDnsSdOperations ops;
  ops.DNSServiceRefSockFD = builtin::DNSServiceRefSockFD;
  ops.DNSServiceProcessResult = builtin::DNSServiceProcessResult;
  ops.DNSServiceRefDeallocate = builtin::DNSServiceRefDeallocate;
  ops.DNSServiceCreateConnection = builtin::DNSServiceCreateConnection;
  ops.DNSServiceRegister = builtin::DNSServiceRegister;
  ops.DNSServiceBrowse = builtin::DNSServiceBrowse;
  ops.DNSServiceResolve = builtin::DNSServiceResolve;
  ops.DNSServiceQueryRecord = builtin::DNSServiceQueryRecord;
  ops.DNSServiceGetProperty = builtin::DNSServiceGetProperty;
  return std::make_shared<const tDnsSdBackEnd>(DNSSD_BUILTIN, ops);
}

int KindOf(const std::shared_ptr<const tDnsSdBackEnd>& backEnd) {
  return backEnd ? backEnd->Kind() : DNSSD_NONE;
}

// Loads the library into gCurrent (gLock held); false and the reason kept
// when it cannot be used.
bool UseLibrary() {
  // The current back end is dropped before loading, so a failed load leaves none in use, not the
  // previous one.
  gCurrent.reset();
  std::string error;
  gCurrent = LoadLibrary(&error);
  if (!gCurrent) gLastLoadError = error;
  return gCurrent != nullptr;
}

} // namespace

tDnsSdBackEnd::tDnsSdBackEnd(int kind, const tDnsSdOperations& ops, void* library)
    : fKind(kind), fOps(ops), fLibrary(library) {}

tDnsSdBackEnd::~tDnsSdBackEnd() {
  if (fLibrary) dlclose(fLibrary);
}

uint32_t tDnsSdBackEnd::DaemonVersion() const {
  if (!fOps.DNSServiceGetProperty) return 0;
  uint32_t version = 0, size = sizeof version;
  if (fOps.DNSServiceGetProperty(kDNSServiceProperty_DaemonVersion, &version, &size) !=
      kDNSServiceErr_NoError)
    return 0;
  return version;
}

std::shared_ptr<const tDnsSdBackEnd> CurrentDnsSd() {
  std::lock_guard<std::mutex> lock(gLock);
  return gCurrent;
}

int CurrentBackEnd() {
  std::lock_guard<std::mutex> lock(gLock);
  return KindOf(gCurrent);
}

int SelectBackEnd(int type) {
  std::lock_guard<std::mutex> lock(gLock);
  switch (type == 0 ? DNSSD_SELECT_PREFER_LIBRARY : type) {
  case DNSSD_SELECT_PREFER_LIBRARY:
    // Keeps whatever back end is in use; otherwise it tries the library and falls back to the
    // built-in.
    if (!gCurrent && !UseLibrary()) gCurrent = BuiltIn();
    break;
  case DNSSD_SELECT_PREFER_BUILTIN:
    if (!gCurrent) gCurrent = BuiltIn();
    break;
  case DNSSD_SELECT_LIBRARY_ONLY:
    // Replaces a built-in back end, or none at all, with the library; if loading fails, nothing is
    // in use.
    if (KindOf(gCurrent) != DNSSD_LIBRARY) UseLibrary();
    break;
  case DNSSD_SELECT_BUILTIN_ONLY:
    // A library in use is replaced; users still holding it keep it loaded until they let go.
    if (KindOf(gCurrent) != DNSSD_BUILTIN) gCurrent = BuiltIn();
    break;
  default:
    // Unknown types, including negative ones, release the current back end.
    gCurrent.reset();
    break;
  }
  return KindOf(gCurrent);
}

void ReleaseBackEnd() {
  std::lock_guard<std::mutex> lock(gLock);
  gCurrent.reset();
}

std::string LastLoadError() {
  std::lock_guard<std::mutex> lock(gLock);
  return gLastLoadError;
}

std::string FormatDaemonVersion(uint32_t value) {
  // For example, 1234567 gives "123.45.67 (1234567)". 20000 gives "2.0 (20000)", since c is 0 and
  // is left out.
  std::string text = std::to_string(value / 10000) + "." + std::to_string(value / 100 % 100);
  if (value % 100 != 0) text += "." + std::to_string(value % 100);
  return text + " (" + std::to_string(value) + ")";
}

} // namespace orvanet
