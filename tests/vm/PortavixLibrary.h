/*
 * Opens libportavix with dlopen, from ORVANET_PORTAVIX when set or by its soname otherwise, and
 * resolves three entry points into public function pointers that tests call directly. Loaded must
 * be checked first, because a missing library or symbol leaves pointers null. Create stamps each
 * port with this system's manufacturer and product identifiers. TPortavixCollector serves as the
 * instance behind a port's data callback: it appends the delivered bytes under a mutex and wakes
 * WaitFor.
 */
#pragma once
// libportavix loaded by name (ORVANET_PORTAVIX, else the library path), as the
// service loads it, with its ports made under this system's identifiers.

#include "midi/MidiGuid.h"
#include "portavix/portavix.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <vector>

namespace orvanet {

class TPortavixLibrary {
public:
  TPortavixLibrary() {
    const char* path = std::getenv("ORVANET_PORTAVIX");
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the library's symbols out
    // of the global namespace.
    fHandle = dlopen(path ? path : "libportavix.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!fHandle) return;
    CreatePortEx3 =
        reinterpret_cast<decltype(CreatePortEx3)>(dlsym(fHandle, "portavixCreatePortEx3"));
    ClosePort = reinterpret_cast<decltype(ClosePort)>(dlsym(fHandle, "portavixClosePort"));
    SendData = reinterpret_cast<decltype(SendData)>(dlsym(fHandle, "portavixSendData"));
  }
  ~TPortavixLibrary() {
    if (fHandle) dlclose(fHandle);
  }
  TPortavixLibrary(const TPortavixLibrary&) = delete;
  TPortavixLibrary& operator=(const TPortavixLibrary&) = delete;

  bool Loaded() const { return CreatePortEx3 && ClosePort && SendData; }

  // A port as a session makes it: this system's manufacturer and product.
  PORTAVIX_PORT* Create(const char* name, PORTAVIX_CALLBACK callback, void* instance,
                        uint32_t maxSysex = 256 * 1024) const {
    PORTAVIX_GUID manufacturer, product;
    // The identifiers are copied byte for byte into the library's own GUID type.
    std::memcpy(&manufacturer, &ORVANET_MANUFACTURER_GUID, sizeof manufacturer);
    std::memcpy(&product, &ORVANET_PRODUCT_GUID, sizeof product);
    return CreatePortEx3(name, callback, instance, maxSysex, 0, &manufacturer, &product);
  }

  decltype(&portavixCreatePortEx3) CreatePortEx3 = nullptr;
  decltype(&portavixClosePort) ClosePort = nullptr;
  decltype(&portavixSendData) SendData = nullptr;

private:
  void* fHandle = nullptr;
};

// Collects what the library hands to a port's data callback.
struct TPortavixCollector {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint8_t> bytes;
  int calls = 0;
  bool stopped = false;

  // The callback can run on a thread other than the test's, hence the lock and the notification.
  static void Callback(PORTAVIX_PORT*, const uint8_t* data, uint32_t length, void* instance) {
    auto* self = static_cast<TPortavixCollector*>(instance);
    std::lock_guard guard(self->lock);
    ++self->calls;
    // A zero-length call marks the port stopped; the length-zero insert adds no bytes.
    if (length == 0) self->stopped = true;
    self->bytes.insert(self->bytes.end(), data, data + length);
    self->changed.notify_all();
  }

  template <class Duration> std::vector<uint8_t> WaitFor(size_t count, Duration timeout) {
    std::unique_lock guard(lock);
    // If the timeout passes first, whatever has arrived is returned, so callers compare the result
    // instead of assuming count was reached.
    changed.wait_for(guard, timeout, [&] { return bytes.size() >= count; });
    return bytes;
  }
};

} // namespace orvanet
