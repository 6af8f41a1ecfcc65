#pragma once
// Where the loopback build of libportavix puts its ports and the commands its
// control sockets take; shared with the test side (TLoopbackApplication).

#include "common/PercentEncode.h"

#include <string>
#include <string_view>
#include <sys/socket.h>

namespace orvanet::portavix {

// Folder of the port sockets: $ORVANET_LOOPBACK_DIR/<file name of the port>.
inline constexpr const char* kLoopbackDirVariable = "ORVANET_LOOPBACK_DIR";
// The port's control socket: <file name of the port>.control.
inline constexpr const char* kLoopbackControlSuffix = ".control";

// The file name of a port's socket: the port name with '%', '/', control
// bytes and a leading '.' written as %XX, so that every name stays one entry
// of the folder ("../x" is "%2e.%2fx", ".." is "%2e.") and two names never
// share a file. Both the driver and the test side find a port through it.
inline std::string LoopbackFileName(std::string_view portName) {
  return PercentEncode(portName, [](unsigned char c, size_t position) {
    return c == '/' || c < 0x20 || c == 0x7F || (position == 0 && c == '.');
  });
}

// The socket of port `portName` in folder `dir`.
inline std::string LoopbackPortPath(const std::string& dir, std::string_view portName) {
  return dir + "/" + LoopbackFileName(portName);
}
// Control command: the port reports that it stopped working.
inline constexpr const char* kLoopbackStop = "stop";

// A message must fit a socket's send buffer: both sides ask for buffers that
// hold a large SysEx block (the forced size needs privileges; the plain one
// is capped by the system's limit).
inline void EnlargeSocketBuffers(int fd) {
  const int size = 1024 * 1024;
  for (int option : {SO_SNDBUF, SO_RCVBUF}) {
    const int forced = option == SO_SNDBUF ? SO_SNDBUFFORCE : SO_RCVBUFFORCE;
    if (setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, option, &size, sizeof size);
  }
}

} // namespace orvanet::portavix
