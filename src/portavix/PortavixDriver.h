#pragma once
// Inside libportavix: the line between the exported C functions, which are the
// same in every build, and the driver that carries the bytes (the ALSA
// sequencer, or local sockets in the loopback build).

#include "portavix/portavix.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvanet::portavix {

// Error codes the library reports through errno.
enum : int {
  kOutOfDate = 1,
  kNoDriver = 3,
  kNotSupported = 50,
  kTooManyPorts = 69,
  kInvalidParameter = 87,
  kQueueFull = 122,
  kInvalidName = 123,
  kInvalidFlags = 160,
  kNoMoreItems = 259,
  kNameInUse = 183,
};

// Called on the driver's thread with bytes applications wrote; length 0: the
// port stopped working.
using TDeliver = std::function<void(const uint8_t* bytes, size_t length)>;

// One open port of the driver. Destroying it closes the port; once the
// destructor returns, the port's TDeliver is never called again.
class TDriverPort {
public:
  virtual ~TDriverPort() = default;
  // One message towards the applications: 0 or an error code.
  virtual int Send(const uint8_t* bytes, size_t length) = 0;
  // Process ids of the connected applications.
  virtual std::vector<uint64_t> Processes() = 0;
};

struct TPortRequest {
  std::string name;
  uint32_t maxSysex = PORTAVIX_DEFAULT_MAX_SYSEX;
  PORTAVIX_GUID manufacturer{};
  PORTAVIX_GUID product{};
};

class TDriver {
public:
  virtual ~TDriver() = default;
  // Opens a port; on failure returns null and sets `error`. Called with the
  // library's port lock held: names are unique among this process's ports.
  virtual std::unique_ptr<TDriverPort> OpenPort(const TPortRequest& request, TDeliver deliver,
                                                int& error) = 0;
};

// The driver of this build, made on first use.
TDriver& Driver();

// Diagnostic line to standard error while logging is switched on.
void Log(const std::string& line);

} // namespace orvanet::portavix
