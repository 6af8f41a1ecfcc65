#pragma once
// One virtual MIDI port of the driver library as an object: made with a name
// and a data callback, closed when destroyed. Ports are this system's own (its
// manufacturer and product identifiers), flags 0.

#include "midi/Portavixdll.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvanet {

class TPortavixPort {
public:
  // length > 0: bytes applications wrote, in any grouping; length 0: the port
  // stopped working. Runs on a thread of the library.
  using tDataCallback = std::function<void(const uint8_t* data, size_t length)>;

  // The port, or null with the library's code in `error`.
  static std::unique_ptr<TPortavixPort> Create(const std::string& name, tDataCallback callback,
                                               uint32_t maxSysex, uint32_t& error,
                                               TPortavixDll& dll = Portavixdll());
  TPortavixPort(const TPortavixPort&) = delete;
  TPortavixPort& operator=(const TPortavixPort&) = delete;
  // Closes the port: no callback runs after this returns. Not from inside the
  // port's own callback while another thread may destroy it too.
  ~TPortavixPort();

  // One complete message; false with the library's code (122: the queue
  // towards the applications is full, the message is dropped).
  bool SendData(const uint8_t* data, size_t length, uint32_t& error);

private:
  struct tKey {
    explicit tKey() = default;
  };

public:
  TPortavixPort(tKey, tDataCallback callback, TPortavixDll& dll)
      : fCallback(std::move(callback)), fDll(dll) {}

private:
  static void Trampoline(PORTAVIX_PORT* port, const uint8_t* bytes, uint32_t length,
                         void* instance);

  tDataCallback fCallback;
  TPortavixDll& fDll;
  PORTAVIX_PORT* fPort = nullptr;
};

} // namespace orvanet
