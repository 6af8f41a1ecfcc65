#pragma once
// Where the loopback build of libportavix puts its ports and the commands its
// control sockets take; shared with the test side (TLoopbackApplication).

namespace orvanet::portavix {

// Folder of the port sockets: $ORVANET_LOOPBACK_DIR/<port name>.
inline constexpr const char* kLoopbackDirVariable = "ORVANET_LOOPBACK_DIR";
// The port's control socket: <port name>.control.
inline constexpr const char* kLoopbackControlSuffix = ".control";
// Control command: the port reports that it stopped working.
inline constexpr const char* kLoopbackStop = "stop";

} // namespace orvanet::portavix
