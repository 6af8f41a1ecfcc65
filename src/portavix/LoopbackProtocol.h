#pragma once
// Where the loopback build of libportavix puts its ports and the commands its
// control sockets take; shared with the test side (TLoopbackApplication).

#include <sys/socket.h>

namespace orvanet::portavix {

// Folder of the port sockets: $ORVANET_LOOPBACK_DIR/<port name>.
inline constexpr const char* kLoopbackDirVariable = "ORVANET_LOOPBACK_DIR";
// The port's control socket: <port name>.control.
inline constexpr const char* kLoopbackControlSuffix = ".control";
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
