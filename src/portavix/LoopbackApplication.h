#pragma once
// The other side of a port of the loopback libportavix: a test connects to a
// port and plays the MIDI application that uses it.

#include "midi/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanet {

class TLoopbackApplication {
public:
  using Bytes = std::vector<uint8_t>;

  // Connects to port `portName` under `dir` (normally $ORVANET_LOOPBACK_DIR),
  // waiting up to `timeout` for the port to appear; null if it never does.
  static std::unique_ptr<TLoopbackApplication>
  Connect(const std::string& dir, const std::string& portName,
          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // One message to the port: it reaches the port's data callback in one call.
  bool Write(const Bytes& message);
  // The next message the port sent (one portavixSendData), waiting up to
  // `timeout`; nothing on time-out or when the port closed.
  std::optional<Bytes> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the port has gone away (closed by its owner), waiting up to `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Makes the port report that it stopped working (its callback gets length 0).
  static bool StopPort(const std::string& dir, const std::string& portName);
  // True if a port of that name exists and accepts applications.
  static bool PortExists(const std::string& dir, const std::string& portName);

private:
  struct tKey {
    explicit tKey() = default;
  };

public:
  TLoopbackApplication(tKey, TUniqueFd fd) : fFd(std::move(fd)) {}

private:
  TUniqueFd fFd;
  // Holds the largest message a socket carries; only what a message touches
  // becomes resident.
  static constexpr size_t kMaxMessage = 4 << 20;
  std::unique_ptr<uint8_t[]> fBuffer;
};

} // namespace orvanet
