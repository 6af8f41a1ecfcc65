#pragma once
// The program entry of orvanetsvc, apart from main() itself:
//
//   orvanetsvc [--state-dir DIR] [--log-dir DIR] [--control-group NAME]
//                                      run in the foreground until SIGTERM/SIGINT;
//                                      SIGUSR1 pauses, SIGUSR2 continues
//   orvanetsvc --install [--unit-dir DIR]    write and enable orvanet.service
//   orvanetsvc --uninstall [--unit-dir DIR]  disable and remove it
//
// The state directory holds the configuration store, the bug report and
// relative diagnostic file names. Default: $STATE_DIRECTORY (set by systemd),
// else /var/lib/orvanet for root, else $XDG_STATE_HOME/orvanet
// ($HOME/.local/state/orvanet). The log directory, when given, is the one
// other place a diagnostic file may be written. Besides root and the
// service's own user, the members of the control group (default "orvanet")
// may use the control socket. At start the soft limit of open files is raised
// to the hard limit. ORVANET_SYSTEMCTL names the systemctl program (empty:
// none is run).

#include "platform/MessageLoop.h"
#include "service/ControlAccess.h"
#include "service/OrvanetService.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace orvanet {

// What the command line sets for the service object; directories are absolute.
struct tServiceOptions {
  std::string stateDir;
  std::string logDir; // empty when not given
  std::string controlGroup = kDefaultControlGroup;
};

// Made on the service thread at every start; lives until stop.
using tServiceObjectMaker = std::function<std::unique_ptr<IServiceObject>(
    const tServiceOptions& options, TMessageLoop& loop)>;

std::string DefaultStateDir();

// Raises the soft limit of open files to the hard limit; the soft limit now.
uint64_t RaiseFileLimit();

int OrvanetSvcMain(int argc, char** argv, const tServiceObjectMaker& maker);

// Sends `state` to the service manager when it asked for notifications
// ($NOTIFY_SOCKET); does nothing otherwise.
void NotifyServiceManager(const char* state);

} // namespace orvanet
