// The exported C functions of libportavix, the same in every build: handles,
// names, checks and errno codes; the driver of the build carries the bytes.

#include "portavix/PortavixDriver.h"
#include "portavix/portavix.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

// C linkage and default visibility, so each function is exported under its plain C name.
#define PORTAVIX_EXPORT extern "C" __attribute__((visibility("default")))

using namespace orvanet::portavix;

namespace {
constexpr size_t kMaxPorts = 1024;
// Stored in errno when a handle is not in the port table, or when its driver port is gone.
constexpr uint32_t kHandleInvalid = 6;
// Zero silences Log; atomic because driver delivery threads read it.
std::atomic<uint32_t> gLogMask{0};

// Data kept for a port made without a callback, until portavixGetData.
struct TReceived {
  std::mutex lock;
  std::deque<std::basic_string<uint8_t>> pieces;
};
} // namespace

// Owned by a shared_ptr in gPorts; each call takes its own copy through FindPort, so a concurrent
// close cannot free the port under it.
struct PORTAVIX_PORT {
  std::string name;
  uint32_t maxSysex = PORTAVIX_DEFAULT_MAX_SYSEX;
  std::shared_ptr<TReceived> received;
  // Set by the first zero-length delivery; afterwards sends fail with kNoDriver and data
  // deliveries are dropped.
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  // Senders hold it shared; closing takes the driver port out under it.
  std::shared_mutex use;
  // Null once closed or shut down; every use checks it under `use`.
  std::unique_ptr<TDriverPort> driverPort;
  TDeliver deliver; // a copy of what the driver calls
};

namespace {
// Creation holds it across the driver open, so the name check and the insert act as one step.
std::mutex gPortsLock;
std::map<PORTAVIX_PORT*, std::shared_ptr<PORTAVIX_PORT>> gPorts;

std::shared_ptr<PORTAVIX_PORT> FindPort(PORTAVIX_PORT* handle) {
  std::lock_guard lock(gPortsLock);
  auto it = gPorts.find(handle);
  return it == gPorts.end() ? nullptr : it->second;
}

bool NameInUse(const std::string& name) {
  for (const auto& [handle, port] : gPorts)
    if (port->name == name) return true;
  return false;
}

template <class T> T Fail(int code, T result) {
  errno = code;
  return result;
}

// Everything is captured by value, so the function never reaches into PORTAVIX_PORT. The first
// zero-length call marks the port stopped and still reaches the callback; later ones vanish. Data
// after the stop is dropped, and without a callback non-empty data is queued for portavixGetData.
TDeliver MakeDeliver(PORTAVIX_PORT* handle, PORTAVIX_CALLBACK callback, void* instance,
                     std::shared_ptr<TReceived> received,
                     std::shared_ptr<std::atomic<bool>> stopped) {
  return [=](const uint8_t* bytes, size_t length) {
    if (length == 0) {
      // exchange returns the previous flag, so only the first stop notice passes.
      if (stopped->exchange(true)) return; // reported once
      Log("port stopped working");
    } else if (stopped->load()) {
      return;
    }
    if (callback) {
      callback(handle, bytes, static_cast<uint32_t>(length), instance);
    } else if (length > 0) {
      std::lock_guard lock(received->lock);
      received->pieces.emplace_back(bytes, length);
    }
  };
}
} // namespace

namespace orvanet::portavix {
void Log(const std::string& line) {
  if (gLogMask.load() == 0) return;
  const std::string text = "portavix: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}
} // namespace orvanet::portavix

// Under gPortsLock it refuses a duplicate name or a table already holding kMaxPorts ports. It then
// opens the driver port with the delivery function and registers the port only when the open
// succeeded; otherwise the port is freed on return.
PORTAVIX_EXPORT PORTAVIX_PORT* portavixCreatePortEx3(const char* name, PORTAVIX_CALLBACK callback,
                                                     void* instance, uint32_t maxSysexLength,
                                                     uint32_t flags,
                                                     const PORTAVIX_GUID* manufacturer,
                                                     const PORTAVIX_GUID* product) {
  if (name == nullptr || *name == '\0') return Fail<PORTAVIX_PORT*>(kInvalidName, nullptr);
  if (flags != 0) return Fail<PORTAVIX_PORT*>(kInvalidFlags, nullptr);
  TPortRequest request;
  request.name = name;
  request.maxSysex = maxSysexLength != 0 ? maxSysexLength : PORTAVIX_DEFAULT_MAX_SYSEX;
  if (manufacturer) request.manufacturer = *manufacturer;
  if (product) request.product = *product;

  auto port = std::make_shared<PORTAVIX_PORT>();
  port->name = request.name;
  port->maxSysex = request.maxSysex;
  if (!callback) port->received = std::make_shared<TReceived>();
  int error = 0;
  try {
    std::lock_guard lock(gPortsLock);
    if (NameInUse(request.name)) return Fail<PORTAVIX_PORT*>(kNameInUse, nullptr);
    if (gPorts.size() >= kMaxPorts) return Fail<PORTAVIX_PORT*>(kTooManyPorts, nullptr);
    // Built before OpenPort, which receives it; the stored copy lets portavixShutdown call it
    // directly.
    port->deliver = MakeDeliver(port.get(), callback, instance, port->received, port->stopped);
    port->driverPort = Driver().OpenPort(request, port->deliver, error);
    if (port->driverPort) gPorts.emplace(port.get(), port);
  } catch (const std::exception& e) {
    Log(std::string("create port failed: ") + e.what());
    error = kNoDriver;
  }
  // No driver port with error still 0, or an exception, is reported as kNoDriver.
  if (!port->driverPort) return Fail<PORTAVIX_PORT*>(error != 0 ? error : kNoDriver, nullptr);
  Log("port created: " + request.name);
  return port.get();
}

PORTAVIX_EXPORT PORTAVIX_PORT* portavixCreatePortEx2(const char* name, PORTAVIX_CALLBACK callback,
                                                     void* instance, uint32_t maxSysexLength,
                                                     uint32_t flags) {
  return portavixCreatePortEx3(name, callback, instance, maxSysexLength, flags, nullptr, nullptr);
}

PORTAVIX_EXPORT PORTAVIX_PORT* portavixCreatePortEx(const char* name, PORTAVIX_CALLBACK callback,
                                                    void* instance, uint32_t maxSysexLength) {
  return portavixCreatePortEx3(name, callback, instance, maxSysexLength, 0, nullptr, nullptr);
}

PORTAVIX_EXPORT PORTAVIX_PORT* portavixCreatePort(const char* name, PORTAVIX_CALLBACK callback,
                                                  void* instance) {
  return portavixCreatePortEx3(name, callback, instance, 0, 0, nullptr, nullptr);
}

// An unknown handle is ignored, so closing twice does nothing. Leaving the table first makes new
// calls miss the port; the exclusive lock then waits for sends and process queries already
// running.
PORTAVIX_EXPORT void portavixClosePort(PORTAVIX_PORT* handle) {
  std::shared_ptr<PORTAVIX_PORT> port;
  {
    std::lock_guard lock(gPortsLock);
    auto it = gPorts.find(handle);
    if (it == gPorts.end()) return;
    port = std::move(it->second);
    gPorts.erase(it);
  }
  std::unique_ptr<TDriverPort> driverPort;
  {
    std::unique_lock use(port->use);
    driverPort = std::move(port->driverPort);
  }
  // Destroyed after `use` is released, so the destructor never runs with that lock held.
  driverPort.reset(); // no callback after this
  Log("port closed: " + port->name);
}

PORTAVIX_EXPORT bool portavixSendData(PORTAVIX_PORT* handle, const uint8_t* bytes,
                                      uint32_t length) {
  auto port = FindPort(handle);
  if (!port) return Fail(kHandleInvalid, false);
  // With the default limit 0x1fffe, a length of 0x1ffff fails here before the driver is reached.
  if (bytes == nullptr || length == 0 || length > port->maxSysex)
    return Fail(kInvalidParameter, false);
  if (port->stopped->load()) return Fail(kNoDriver, false);
  int error = 0;
  {
    std::shared_lock use(port->use);
    if (!port->driverPort) return Fail(kHandleInvalid, false);
    error = port->driverPort->Send(bytes, length);
  }
  return error == 0 ? true : Fail(error, false);
}

// Takes a piece only when it fits: for a 10-byte piece and *length 4, *length becomes 10, errno
// kQueueFull and the piece stays; a call with 10 copies and removes it. A null buffer acts as a
// size query.
PORTAVIX_EXPORT bool portavixGetData(PORTAVIX_PORT* handle, uint8_t* buffer, uint32_t* length) {
  auto port = FindPort(handle);
  if (!port || length == nullptr) return Fail(kHandleInvalid, false);
  if (!port->received) return Fail(kNotSupported, false);
  std::lock_guard lock(port->received->lock);
  auto& pieces = port->received->pieces;
  if (pieces.empty()) return Fail(kNoMoreItems, false);
  const auto& piece = pieces.front();
  const uint32_t size = static_cast<uint32_t>(piece.size());
  if (buffer == nullptr || *length < size) {
    *length = size;
    return Fail(kQueueFull, false);
  }
  std::memcpy(buffer, piece.data(), size);
  *length = size;
  pieces.pop_front();
  return true;
}

// Fields missing from the version text stay 0: "2.1" gives 2, 1, 0, 0.
PORTAVIX_EXPORT const char* portavixGetVersion(uint16_t* major, uint16_t* minor, uint16_t* release,
                                               uint16_t* build) {
  unsigned parts[4] = {0, 0, 0, 0};
  std::sscanf(PORTAVIX_VERSION, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
  uint16_t* out[4] = {major, minor, release, build};
  for (int i = 0; i < 4; ++i)
    if (out[i]) *out[i] = static_cast<uint16_t>(parts[i]);
  return PORTAVIX_VERSION;
}

// *count is the room on entry and the number of ids on return; a null processIds fails with
// kQueueFull after storing that number. A port without a driver port reports none.
PORTAVIX_EXPORT bool portavixGetProcesses(PORTAVIX_PORT* handle, uint64_t* processIds,
                                          uint32_t* count) {
  auto port = FindPort(handle);
  if (!port || count == nullptr) return Fail(kHandleInvalid, false);
  std::vector<uint64_t> pids;
  {
    std::shared_lock use(port->use);
    if (port->driverPort) pids = port->driverPort->Processes();
  }
  const uint32_t room = *count;
  *count = static_cast<uint32_t>(pids.size());
  if (processIds == nullptr || room < pids.size()) return Fail(kQueueFull, false);
  std::copy(pids.begin(), pids.end(), processIds);
  return true;
}

// Like portavixClosePort it destroys the driver port, but the handle stays registered and must
// still be closed. The stop notice then reaches the callback on this thread, once only; a second
// call does nothing more and returns true.
PORTAVIX_EXPORT bool portavixShutdown(PORTAVIX_PORT* handle) {
  auto port = FindPort(handle);
  if (!port) return Fail(kHandleInvalid, false);
  std::unique_ptr<TDriverPort> driverPort;
  {
    std::unique_lock use(port->use);
    driverPort = std::move(port->driverPort);
  }
  driverPort.reset();
  port->deliver(nullptr, 0);
  return true;
}

PORTAVIX_EXPORT uint32_t portavixLogging(uint32_t logMask) {
  return gLogMask.exchange(logMask);
}
