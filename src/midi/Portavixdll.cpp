/*
 * Loads the driver library on demand and resolves its entry points under one mutex, counting the
 * ports created through it so that the library is unloaded whenever that count is zero. CreatePort
 * binds, calls the newest creation entry point and raises the count; ClosePort calls the library's
 * close, lowers the count and unloads when it reaches zero. SendData reads an atomic copy of the
 * send entry point and takes no lock. Failures go into a per-thread error code, which ErrorText
 * turns into a message. GetVersionText and GetLibraryPath open their own short-lived handle and
 * leave the bound state alone.
 */
#include "midi/Portavixdll.h"

#include "common/Diag.h"
#include "common/Language.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <link.h>

namespace orvanet {
namespace {
// Reported when the library cannot be opened or lacks a required entry point; ErrorText gives it
// the "could not be loaded" message.
constexpr uint32_t kNotLoadable = 126;
// Reported when the creation entry point used here is absent, or when creation fails without
// setting errno; ErrorText reads it as an out-of-date driver.
constexpr uint32_t kOutOfDate = 1;
constexpr size_t kMaxPath = 512;
// Per thread, so a failure on one thread cannot overwrite the code another thread is about to read
// through LastError.
thread_local uint32_t tLastError = 0;

// A missing symbol leaves `into` null; Bind checks the required ones afterwards.
template <class F> void Resolve(void* library, const char* name, F& into) {
  into = reinterpret_cast<F>(dlsym(library, name));
}

// A byte-for-byte copy: the static_assert proves only equal sizes, so the two types must also
// share their layout.
PORTAVIX_GUID ToPortavix(const tGUID& g) {
  PORTAVIX_GUID out;
  static_assert(sizeof out == sizeof g);
  std::memcpy(&out, &g, sizeof out);
  return out;
}

// Releases a library handle when it goes out of scope.
struct TLoaded {
  void* handle;
  ~TLoaded() {
    if (handle) dlclose(handle);
  }
};
} // namespace

// A function-local static, initialised once even under concurrent first calls and destroyed at
// exit, which releases the library.
TPortavixDll& Portavixdll() {
  static TPortavixDll binding;
  return binding;
}

uint32_t TPortavixDll::LastError() {
  return tLastError;
}
void TPortavixDll::SetLastError(uint32_t code) {
  tLastError = code;
}

// An empty $ORVANET_PORTAVIX counts as unset. RTLD_NOW resolves every symbol at load, so a library
// with unresolved symbols fails here and not at a later call.
void* TPortavixDll::Load() {
  const char* path = std::getenv(kPathVariable);
  return dlopen(path && *path ? path : kLibraryName, RTLD_NOW | RTLD_LOCAL);
}

// A destructor must not throw, so a failure while locking or unloading is only logged.
TPortavixDll::~TPortavixDll() {
  try {
    std::lock_guard lock(fLock);
    Release();
  } catch (const std::exception& e) {
    DebugOutput(std::string("Portavixdll - exception finalize: ") + e.what());
  }
}

// Caller holds fLock; once a library is loaded, later calls return at once. Resolve needs a plain
// pointer, so the send entry point goes through a local before its single atomic store.
bool TPortavixDll::Bind() {
  if (fLibrary) return true;
  fLibrary = Load();
  if (!fLibrary) return false;
  decltype(&portavixSendData) send = nullptr;
  Resolve(fLibrary, "portavixCreatePort", fCreatePort);
  Resolve(fLibrary, "portavixCreatePortEx", fCreatePortEx);
  Resolve(fLibrary, "portavixCreatePortEx2", fCreatePortEx2);
  Resolve(fLibrary, "portavixCreatePortEx3", fCreatePortEx3);
  Resolve(fLibrary, "portavixClosePort", fClosePort);
  Resolve(fLibrary, "portavixSendData", send);
  Resolve(fLibrary, "portavixGetData", fGetData);
  Resolve(fLibrary, "portavixGetVersion", fGetVersion);
  Resolve(fLibrary, "portavixGetProcesses", fGetProcesses);
  Resolve(fLibrary, "portavixShutdown", fShutdown);
  Resolve(fLibrary, "portavixLogging", fLogging);
  fSendData = send;
  // Only these four are required, the rest may stay null. Without them the library is unloaded, so
  // the next Bind starts over.
  if (!fCreatePort || !fClosePort || !send || !fLogging) {
    Release();
    return false;
  }
  return true;
}

// Caller holds fLock. Every entry point is cleared before the unload, so a later Bind starts from
// an empty state.
void TPortavixDll::Release() {
  fSendData = nullptr;
  fCreatePort = nullptr;
  fCreatePortEx = nullptr;
  fCreatePortEx2 = nullptr;
  fCreatePortEx3 = nullptr;
  fClosePort = nullptr;
  fGetData = nullptr;
  fGetVersion = nullptr;
  fGetProcesses = nullptr;
  fShutdown = nullptr;
  fLogging = nullptr;
  if (fLibrary) {
    dlclose(fLibrary);
    fLibrary = nullptr;
  }
}

PORTAVIX_PORT* TPortavixDll::CreatePort(const std::string& name, PORTAVIX_CALLBACK callback,
                                        void* instance, uint32_t maxSysex, uint32_t flags,
                                        const tGUID& manufacturer, const tGUID& product) {
  PORTAVIX_PORT* port = nullptr;
  uint32_t error = 0;
  {
    std::lock_guard lock(fLock);
    if (!Bind()) {
      error = kNotLoadable;
    } else if (!fCreatePortEx3) {
      error = kOutOfDate;
    } else {
      const PORTAVIX_GUID m = ToPortavix(manufacturer);
      const PORTAVIX_GUID p = ToPortavix(product);
      // Cleared so that a failure that leaves errno untouched can be told apart; it is then
      // reported as kOutOfDate.
      errno = 0;
      port = fCreatePortEx3(name.c_str(), callback, instance, maxSysex, flags, &m, &p);
      if (port)
        ++fOpenPorts;
      else
        error = errno != 0 ? static_cast<uint32_t>(errno) : kOutOfDate;
    }
    // With no port open, whether binding, the entry point check or creation failed, the library is
    // unloaded again, so it stays loaded only while ports exist.
    if (fOpenPorts == 0) Release();
  }
  // Outside the lock: the code is per thread. It is published only when no port came back.
  if (!port) SetLastError(error);
  return port;
}

// The count falls only when the library's close returned normally; a null port or an unbound
// library changes nothing but still reaches the unload check.
void TPortavixDll::ClosePort(PORTAVIX_PORT* port) {
  std::lock_guard lock(fLock);
  if (fClosePort && port) {
    try {
      fClosePort(port);
      if (fOpenPorts > 0) --fOpenPorts;
    } catch (const std::exception& e) {
      DebugOutput(std::string("Portavixdll - exception portavixClosePort: ") + e.what());
    }
  }
  if (fOpenPorts == 0) Release();
}

// No lock: after Release the atomic holds null, and 126 is reported.
bool TPortavixDll::SendData(PORTAVIX_PORT* port, const uint8_t* bytes, uint32_t length) {
  auto send = fSendData.load();
  if (!send) {
    SetLastError(kNotLoadable);
    return false;
  }
  errno = 0;
  if (send(port, bytes, length)) return true;
  // Whatever errno the library left, 0 included, becomes the error code.
  SetLastError(static_cast<uint32_t>(errno));
  return false;
}

// Opens a separate handle, so the version can be read with no port open; TLoaded closes it on
// every return. The four version numbers are discarded and only the text is returned.
std::string TPortavixDll::GetVersionText() {
  TLoaded library{Load()};
  auto getVersion = library.handle ? reinterpret_cast<decltype(&portavixGetVersion)>(
                                         dlsym(library.handle, "portavixGetVersion"))
                                   : nullptr;
  if (!getVersion) {
    SetLastError(kNotLoadable);
    return {};
  }
  uint16_t major = 0, minor = 0, release = 0, build = 0;
  const char* text = getVersion(&major, &minor, &release, &build);
  return text ? text : "";
}

std::string TPortavixDll::GetLibraryPath() {
  TLoaded library{Load()};
  link_map* map = nullptr;
  if (!library.handle || dlinfo(library.handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
  char resolved[PATH_MAX];
  // realpath resolves links and relative parts, falling back to the loader's own name when it
  // fails. Example: a 600-character path comes back as its first 512.
  std::string path = realpath(map->l_name, resolved) ? resolved : map->l_name;
  return path.substr(0, kMaxPath);
}

int TPortavixDll::OpenPortCount() {
  std::lock_guard lock(fLock);
  return fOpenPorts;
}

bool TPortavixDll::IsBound() {
  std::lock_guard lock(fLock);
  return fLibrary != nullptr;
}

// Codes not listed get the generic text with the number appended; in English, 5 gives
// "Portavix-Operation failed with errorcode 5".
std::string TPortavixDll::ErrorText(uint32_t code) {
  switch (code) {
  case 1:
    return Lang("Eventuell ist der installierte Portavix-Treiber veraltet!",
                "Possibly the installed Portavix-driver is out of date!");
  case 3:
    return Lang("Eventuell ist der Portavix-Treiber nicht installiert!",
                "Possibly the Portavix-driver has not been installed!");
  case 69:
    return Lang("Maximale Anzahl von Ports erreicht", "Maximum number of ports reached");
  case 123:
    return Lang("Der MIDI-Port-Name muss mindestens ein Zeichen lang sein!",
                "You need to specify at least 1 character as MIDI-portname!");
  case 126:
    return Lang("Die libportavix.so.1 konnte nicht geladen werden!",
                "The libportavix.so.1 could not be loaded!");
  case 160:
    return Lang("Angegebene Flags nicht unterstützt", "Invalid flags specified");
  case 183:
  case 1379:
    return Lang("Der angegebene MIDI-Port-Name ist bereits vergeben!",
                "The name for the MIDI-port you specified is already in use!");
  case 1150:
    return Lang("Ihr System ist zu alt für das Erzeugen dynamischer MIDI-ports.",
                "Your system is too old for dynamic MIDI-port creation.");
  case 1306:
    return Lang("Version von libportavix.so.1 und ihrem Treiber unterscheiden sich!",
                "libportavix.so.1 and its driver differ in version!");
  default:
    return std::string(Lang("Portavix-Funktion ist fehlgeschlagen: ",
                            "Portavix-Operation failed with errorcode ")) +
           std::to_string(code);
  }
}

} // namespace orvanet
