#pragma once
// Who may control the service over its control socket: root, the user the
// service runs as, and members of the control group ("orvanet" unless the
// command line names another). Membership counts by the connecting process's
// primary group, by the supplementary groups it had when it connected, and by
// the group database's list for its user.

#include "control/PipeEvents.h"

#include <string>
#include <sys/types.h>

namespace orvanet {

inline constexpr const char* kDefaultControlGroup = "orvanet";

// Empty when `peer` may control a service running as `serviceUid`; otherwise
// the reason, in the message language.
std::string ControlAccessRefusal(const tPipePeer& peer, uid_t serviceUid, const std::string& group);

bool ControlGroupExists(const std::string& group);

// The check for TPipeServer::SetAccessCheck.
tPipeAccessCheck ControlAccessCheck(uid_t serviceUid, std::string group);

} // namespace orvanet
